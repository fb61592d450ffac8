/*
 * Expands key_table.inc into a constant array and answers lookups by scanning it from the top, so
 * the first matching row wins and row order matters wherever a value repeats. Returned spans and
 * pointers refer to static storage and stay valid for the life of the program; a miss gives
 * nullptr.
 */
#include "hotkeys/key_table.h"

#include <array>

namespace quorix {
namespace {

constexpr KeyRow kRows[] = {
#define KEY(x, vk, code, display, named) KeyRow{x, vk, code, display, named},
#include "hotkeys/key_table.inc"
#undef KEY
};

// Names older browsers give the volume keys and the media-player key.
constexpr KeyAlias kAliases[] = {
    {"VolumeMute", "AudioVolumeMute"},
    {"VolumeDown", "AudioVolumeDown"},
    {"VolumeUp", "AudioVolumeUp"},
    {"LaunchMediaPlayer", "MediaSelect"},
};

}  // namespace

std::span<const KeyRow> key_table() { return kRows; }
std::span<const KeyAlias> key_aliases() { return kAliases; }

const KeyRow* key_by_code(std::string_view code) {
  for (const KeyRow& row : kRows)
    if (row.code == code) return &row;
  return nullptr;
}

const KeyRow* key_by_x_keycode(std::uint32_t keycode) {
  for (const KeyRow& row : kRows)
    if (row.x_keycode == keycode) return &row;
  return nullptr;
}

const KeyRow* key_for_vk(std::uint32_t vk) {
  switch (vk) {
    // These three skip the scan below: 0x11 is found by the name ControlLeft, whatever vk that row
    // holds.
    case 0x10: return key_by_code("ShiftLeft");
    case 0x11: return key_by_code("ControlLeft");
    case 0x12: return key_by_code("AltLeft");
    default: break;
  }
  for (const KeyRow& row : kRows)
    if (row.vk == vk) return &row;
  return nullptr;
}

}  // namespace quorix
