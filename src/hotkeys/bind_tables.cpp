// The binding tables: a configuration's binds parsed once and split by
// source, so the dispatch threads parse nothing per event.
#include "hotkeys/internal.h"
#include "joystick/joystick.h"

namespace quorix {

// Turns configured binds and actions into table entries and drops, without a message, those whose
// text no reader accepts. build_bind_tables offers each list to the keyboard reader and then to
// the controller reader, so which reader accepts an entry decides its table, and configuration
// order is kept within each.
std::optional<KeyBind> key_bind_entry(std::string_view id, std::string_view accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return std::nullopt;
  return KeyBind{std::string(id), std::string(accelerator), *parsed};
}

std::optional<KeyAction> key_action_entry(const ActionBinding& action) {
  auto bind = key_bind_entry(action.id, action.accelerator);
  if (!bind) return std::nullopt;
  KeyAction out;
  static_cast<KeyBind&>(out) = std::move(*bind);
  out.action = action.action;
  return out;
}

BindTables build_bind_tables(const Config& config) {
  BindTables t;
  if (config.discord_mute_key) {
    // Only the key survives, not its modifiers: "Ctrl+KeyM" leaves just 0x4D in mute_vk.
    if (auto parsed = parse_accelerator(*config.discord_mute_key)) t.mute_vk = parsed->vk;
  }
  for (const Binding& b : config.bindings)
    if (auto e = key_bind_entry(b.id, b.accelerator)) t.key_binds.push_back(std::move(*e));
  for (const ActionBinding& a : config.actions)
    if (auto e = key_action_entry(a)) t.key_actions.push_back(std::move(*e));
  for (const Binding& b : config.bindings)
    if (auto e = controller_bind_entry(b.id, b.accelerator, b.device)) t.controller_binds.push_back(std::move(*e));
  for (const ActionBinding& a : config.actions)
    if (auto e = controller_action_entry(a)) t.controller_actions.push_back(std::move(*e));
  return t;
}

}  // namespace quorix
