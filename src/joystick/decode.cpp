// Report decoding: capabilities into a controller record, reports into
// button and hat changes. Pure; no logging, no I/O.
#include <fmt/format.h>

#include <algorithm>

#include "joystick/controller_input.h"

namespace quorix::joy_detail {
namespace {

constexpr std::uint16_t kJoystick = 4, kGamePad = 5, kMultiAxis = 8;

}  // namespace

HatState hat_directions(const HatCaps& hat, std::uint32_t raw) {
  std::int64_t value;
  if (hat.logical_min < 0) {
    if (hat.bit_size >= 1 && hat.bit_size <= 31) {
      const unsigned shift = 32u - hat.bit_size;
      value = static_cast<std::int32_t>(raw << shift) >> shift;
    } else {
      value = static_cast<std::int32_t>(raw);
    }
  } else {
    value = raw;
  }
  HatState s;
  // Outside the logical range is the hat's null state: centred.
  if (!(hat.logical_min < hat.logical_max && hat.logical_min <= value && value <= hat.logical_max)) return s;
  const std::int64_t p = value - hat.logical_min;
  const std::int64_t span = std::int64_t{hat.logical_max} - hat.logical_min;
  auto& h = s.held;  // up, right, down, left
  if (span == 3) {
    h[static_cast<size_t>(p)] = true;
  } else if (span == 7) {
    // Even positions are the four main directions, odd ones the diagonal
    // between their neighbours (7 wraps to up).
    h[static_cast<size_t>(p / 2)] = true;
    if (p % 2) h[static_cast<size_t>((p / 2 + 1) % 4)] = true;
  }
  return s;
}

bool is_controller_collection(const hid::Collection& c) {
  const auto caps = c.caps();
  return caps.usage_page == hid::kGenericDesktopPage &&
         (caps.usage == kJoystick || caps.usage == kGamePad || caps.usage == kMultiAxis);
}

std::string device_path(const HidNode& node, std::size_t collection) {
  // Windows adds a COLnn token only when a device has several top-level collections.
  const bool several = node.descriptor && node.descriptor->collections.size() > 1;
  std::string instance = node.instance;
  std::replace(instance.begin(), instance.end(), '#', '_');  // '#' separates the fields
  return fmt::format("\\\\?\\HID#VID_{:04X}&PID_{:04X}{}#{}#{{4d1e55b2-f16f-11cf-88cb-001111000030}}", node.vendor,
                     node.product, several ? fmt::format("&COL{:02}", collection + 1) : "", instance);
}

std::optional<ControllerRecord> make_record(std::shared_ptr<const hid::Descriptor> descriptor,
                                            std::size_t collection) {
  ControllerRecord r;
  r.preparsed = &descriptor->collections.at(collection);
  r.descriptor = std::move(descriptor);
  const auto& c = *r.preparsed;
  for (const auto& b : c.button_caps()) {
    if (b.usage_page != hid::kButtonPage) continue;
    r.button_ranges.push_back({b.usage_min, b.usage_max, b.report_id});
  }
  r.has_buttons = !r.button_ranges.empty();
  if (r.has_buttons) r.max_usages = c.max_usage_list_length(hid::kButtonPage);
  for (const auto& v : c.value_caps()) {
    const bool hat = v.usage_page == hid::kGenericDesktopPage &&
                     (v.is_range ? v.usage_min <= hid::kHatSwitchUsage && hid::kHatSwitchUsage <= v.usage_max
                                 : v.usage_min == hid::kHatSwitchUsage);
    if (!hat) continue;
    // One hat per link collection: the first capability found there.
    if (std::any_of(r.hats.begin(), r.hats.end(),
                    [&](const HatCaps& h) { return h.link_collection == v.link_collection; }))
      continue;
    r.hats.push_back({v.logical_min, v.logical_max, v.link_collection, v.bit_size});
  }
  if (!r.has_buttons && r.hats.empty()) return std::nullopt;
  r.usage_buffer.assign(r.max_usages, 0);
  r.hat_state.assign(r.hats.size(), HatState{});
  r.hat_readings.reserve(r.hats.size());
  return r;
}

std::size_t decode_report(ControllerRecord& r, std::span<const std::uint8_t> report, std::vector<Change>& out) {
  if (report.empty()) return 0;
  // What this report says of the buttons: nothing (it carries none), the
  // sorted list in usage_buffer, or nothing readable, which releases them all.
  enum class Buttons { Unchanged, Read, Lost } buttons = Buttons::Unchanged;
  bool read = false;
  auto& usages = r.usage_buffer;
  if (r.has_buttons && r.max_usages > 0) {
    const auto status = r.preparsed->get_usages(hid::kButtonPage, 0, report, usages, r.max_usages);
    if (status == hid::Status::Success) {
      // Sorted in place: a hostile report lists tens of thousands, and a set
      // of them would cost far more than the buffer they already fill.
      std::sort(usages.begin(), usages.end());
      usages.erase(std::unique(usages.begin(), usages.end()), usages.end());
      buttons = Buttons::Read;
      read = true;
    } else if (status != hid::Status::UsageNotFound) {
      buttons = Buttons::Lost;  // fail toward silence: every held button is released
      read = true;
    }
  } else {
    read = true;
  }
  auto still_down = [&](std::uint16_t u) {
    if (buttons == Buttons::Unchanged) return true;
    if (buttons == Buttons::Lost) return false;
    if (std::binary_search(usages.begin(), usages.end(), u)) return true;
    // Buttons that live in other reports keep their state.
    return std::none_of(r.button_ranges.begin(), r.button_ranges.end(), [&](const ButtonRange& b) {
      return b.report_id == report[0] && b.usage_min <= u && u <= b.usage_max;
    });
  };

  auto& hats = r.hat_readings;
  hats.clear();
  for (size_t i = 0; i < r.hats.size(); ++i) {
    std::uint32_t value = 0;
    const auto status = r.preparsed->get_usage_value(hid::kGenericDesktopPage, r.hats[i].link_collection,
                                                     hid::kHatSwitchUsage, report, value);
    if (status == hid::Status::UsageNotFound) {
      hats.push_back(r.hat_state[i]);
    } else if (status == hid::Status::Success) {
      hats.push_back(hat_directions(r.hats[i], value));
      read = true;
    } else {
      hats.push_back(HatState{});
      read = true;
    }
  }
  if (!read) return 0;

  // Releases first, every one of them: a release is never held back.
  std::size_t released = 0;
  for (auto it = r.pressed.begin(); it != r.pressed.end();) {
    if (still_down(*it)) {
      ++it;
      continue;
    }
    out.push_back({JoyButton{*it}, false});
    it = r.pressed.erase(it);
    ++released;
  }
  std::size_t held = r.pressed.size();
  auto hat_control = [](size_t i, size_t d) {
    return JoyHat{static_cast<std::uint8_t>(i + 1), static_cast<HatDirection>(d)};
  };
  for (size_t i = 0; i < r.hats.size(); ++i) {
    for (size_t d = 0; d < 4; ++d) {
      if (!r.hat_state[i].held[d]) continue;
      if (hats[i].held[d]) {
        ++held;
      } else {
        out.push_back({hat_control(i, d), false});
        r.hat_state[i].held[d] = false;
        ++released;
      }
    }
  }

  // Presses only while the controller holds fewer than kMaxHeldControls and
  // this report has changed fewer: releases are bounded by what is held, so
  // no report makes more than kMaxHeldControls changes. A press held back is
  // not recorded, so the next report that still shows it down presses it.
  const std::size_t used = std::max(released, held);
  std::size_t room = used < kMaxHeldControls ? kMaxHeldControls - used : 0;
  std::size_t held_back = 0;
  auto admit = [&] {
    if (room == 0) {
      ++held_back;
      return false;
    }
    --room;
    return true;
  };
  if (buttons == Buttons::Read) {
    for (std::uint16_t u : usages) {
      if (r.pressed.count(u) || !admit()) continue;
      out.push_back({JoyButton{u}, true});
      r.pressed.insert(u);
    }
  }
  for (size_t i = 0; i < r.hats.size(); ++i) {
    for (size_t d = 0; d < 4; ++d) {
      if (r.hat_state[i].held[d] || !hats[i].held[d] || !admit()) continue;
      out.push_back({hat_control(i, d), true});
      r.hat_state[i].held[d] = true;
    }
  }
  return held_back;
}

}  // namespace quorix::joy_detail
