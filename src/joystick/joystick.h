// Game-controller input: control names and labels, HID report decoding,
// controller identities, the controller channel, and the controller entries
// of the binding tables. Portable; the hidraw backend lives in imp/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorix {

// ---------------------------------------------------------------------------
// Controls and their names

// One direction of a hat switch. The numeric values and this order (up,
// right, down, left) are also the order in which hat directions are released
// and pressed.
enum class HatDirection : std::uint8_t { Up = 0, Right = 1, Down = 2, Left = 3 };

struct JoyButton {
  std::uint16_t number = 0;  // the button's HID usage on the Button page
  bool operator==(const JoyButton&) const = default;
};

struct JoyHat {
  std::uint8_t number = 0;  // 1-based position of the hat on its controller
  HatDirection direction = HatDirection::Up;
  bool operator==(const JoyHat&) const = default;
};

// One control: a button, or one direction of one hat.
using JoyControl = std::variant<JoyButton, JoyHat>;

// Buttons 1..256 and hats 1..16 are what a bind can use; control_name writes
// any number, parse_control_name reads back only these ranges.
inline constexpr unsigned kMaxBindableButton = 256;
inline constexpr unsigned kMaxBindableHat = 16;

// The canonical name: "JoyButton7", "JoyHat2Left".
std::string control_name(const JoyControl& control);

// Reads a control name in any ASCII letter case, trimmed of white space, with
// leading zeros (and for buttons a leading "+") allowed. Absent for anything
// else, including numbers outside the bindable ranges.
std::optional<JoyControl> parse_control_name(std::string_view text);

// A short label for people: "button 5", "hat up", "hat 2 left", preceded by
// "{device} — " when the trimmed device name is not empty. A text that is not
// a control name comes back unchanged.
std::string control_label(std::string_view device_name, std::string_view control);

}  // namespace quorix
