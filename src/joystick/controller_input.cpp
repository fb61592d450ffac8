#include "joystick/controller_input.h"

#include <fmt/format.h>

#include <algorithm>

#include "main/log.h"

namespace quorix::joy_detail {
namespace {

std::atomic<bool> g_first_input{false};

constexpr std::uint16_t kJoystick = 4, kGamePad = 5, kMultiAxis = 8;

}  // namespace

bool first_input_observed() { return !g_first_input.exchange(true); }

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
  r.hat_readings.reserve(r.hats.size());
  return r;
}

void decode_report(ControllerRecord& r, std::span<const std::uint8_t> report, std::vector<Change>& out) {
  if (report.empty()) return;
  bool read = false;
  std::set<std::uint16_t> next;
  if (r.has_buttons && r.max_usages > 0) {
    const auto status = r.preparsed->get_usages(hid::kButtonPage, 0, report, r.usage_buffer, r.max_usages);
    if (status == hid::Status::UsageNotFound) {
      next = r.pressed;  // this report carries no buttons
    } else if (status == hid::Status::Success) {
      next.insert(r.usage_buffer.begin(), r.usage_buffer.end());
      const bool one_report = std::all_of(r.button_ranges.begin(), r.button_ranges.end(), [&](const ButtonRange& b) {
        return b.report_id == r.button_ranges.front().report_id;
      });
      if (!one_report) {
        // Buttons that live in other reports keep their state.
        for (std::uint16_t u : r.pressed) {
          const bool here = std::any_of(r.button_ranges.begin(), r.button_ranges.end(), [&](const ButtonRange& b) {
            return b.report_id == report[0] && b.usage_min <= u && u <= b.usage_max;
          });
          if (!here) next.insert(u);
        }
      }
      read = true;
    } else {
      read = true;  // fail toward silence: every held button is released
    }
  } else {
    read = true;
  }

  auto& hats = r.hat_readings;
  hats.clear();
  for (size_t i = 0; i < r.hats.size(); ++i) {
    std::uint32_t value = 0;
    const auto status = r.preparsed->get_usage_value(hid::kGenericDesktopPage, r.hats[i].link_collection,
                                                     hid::kHatSwitchUsage, report, value);
    if (status == hid::Status::UsageNotFound) {
      hats.push_back(i < r.hat_state.size() ? r.hat_state[i] : HatState{});
    } else if (status == hid::Status::Success) {
      hats.push_back(hat_directions(r.hats[i], value));
      read = true;
    } else {
      hats.push_back(HatState{});
      read = true;
    }
  }
  if (!read) return;

  const size_t hat_count = std::max(r.hat_state.size(), hats.size());
  auto hat_at = [](const std::vector<HatState>& v, size_t i) { return i < v.size() ? v[i] : HatState{}; };
  auto hat_changes = [&](bool pressing) {
    for (size_t i = 0; i < hat_count; ++i) {
      const HatState before = hat_at(r.hat_state, i), after = hat_at(hats, i);
      for (size_t d = 0; d < 4; ++d) {
        const bool from = before.held[d], to = after.held[d];
        if (from != to && to == pressing)
          out.push_back({JoyHat{static_cast<std::uint8_t>(i + 1), static_cast<HatDirection>(d)}, pressing});
      }
    }
  };
  for (std::uint16_t u : r.pressed)
    if (!next.count(u)) out.push_back({JoyButton{u}, false});
  hat_changes(false);
  for (std::uint16_t u : next)
    if (!r.pressed.count(u)) out.push_back({JoyButton{u}, true});
  hat_changes(true);
  r.pressed = std::move(next);
  r.hat_state.assign(hats.begin(), hats.end());
}

ControllerInput::ControllerInput(Send send, ControllerNameCache& names) : send_(std::move(send)), names_(names) {}

