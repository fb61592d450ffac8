// Which binds and actions an input event reaches. Pure: the callers hold the
// lock of the tables or configuration they pass.
#include "base/text.h"
#include "hotkeys/internal.h"

namespace quorix {

// Extra modifiers are ignored: a bind requiring only Ctrl also matches while Ctrl and Shift are
// held.
bool modifiers_held(const ParsedAccelerator& required, const KeyEvent& event) {
  return (!required.ctrl || event.ctrl) && (!required.alt || event.alt) && (!required.shift || event.shift) &&
         (!required.win || event.win);
}

// Returns copies, so the result stays usable after the caller lets go of the tables' lock.
std::optional<std::pair<Action, std::string>> key_action_by_id(const BindTables& tables, std::string_view id) {
  for (const KeyAction& a : tables.key_actions)
    if (a.id == id) return std::make_pair(a.action, a.accelerator);
  return std::nullopt;
}

namespace {

template <class Entry>
const Entry* first_on_button(const std::vector<Entry>& list, std::string_view name) {
  const auto button = mouse_button_from_name(name);
  // Without this return, an empty button would compare equal to the empty result of every entry
  // that is not a mouse button, and the first such entry would be returned.
  if (!button) return nullptr;
  for (const Entry& e : list)
    if (mouse_button_from_name(e.accelerator) == button) return &e;
  return nullptr;
}

}  // namespace

const Binding* find_mouse_binding(const std::vector<Binding>& bindings, std::string_view name) {
  return first_on_button(bindings, name);
}

const ActionBinding* find_mouse_action(const std::vector<ActionBinding>& actions, std::string_view name) {
  return first_on_button(actions, name);
}

// An entry with no resolved device never fires; the device id must match exactly, the control name
// only up to ASCII case.
bool controller_entry_fires(const ControllerBind& entry, std::string_view device, std::string_view control) {
  return ascii_iequal(entry.control, control) && entry.resolved_device && *entry.resolved_device == device;
}

// Looser than controller_entry_fires: the saved device_key also counts, so an entry whose
// controller is not resolved can still match.
bool controller_entry_matches(const ControllerBind& entry, std::string_view device, std::string_view control) {
  if (!ascii_iequal(entry.control, control)) return false;
  if (entry.resolved_device && *entry.resolved_device == device) return true;
  return ascii_iequal(entry.device_key, device);
}

}  // namespace quorix
