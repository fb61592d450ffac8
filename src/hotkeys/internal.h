// Pieces the hotkey files share with each other and with their tests; not
// part of the subsystem's surface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotkeys/hotkeys.h"

namespace quorix::hk {

inline constexpr std::string_view kReleaseAllScript = "window.QUORIX_APP && window.QUORIX_APP.releaseAll();";

// A bind's page call for one direction, and the mute key read with it.
struct BindScript {
  bool found = false;
  std::optional<std::string> call;  // absent only for a press with no net
  std::optional<std::string> mute_key;
};

enum class TakeResult : std::uint8_t { NotHeld = 0, Released = 1, ClearedAll = 2 };

// Takes and releases d.config_lock itself.
BindScript bind_script(Dispatcher& d, std::string_view id, bool press);
// "window.QUORIX_APP && window.QUORIX_APP.{fn}({args});"
std::string page_call(std::string_view fn, std::string_view args);
// The compact JSON array text of a bind's nets; "[]" when it cannot be written.
std::string net_array(const std::vector<std::string>& nets);

// The caller holds d.lock for these.
TakeResult take_held_bind(HeldState& state, const std::string& id, bool configured);
void release_all_locked(Dispatcher& d, HeldState& state, const std::optional<std::string>& mute_key);
void tap_mute_key(InputPlatform& input, HeldState& state, const std::optional<std::string>& mute_key);

// Hands a script to the comms window; never waits.
void eval_in_main(AppHandle& app, std::string script);

// The strokes of one mute-key tap: the chord's modifiers the operator does not
// already hold, down in order; the key down and up; those modifiers up in
// reverse order.
std::vector<KeyStroke> mute_key_strokes(const KeyChord& chord, const std::vector<std::uint16_t>& held_modifiers);
// The side-neutral modifier codes (17 Ctrl, 16 Shift, 18 Alt, 91 Win) that
// the physically-down keys hold, in that order.
std::vector<std::uint16_t> held_modifiers(const std::unordered_set<std::uint32_t>& keys_down);

// Trimmed and non-empty, else absent.
std::optional<std::string> sendable(const std::optional<std::string>& mute_key);

}  // namespace quorix::hk
