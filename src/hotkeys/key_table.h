// The one key table: a row per physical key with its X keycode, Windows
// virtual-key code, web `code` name and display name. The accelerator reader
// takes its key names from here, and the X11 backend translates keycodes with
// it; the rows themselves live in key_table.inc.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorix {

struct KeyRow {
  std::uint16_t x_keycode;
  std::uint16_t vk;
  std::string_view code;     // the page's KeyboardEvent.code
  std::string_view display;  // what an operator reads
  bool accelerator_name;     // the code is a key name in accelerators
};

// Older spellings of a few key names that some browsers still report.
struct KeyAlias {
  std::string_view name;
  std::string_view code;
};

std::span<const KeyRow> key_table();
std::span<const KeyAlias> key_aliases();

const KeyRow* key_by_code(std::string_view code);  // exact, aliases excluded
const KeyRow* key_by_x_keycode(std::uint32_t keycode);

// The row to use when a virtual key has to be typed: the first row with that
// code; the side-neutral modifier codes (Shift 0x10, Control 0x11, Alt 0x12)
// give the left-hand key.
const KeyRow* key_for_vk(std::uint32_t vk);

// Keycodes no row names are reported as this base plus the keycode, a code
// no accelerator can produce, so they never match a bind.
inline constexpr std::uint32_t kUnknownKeyBase = 0x100;

}  // namespace quorix
