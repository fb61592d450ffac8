// Binding warnings: advice naming what in a configuration will never fire.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "hotkeys/internal.h"
#include "joystick/joystick.h"

namespace quorix {
namespace {

// Returns the text to list for an accelerator that will not fire, or nullopt when there is nothing
// to report. Mouse and controller names are tried first, so only what is left has to parse as a
// keyboard accelerator.
std::optional<std::string> binding_warning_item(const std::string& accelerator,
                                                const std::optional<BindDevice>& device) {
  if (mouse_button_from_name(accelerator)) return std::nullopt;
  if (parse_control_name(accelerator)) {
    // An id made only of white space counts as no saved controller.
    if (device && !trim_space(device->id).empty()) return std::nullopt;
    return fmt::format("{} (no controller saved with it)", accelerator);
  }
  if (!parse_accelerator(accelerator)) return accelerator;
  return std::nullopt;
}

}  // namespace

// Bindings come before actions in the list, and an accelerator that fails twice is listed twice.
// The mute key adds at most one further warning, joined with "; ".
std::optional<std::string> binding_warnings(const Config& config) {
  std::vector<std::string> items;
  for (const Binding& b : config.bindings)
    if (auto item = binding_warning_item(b.accelerator, b.device)) items.push_back(std::move(*item));
  for (const ActionBinding& a : config.actions)
    if (auto item = binding_warning_item(a.accelerator, a.device)) items.push_back(std::move(*item));

  std::vector<std::string> warnings;
  if (!items.empty())
    warnings.push_back(fmt::format("these keys could not be mapped and will not fire: {}", fmt::join(items, ", ")));
  if (config.discord_mute_key) {
    const std::string_view key = trim_space(*config.discord_mute_key);
    // A blank mute key is treated like an unset one and gives no warning.
    if (!key.empty()) {
      // Tested before key_name_to_vk so that a mouse button gets its own explanation, not the
      // general one.
      if (mouse_button_from_name(key)) {
        warnings.push_back(fmt::format(
            "the Discord mute key ({}) is a mouse button, which QUORIX cannot press for you -- Discord will not be "
            "muted; choose a keyboard key (F13-F24 work well)",
            key));
      } else if (!key_name_to_vk(key)) {
        warnings.push_back(fmt::format(
            "the Discord mute key '{}' is not a key QUORIX can send -- Discord will not be muted; choose it again in "
            "Hotkeys",
            key));
      }
    }
  }
  if (warnings.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(warnings, "; "));
}

// Judges the name alone: a controller control passes here even when binding_warnings would list it
// for having no saved device.
bool can_bind(std::string_view accelerator) {
  return mouse_button_from_name(accelerator) || parse_control_name(accelerator) || parse_accelerator(accelerator);
}

}  // namespace quorix
