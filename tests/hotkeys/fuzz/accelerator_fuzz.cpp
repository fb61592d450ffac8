// libFuzzer target: a bind's text through every reader of accelerators, key
// names, side buttons and controller controls. Invariants checked:
// - an accepted accelerator, written again with its modifiers in a fixed
//   order and its key under the name the grammar uses, reads the same;
// - the looser key-name reader agrees with the accelerator reader on every
//   text the accelerator reader accepts;
// - an accepted controller control reads the same from its canonical name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hotkeys/internal.h"
#include "hotkeys/key_table.h"
#include "joystick/joystick.h"
#include "support/fuzz_check.h"

using namespace quorix;
using fuzz::check;

namespace {

// The name the accelerator grammar gives a virtual key: F1..F24 by number,
// everything else by its key-table row.
std::string key_name(std::uint32_t vk) {
  if (vk >= 0x70 && vk <= 0x87) return "F" + std::to_string(vk - 0x6F);
  for (const KeyRow& row : key_table())
    if (row.accelerator_name && row.vk == vk) return std::string(row.code);
  return {};
}

std::string canonical(const ParsedAccelerator& a) {
  std::string text;
  if (a.ctrl) text += "Control+";
  if (a.alt) text += "Alt+";
  if (a.shift) text += "Shift+";
  if (a.win) text += "Super+";
  return text + key_name(a.vk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto accelerator = parse_accelerator(text);
  const auto chord = key_name_to_vk(text);
  if (accelerator) {
    check(accelerator->vk != 0 && accelerator->vk < 0x100, "an accelerator's key is a virtual key");
    check(!key_name(accelerator->vk).empty(), "an accelerator's key has a name in the grammar");
    check(parse_accelerator(canonical(*accelerator)) == accelerator, "an accelerator reads the same in canonical form");

    check(chord.has_value() && chord->key == accelerator->vk, "the key-name reader finds the accelerator's key");
    bool ctrl = false, alt = false, shift = false, win = false;
    for (std::uint16_t m : chord->modifiers) {
      ctrl |= m == 0x11;
      alt |= m == 0x12;
      shift |= m == 0x10;
      win |= m == 0x5B;
    }
    check(
        ctrl == accelerator->ctrl && alt == accelerator->alt && shift == accelerator->shift && win == accelerator->win,
        "the key-name reader finds the accelerator's modifiers");
  }
  if (chord) {
    check(chord->key != 0 && chord->key < 0x100, "a typed key is a virtual key");
    for (std::size_t i = 1; i < chord->modifiers.size(); ++i)
      check(chord->modifiers[i] != chord->modifiers[i - 1], "neighbouring modifier repeats are dropped");
  }

  if (const auto button = mouse_button_from_name(text)) check(*button == 4 || *button == 5, "a side button is 4 or 5");

  if (const auto control = parse_control_name(text))
    check(parse_control_name(control_name(*control)) == control, "a control reads the same from its canonical name");
  return 0;
}
