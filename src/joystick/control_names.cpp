/*
 * Converts button and hat controls to text names and back, and words them for display. A name is
 * trimmed and lowercased before its prefix selects the button or hat parser, and either parser
 * gives nullopt for text it can't use. Labels go through the same parser, so only a name that
 * parses is reworded.
 */
#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "joystick/joystick.h"

namespace quorix {
namespace {

// Both tables are indexed by the numeric HatDirection, so their order must match that enum and
// each other.
constexpr std::array<std::string_view, 4> kDirectionNames = {"Up", "Right", "Down", "Left"};
constexpr std::array<std::string_view, 4> kDirectionWords = {"up", "right", "down", "left"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, capped so that leading zeros never overflow.
std::optional<unsigned long> decimal(std::string_view digits, unsigned long limit) {
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps value within limit, so the next multiplication stays small:
    // with 0xFFFF it never passes 655359.
    if (value > limit) return std::nullopt;
  }
  return value;
}

// One leading plus is allowed, so "+5" gives 5 and "007" gives 7, while "-5" and "++5" fail in
// decimal().
std::optional<JoyControl> parse_button(std::string_view rest) {
  if (rest.empty() || rest == "+" || rest == "-") return std::nullopt;
  if (rest.front() == '+') rest.remove_prefix(1);
  auto value = decimal(rest, 0xFFFF);
  if (!value || *value < 1 || *value > kMaxBindableButton) return std::nullopt;
  return JoyButton{static_cast<std::uint16_t>(*value)};
}

std::optional<JoyControl> parse_hat(std::string_view rest) {
  size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  // Both parts are required: "left" has no number and "2" has no direction. "2left" splits into
  // hat 2 and index 3.
  if (digits == 0 || digits == rest.size()) return std::nullopt;
  auto value = decimal(rest.substr(0, digits), 0xFF);
  if (!value || *value < 1 || *value > kMaxBindableHat) return std::nullopt;
  const std::string_view word = rest.substr(digits);
  for (size_t d = 0; d < kDirectionWords.size(); ++d) {
    if (word == kDirectionWords[d]) return JoyHat{static_cast<std::uint8_t>(*value), static_cast<HatDirection>(d)};
  }
  return std::nullopt;
}

}  // namespace

std::string control_name(const JoyControl& control) {
  if (const auto* b = std::get_if<JoyButton>(&control)) return fmt::format("JoyButton{}", b->number);
  const auto& h = std::get<JoyHat>(control);
  // The mask keeps the index inside the table whatever value the enum holds.
  return fmt::format("JoyHat{}{}", h.number, kDirectionNames[static_cast<size_t>(h.direction) & 3]);
}

std::optional<JoyControl> parse_control_name(std::string_view text) {
  const std::string t = ascii_lower(trim_space(text));
  constexpr std::string_view kButton = "joybutton";
  constexpr std::string_view kHat = "joyhat";
  // A text that begins like a button is judged as a button only, never as a hat.
  if (t.starts_with(kButton)) return parse_button(std::string_view(t).substr(kButton.size()));
  if (t.starts_with(kHat)) return parse_hat(std::string_view(t).substr(kHat.size()));
  return std::nullopt;
}

std::string control_label(std::string_view device_name, std::string_view control) {
  const auto parsed = parse_control_name(control);
  // Text that names no control is shown unchanged, without the device name.
  if (!parsed) return std::string(control);
  std::string label;
  if (const auto* b = std::get_if<JoyButton>(&*parsed)) {
    label = fmt::format("button {}", b->number);
  } else {
    const auto& h = std::get<JoyHat>(*parsed);
    const auto word = kDirectionWords[static_cast<size_t>(h.direction)];
    // The first hat goes unnumbered: "hat up", but "hat 2 up" for the second.
    label = h.number == 1 ? fmt::format("hat {}", word) : fmt::format("hat {} {}", h.number, word);
  }
  const std::string_view name = trim_space(device_name);
  if (name.empty()) return label;
  return fmt::format("{} \u2014 {}", name, label);
}

}  // namespace quorix
