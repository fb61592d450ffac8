/*
 * Turns saved bindings into controller entries and decides which connected controller each entry
 * listens to. The entry builders check a binding and store its device id in one normal spelling,
 * leaving the resolved device empty. The resolver then ties entries to connected controllers in
 * two passes, exact id first and same model second, and writes the outcome back into the entries.
 * It is meant to run again with a new connected list, since it reports just the entries whose
 * outcome changed.
 */
#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "joystick/joystick.h"

namespace quorix {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Ids are compared as plain strings later, so spelling must not differ: " HID:ab12 " becomes
// "hid:AB12", and "ab12" without a known prefix becomes "AB12".
std::string controller_device_key(std::string_view saved_id) {
  const std::string_view id = trim_space(saved_id);
  if (id.size() >= 4) {
    const std::string prefix = ascii_lower(id.substr(0, 4));
    if (prefix == "hid:" || prefix == "dev:") return prefix + ascii_upper(id.substr(4));
  }
  return ascii_upper(id);
}

// Yields nothing when the accelerator does not parse as a controller control or the device is
// missing or has a blank id. The control is stored under the name control_name gives it, not as
// typed.
std::optional<ControllerBind> controller_bind_entry(std::string_view id, std::string_view accelerator,
                                                    const std::optional<BindDevice>& device) {
  const auto control = parse_control_name(accelerator);
  if (!control) return std::nullopt;
  if (!device || trim_space(device->id).empty()) return std::nullopt;
  return ControllerBind{std::string(id), control_name(*control), controller_device_key(device->id), device->name,
                        std::nullopt};
}

std::optional<ControllerAction> controller_action_entry(const ActionBinding& action) {
  auto entry = controller_bind_entry(action.id, action.accelerator, action.device);
  if (!entry) return std::nullopt;
  ControllerAction out;
  static_cast<ControllerBind&>(out) = std::move(*entry);
  out.action = action.action;
  return out;
}

std::vector<std::string> resolve_controller_binds(std::vector<ControllerBind>& binds,
                                                  std::vector<ControllerAction>& actions,
                                                  const std::vector<std::string>& connected) {
  // These pointers reach into both vectors, so neither may grow or shrink while work is in use.
  std::vector<const ControllerBind*> work;
  for (const auto& b : binds) work.push_back(&b);
  for (const auto& a : actions) work.push_back(&a);

  // Exact: an entry whose saved controller is connected is tied to it.
  std::map<std::string, std::string> resolution;
  std::set<std::string> claimed;
  for (const auto* e : work) {
    // A plain string match: the connected ids must be spelled the way controller_device_key spells
    // them.
    if (!contains(connected, e->device_key)) continue;
    resolution[e->id] = e->device_key;
    claimed.insert(e->device_key);
  }
  // Following: the saved controllers still missing and the unclaimed
  // connected ones, grouped by model.
  std::map<std::string, std::set<std::string>> wanted;
  // A set, so ten binds saved for one missing controller still count as one.
  for (const auto* e : work) {
    if (resolution.count(e->id)) continue;
    if (auto pair = vid_pid_of(e->device_key)) wanted[*pair].insert(e->device_key);
  }
  std::map<std::string, std::vector<std::string>> available;
  for (const auto& id : connected) {
    if (claimed.count(id)) continue;
    if (auto pair = vid_pid_of(id)) available[*pair].push_back(id);
  }
  // One missing pad and one free pad of the same model: every entry of the missing pad moves to
  // the free one. With two missing or two free, none moves.
  for (const auto* e : work) {
    if (resolution.count(e->id)) continue;
    const auto pair = vid_pid_of(e->device_key);
    if (!pair) continue;
    const auto w = wanted.find(*pair);
    const auto a = available.find(*pair);
    // Only an unambiguous choice follows; ambiguity resolves to nothing.
    if (w != wanted.end() && w->second.size() == 1 && a != available.end() && a->second.size() == 1)
      resolution[e->id] = a->second.front();
  }

  std::vector<std::string> changed;
  auto update = [&](ControllerBind& e) {
    std::optional<std::string> next;
    if (auto it = resolution.find(e.id); it != resolution.end()) next = it->second;
    // An entry with no resolution has next empty, so losing its controller clears the old device
    // and counts as a change.
    if (next == e.resolved_device) return;
    e.resolved_device = std::move(next);
    changed.push_back(e.id);
  };
  for (auto& b : binds) update(b);
  for (auto& a : actions) update(a);
  return changed;
}

}  // namespace quorix
