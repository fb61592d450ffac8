// Accelerator texts: the keyboard grammar, the looser reader for keys the
// program types itself, and the side-button names.
#include <string>
#include <vector>

#include "base/text.h"
#include "hotkeys/internal.h"
#include "hotkeys/key_table.h"

namespace quorix {
namespace {

// Turns a text such as "Ctrl+Shift+F5" into virtual-key codes by splitting it at "+" and sorting
// the pieces into modifiers and a key. parse_accelerator knows only the strict names and reports
// modifiers as flags; key_name_to_vk tries the same names first, then loose_key, and keeps the
// modifiers as an ordered list. In both, the last piece that is no modifier decides the key, and
// the answer is nothing when that piece is unknown. Side-button names have their own reader, and
// no call leaves state behind.
constexpr std::uint16_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12, kVkLWin = 0x5B;

enum class Modifier { None, Ctrl, Alt, Shift, Win };

// Exact, case-sensitive: "ctrl" and "CmdOrCtrl" are not modifiers.
Modifier modifier_of(std::string_view piece) {
  if (piece == "Ctrl" || piece == "Control" || piece == "CommandOrControl") return Modifier::Ctrl;
  if (piece == "Alt" || piece == "Option") return Modifier::Alt;
  if (piece == "Shift") return Modifier::Shift;
  if (piece == "Win" || piece == "Super" || piece == "Meta" || piece == "Command") return Modifier::Win;
  return Modifier::None;
}

// Modifier::None would also come out as the left Windows key here, so callers must filter it out
// first.
std::uint16_t modifier_vk(Modifier m) {
  switch (m) {
    case Modifier::Ctrl:
      return kVkControl;
    case Modifier::Alt:
      return kVkMenu;
    case Modifier::Shift:
      return kVkShift;
    default:
      return kVkLWin;
  }
}

// Splits at "+", trims each piece and keeps the non-empty ones.
std::vector<std::string_view> pieces(std::string_view text) {
  // The views point into `text`, which must outlive them. "Ctrl + KeyK" gives "Ctrl" and "KeyK";
  // "Ctrl++" gives only "Ctrl", so a plus sign can never name a key.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string_view raw = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    const std::string_view piece = trim_space(raw);
    if (!piece.empty()) out.push_back(piece);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "F" then digits only (leading zeros allowed) worth 1..24.
std::optional<std::uint32_t> function_key(std::string_view piece) {
  if (piece.size() < 2 || piece[0] != 'F') return std::nullopt;
  unsigned value = 0;
  for (char c : piece.substr(1)) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Stopping inside the loop keeps a long run of digits from overflowing: value is at most 24
    // before a step, so at most 249 after it.
    if (value > 24) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  // F1 gives 0x70 and F24 gives 0x87.
  return 0x6F + value;
}

// Answer: the code is set. Nothing: the lookup ends without a key. GoOn: a later rule may still
// know the piece.
enum class Family { Answer, Nothing, GoOn };

// "Key"/"Digit"/"Numpad" then exactly one character (not byte).
Family prefixed_one(std::string_view piece, std::string_view prefix, bool (*accept)(char), std::uint32_t& out,
                    std::uint32_t (*code)(char)) {
  if (!piece.starts_with(prefix)) return Family::GoOn;
  const std::string_view rest = piece.substr(prefix.size());
  // A bare "Key" ends the lookup, while a longer rest such as in "Numpad12" goes on to the key
  // table.
  if (rest.empty()) return Family::Nothing;
  if (rest.size() == 1 && accept(rest[0])) {
    out = code(rest[0]);
    return Family::Answer;
  }
  return Family::GoOn;
}

}  // namespace

std::optional<std::uint32_t> key_code_from_name(std::string_view piece) {
  std::uint32_t code = 0;
  // The letter's case is dropped: "Keya" and "KeyA" both give 0x41.
  switch (prefixed_one(piece, "Key", is_ascii_letter, code,
                       [](char c) { return std::uint32_t(c >= 'a' ? c - 'a' + 'A' : c); })) {
    case Family::Answer:
      return code;
    case Family::Nothing:
      return std::nullopt;
    case Family::GoOn:
      break;
  }
  switch (prefixed_one(piece, "Digit", is_digit, code, [](char c) { return std::uint32_t(c); })) {
    case Family::Answer:
      return code;
    case Family::Nothing:
      return std::nullopt;
    case Family::GoOn:
      break;
  }
  switch (prefixed_one(piece, "Numpad", is_digit, code, [](char c) { return std::uint32_t(0x60 + (c - '0')); })) {
    case Family::Answer:
      return code;
    case Family::Nothing:
      return std::nullopt;
    case Family::GoOn:
      break;
  }
  if (auto f = function_key(piece)) return f;
  // A row without an accelerator name is known to the table but not accepted here; the aliases are
  // still tried.
  if (const KeyRow* row = key_by_code(piece); row && row->accelerator_name) return row->vk;
  // An alias's code must name a row of the key table, because the row found is used directly. Add
  // the row before adding an alias to it.
  for (const KeyAlias& alias : key_aliases())
    if (alias.name == piece) return key_by_code(alias.code)->vk;
  return std::nullopt;
}

std::optional<ParsedAccelerator> parse_accelerator(std::string_view text) {
  ParsedAccelerator out;
  std::optional<std::uint32_t> key;
  for (std::string_view piece : pieces(text)) {
    switch (modifier_of(piece)) {
      case Modifier::Ctrl:
        out.ctrl = true;
        break;
      case Modifier::Alt:
        out.alt = true;
        break;
      case Modifier::Shift:
        out.shift = true;
        break;
      case Modifier::Win:
        out.win = true;
        break;
      case Modifier::None:
        // An unknown piece also overwrites an earlier key: "KeyA+Foo" gives nothing, "Foo+KeyA"
        // gives A.
        key = key_code_from_name(piece);
        break;  // the last key piece decides
    }
  }
  if (!key) return std::nullopt;
  out.vk = *key;
  return out;
}

namespace {

// key_name_to_vk's fallback for pieces the accelerator grammar does not know.
std::optional<std::uint32_t> loose_key(std::string_view piece) {
  // The piece is uppercased first, so names below must be written in capitals. A "KEY" or "DIGIT"
  // prefix is then dropped whatever follows it: "keyf5" is read as F5 and "digit7" as 0x37, the
  // character's own code.
  std::string upper = ascii_upper(piece);
  std::string_view rest = upper;
  if (rest.starts_with("KEY"))
    rest.remove_prefix(3);
  else if (rest.starts_with("DIGIT"))
    rest.remove_prefix(5);
  if (auto f = function_key(rest)) return f;
  if (rest.size() == 1 && (is_digit(rest[0]) || (rest[0] >= 'A' && rest[0] <= 'Z'))) return std::uint32_t(rest[0]);
  struct Named {
    std::string_view name;
    std::uint32_t vk;
  };
  static constexpr Named kNamed[] = {
      {"END", 0x23},      {"HOME", 0x24},       {"PAUSE", 0x13},       {"INSERT", 0x2D},
      {"PAGEUP", 0x21},   {"NUMLOCK", 0x90},    {"CAPSLOCK", 0x14},    {"CAPS LOCK", 0x14},
      {"PAGEDOWN", 0x22}, {"SCROLLLOCK", 0x91}, {"SCROLL LOCK", 0x91},
  };
  for (const Named& n : kNamed)
    if (rest == n.name) return n.vk;
  return std::nullopt;
}

}  // namespace

std::optional<KeyChord> key_name_to_vk(std::string_view text) {
  std::vector<std::uint16_t> modifiers;
  std::optional<std::uint32_t> key;
  for (std::string_view piece : pieces(text)) {
    const Modifier m = modifier_of(piece);
    if (m != Modifier::None) {
      modifiers.push_back(modifier_vk(m));
      continue;
    }
    key = key_code_from_name(piece);
    // The strict reading wins; the loose one is asked only when it fails. If both fail, a key
    // found earlier is lost too.
    if (!key) key = loose_key(piece);
  }
  if (!key) return std::nullopt;
  KeyChord chord;
  // Only neighbouring repeats collapse: "Ctrl+Control+Shift" gives Ctrl, Shift, but
  // "Ctrl+Shift+Ctrl" keeps all three.
  for (std::uint16_t m : modifiers)
    if (chord.modifiers.empty() || chord.modifiers.back() != m) chord.modifiers.push_back(m);
  chord.key = static_cast<std::uint16_t>(*key);
  return chord;
}

// These are button numbers, not the virtual keys 5 and 6 by which InputPlatform::key_down is asked
// about the same buttons.
std::optional<std::uint8_t> mouse_button_from_name(std::string_view text) {
  const std::string_view t = trim_space(text);
  if (ascii_iequal(t, "mouse4")) return 4;
  if (ascii_iequal(t, "mouse5")) return 5;
  return std::nullopt;
}

}  // namespace quorix
