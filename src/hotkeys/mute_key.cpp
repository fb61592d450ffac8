// The Discord mute-key tap: one tap when the first bind goes down and one
// when the last comes up, so Discord is muted exactly while a bind is held.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix::hk {

std::vector<std::uint16_t> held_modifiers(const std::unordered_set<std::uint32_t>& keys_down) {
  auto any = [&](std::initializer_list<std::uint32_t> vks) {
    return std::any_of(vks.begin(), vks.end(), [&](std::uint32_t vk) { return keys_down.contains(vk); });
  };
  std::vector<std::uint16_t> out;
  if (any({17, 162, 163})) out.push_back(17);
  if (any({16, 160, 161})) out.push_back(16);
  if (any({18, 164, 165})) out.push_back(18);
  if (any({91, 92})) out.push_back(91);
  return out;
}

std::vector<KeyStroke> mute_key_strokes(const KeyChord& chord, const std::vector<std::uint16_t>& held) {
  // A modifier the operator already holds is neither pressed nor let go, so
  // the tap never breaks the operator's own hold.
  std::vector<std::uint16_t> press;
  for (std::uint16_t m : chord.modifiers)
    if (std::find(held.begin(), held.end(), m) == held.end()) press.push_back(m);
  std::vector<KeyStroke> out;
  out.reserve(press.size() * 2 + 2);
  for (std::uint16_t m : press) out.push_back({m, false});
  out.push_back({chord.key, false});
  out.push_back({chord.key, true});
  for (auto it = press.rbegin(); it != press.rend(); ++it) out.push_back({*it, true});
  return out;
}

void tap_mute_key(InputPlatform& input, HeldState& state, const std::optional<std::string>& mute_key) {
  if (!mute_key) return;
  const bool now_held = !state.held.empty();
  if (now_held == state.last_any_held) return;
  // The flag follows the map even when the tap cannot be sent, so it stays
  // paired with Discord's toggle.
  state.last_any_held = now_held;
  const auto chord = key_name_to_vk(*mute_key);
  if (!chord) {
    log(fmt::format("[keysend] discord mute key '{}' is not a key we can send", *mute_key));
    return;
  }
  const auto strokes = mute_key_strokes(*chord, held_modifiers(state.keys_down));
  if (input.inject(strokes) != strokes.size())
    log("[keysend] SendInput was blocked -- another app may be running elevated");
}

}  // namespace quorix::hk