std::vector<ControllerDevice> ControllerInput::list_controllers() {
  std::vector<ControllerDevice> out;
  for (const auto& node : nodes_) {
    if (!node.descriptor) continue;
    for (size_t c = 0; c < node.descriptor->collections.size(); ++c) {
      if (!is_controller_collection(node.descriptor->collections[c])) continue;
      auto identity = controller_identity(device_path(node, c), node.read_product_string, names_);
      if (!identity) continue;
      if (std::any_of(out.begin(), out.end(), [&](const ControllerDevice& d) { return d.id == identity->id; }))
        continue;
      out.push_back({std::move(identity->id), std::move(identity->name)});
    }
  }
  return out;
}

void ControllerInput::send_list() { send_(ControllerMessage{ControllerMessage::Devices{list_controllers()}}); }

void ControllerInput::node_added(HidNode node, bool send_list_now) {
  std::erase_if(nodes_, [&](const HidNode& n) { return n.node == node.node; });
  nodes_.push_back(std::move(node));
  if (send_list_now) send_list();
}

ControllerRecord* ControllerInput::find(const DeviceHandle& handle) {
  for (auto& r : registry_)
    if (r.handle == handle) return &r;
  return nullptr;
}

void ControllerInput::node_removed(std::uint64_t node) {
  std::vector<ControllerRecord> gone;
  {
    std::lock_guard g(registry_lock_);
    for (auto it = registry_.begin(); it != registry_.end();) {
      if (it->handle.node == node) {
        gone.push_back(std::move(*it));
        it = registry_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::erase_if(nodes_, [&](const HidNode& n) { return n.node == node; });
  for (const auto& r : gone) {
    std::vector<std::string> names;
    for (std::uint16_t u : r.pressed) names.push_back(control_name(JoyButton{u}));
    for (size_t i = 0; i < r.hat_state.size(); ++i)
      for (size_t d = 0; d < 4; ++d)
        if (r.hat_state[i].held[d])
          names.push_back(control_name(JoyHat{static_cast<std::uint8_t>(i + 1), static_cast<HatDirection>(d)}));
    for (const auto& name : names) send_(ControllerMessage{ControllerMessage::Control{r.id, name, false, true}});
    if (!names.empty()) {
      log(fmt::format("[hook] \"{}\" was unplugged while holding {} control{} ({}) -- released them so nothing is "
                      "left transmitting",
                      r.name, names.size(), names.size() == 1 ? "" : "s", fmt::join(names, ", ")));
    }
  }
  send_list();
}

void ControllerInput::report(std::uint64_t node_id, std::span<const std::uint8_t> bytes) {
  if (first_input_observed()) log("[hook] controller input observed -- raw input is live");
  if (bytes.empty()) return;
  const HidNode* node = nullptr;
  for (const auto& n : nodes_)
    if (n.node == node_id) node = &n;
  if (!node || !node->descriptor) return;
  // Reports are decoded in the layout where byte 0 is always the report ID.
  report_bytes_.clear();
  if (!node->descriptor->uses_report_ids) report_bytes_.push_back(0);
  report_bytes_.insert(report_bytes_.end(), bytes.begin(), bytes.end());
  size_t collection = 0;
  const auto* c = node->descriptor->collection_for_report(report_bytes_[0], &collection);
  if (!c || !is_controller_collection(*c)) return;
  const DeviceHandle handle{node_id, static_cast<std::uint32_t>(collection)};

  std::unique_lock g(registry_lock_);
  ControllerRecord* record = find(handle);
  if (!record) {
    auto identity = controller_identity(device_path(*node, collection), node->read_product_string, names_);
    if (!identity) return;
    auto made = make_record(node->descriptor, collection);
    if (!made) return;
    made->id = std::move(identity->id);
    made->name = std::move(identity->name);
    made->handle = handle;
    registry_.push_back(std::move(*made));
    g.unlock();
    // A new controller's list reaches the dispatcher before its first control.
    send_list();
    g.lock();
    record = find(handle);
    if (!record) return;
  }
  const std::string id = record->id;
  changes_.clear();
  decode_report(*record, report_bytes_, changes_);
  g.unlock();
  for (const auto& change : changes_)
    send_(ControllerMessage{ControllerMessage::Control{id, control_name(change.control), change.pressed, false}});
}

}  // namespace quorix::joy_detail
