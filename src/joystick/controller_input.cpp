/*
 * Turns node arrivals, removals and raw reports into controller messages passed to the send
 * callback. A report is matched to its node, then to a top-level collection, then to a registry
 * record that is created on the first usable report. Decoding updates that record under the
 * registry lock, and the resulting messages go out after the lock is released. The device list is
 * built from the known nodes instead, so it includes controllers that have not reported yet.
 */
#include "joystick/controller_input.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace quorix::joy_detail {
namespace {

std::atomic<bool> g_first_input{false};

}  // namespace

// The exchange reads and sets the flag in one atomic step, so two threads calling at once can't
// both get true.
bool first_input_observed() { return !g_first_input.exchange(true); }

ControllerInput::ControllerInput(Send send, ControllerNameCache& names) : send_(std::move(send)), names_(names) {}

std::vector<ControllerDevice> ControllerInput::list_controllers() {
  std::vector<ControllerDevice> out;
  for (const auto& node : nodes_) {
    if (!node.descriptor) continue;
    for (size_t c = 0; c < node.descriptor->collections.size(); ++c) {
      if (!is_controller_collection(node.descriptor->collections[c])) continue;
      auto identity = controller_identity(device_path(node, c), node.read_product_string, names_);
      if (!identity) continue;
      // Collections or nodes that resolve to the same id are listed once, under the name found
      // first.
      if (std::any_of(out.begin(), out.end(), [&](const ControllerDevice& d) { return d.id == identity->id; }))
        continue;
      out.push_back({std::move(identity->id), std::move(identity->name)});
    }
  }
  return out;
}

void ControllerInput::send_list() { send_(ControllerMessage{ControllerMessage::Devices{list_controllers()}}); }

void ControllerInput::node_added(HidNode node, bool send_list_now) {
  // Adding a node number again replaces the old entry, so lookups by number find one node.
  std::erase_if(nodes_, [&](const HidNode& n) { return n.node == node.node; });
  nodes_.push_back(std::move(node));
  if (send_list_now) send_list();
}

// The pointer leads into registry_, so adding or erasing a record can invalidate it. Callers hold
// registry_lock_ while they use it.
ControllerRecord* ControllerInput::find(const DeviceHandle& handle) {
  for (auto& r : registry_)
    if (r.handle == handle) return &r;
  return nullptr;
}

void ControllerInput::node_removed(std::uint64_t node) {
  // Records are moved out under the lock, so the releases and the log line below run without it.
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
    // Only recorded presses are released. A press that decode_report held back was never sent, so
    // it needs no release.
    for (std::uint16_t u : r.pressed) names.push_back(control_name(JoyButton{u}));
    for (size_t i = 0; i < r.hat_state.size(); ++i)
      for (size_t d = 0; d < 4; ++d)
        if (r.hat_state[i].held[d])
          names.push_back(control_name(JoyHat{static_cast<std::uint8_t>(i + 1), static_cast<HatDirection>(d)}));
    for (const auto& name : names) send_(ControllerMessage{ControllerMessage::Control{r.id, name, false, true}});
    if (!names.empty()) {
      log(
          fmt::format("[hook] \"{}\" was unplugged while holding {} control{} ({}) -- released them so nothing is "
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
  // Field offsets start at bit 8, so a device without report IDs needs this zero in front: {0x05}
  // becomes {0x00, 0x05}.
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
    // The callback must not run under the lock. The registry may change meanwhile, so the record
    // is looked up again afterwards.
    g.unlock();
    // A new controller's list reaches the dispatcher before its first control.
    send_list();
    g.lock();
    record = find(handle);
    if (!record) return;
  }
  // The id is copied because the record must not be touched once the lock is released.
  const std::string id = record->id;
  changes_.clear();
  // decode_report stands first in the condition because it must run for every report. Behind the
  // flag test, it would be skipped once the overflow had been logged.
  const bool first_held_back = decode_report(*record, report_bytes_, changes_) > 0 && !record->held_back_logged;
  if (first_held_back) record->held_back_logged = true;
  const std::string name = first_held_back ? record->name : std::string();
  g.unlock();
  if (first_held_back) {
    log(
        fmt::format("[hook] \"{}\" reports more than {} controls down or changing at once, more than a real "
                    "controller has -- ignored the presses beyond that (releases still go through)",
                    name, kMaxHeldControls));
  }
  // Sent in decode order, so the releases of a report go out before its presses.
  for (const auto& change : changes_)
    send_(ControllerMessage{ControllerMessage::Control{id, control_name(change.control), change.pressed, false}});
}

}  // namespace quorix::joy_detail
