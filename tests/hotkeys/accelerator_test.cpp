/*
 * Runs a table of hotkey texts through three readers, parse_accelerator, key_name_to_vk and
 * mouse_button_from_name, with the expected answers side by side so that their differences show.
 * The later tests walk the key table and its aliases and check that lookups by code, by X keycode
 * and by virtual key agree with each other and with the parser. The small builders at the top only
 * shorten the expected values. The tests share no changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hotkeys/internal.h"
#include "hotkeys/key_table.h"

namespace quorix {
namespace {

using Acc = std::optional<ParsedAccelerator>;
using Chord = std::optional<KeyChord>;
using Button = std::optional<std::uint8_t>;

// Modifier letters: c ctrl, a alt, s shift, w win.
Acc acc(std::uint32_t vk, std::string_view mods = "") {
  // Flags that mods does not name keep their defaults, so acc(0x41) expects the key with no
  // modifier. Letters other than the four are skipped without complaint.
  ParsedAccelerator p{vk};
  for (char m : mods) {
    if (m == 'c') p.ctrl = true;
    if (m == 'a') p.alt = true;
    if (m == 's') p.shift = true;
    if (m == 'w') p.win = true;
  }
  return p;
}
// The key comes first here, unlike in KeyChord, so that a chord without modifiers can leave the
// list out. Modifiers are virtual keys in the order they are expected: 0x11 control, 0x10 shift,
// 0x12 alt, 0x5B win.
Chord chord(std::uint16_t key, std::vector<std::uint16_t> mods = {}) { return KeyChord{std::move(mods), key}; }
constexpr std::nullopt_t none = std::nullopt;

// One text with the answer expected from each reader; an empty optional means that the reader must
// refuse it.
struct Case {
  const char* label;
  std::string text;
  Acc accelerator;
  Chord typed;
  Button button;
};

// The accelerator reader is strict about spelling, while the chord reader also takes forms such as
// "7" and "f13". In both, the last piece that is not a modifier decides: "Foo+KeyA" gives 0x41,
// but "KeyA+Foo" gives nothing. Accelerator modifiers are flags, so repeats vanish; a chord keeps
// their order and drops only neighbouring repeats, so Ctrl+Shift+Ctrl stays 0x11, 0x10, 0x11.
TEST(AcceleratorGrammar, EachTextReadsAsTheThreeReadersSay) {
  // Blanks that take two or three bytes in UTF-8, so trimming has to recognise whole characters.
  // They are joined to the names at run time because a hex escape swallows following hex digits:
  // "\x85" written directly before "F13" would read the F as part of the escape.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85", em = "\xE2\x80\x83";
  const Case cases[] = {
      {"empty", "", none, none, none},
      {"blanks and plus signs", " + ++ ", none, none, none},
      {"modifier alone", "Ctrl", none, none, none},
      {"modifiers only", "Control+Shift", none, none, none},
      {"control and letter", "Control+KeyA", acc(0x41, "c"), chord(0x41, {0x11}), none},
      {"blanks around pieces", " Control + KeyA ", acc(0x41, "c"), chord(0x41, {0x11}), none},
      {"empty piece", "Control++KeyA", acc(0x41, "c"), chord(0x41, {0x11}), none},
      {"modifier after key", "KeyA+Control", acc(0x41, "c"), chord(0x41, {0x11}), none},
      {"modifier twice", "Control+Control+KeyA", acc(0x41, "c"), chord(0x41, {0x11}), none},
      {"unicode blanks trimmed", nbsp + "Control" + ideographic + "+" + nel + "F13" + em, acc(0x7C, "c"),
       chord(0x7C, {0x11}), none},
      {"bare letter is no key name", "Control+A", none, chord(0x41, {0x11}), none},
      {"lower-case modifier is a failed key", "ctrl+KeyA", acc(0x41), chord(0x41), none},
      {"last key piece decides", "KeyA+KeyB", acc(0x42), chord(0x42), none},
      {"unknown then key", "Foo+KeyA", acc(0x41), chord(0x41), none},
      {"key then unknown", "KeyA+Foo", none, none, none},
      {"lower-case letter", "Keya", acc(0x41), chord(0x41), none},
      {"Key alone", "Key", none, none, none},
      {"Digit alone", "Digit", none, none, none},
      {"Numpad alone", "Numpad", none, none, none},
      {"two letters", "KeyAB", none, none, none},
      {"non-ASCII letter", "Key\xC3\xA9", none, none, none},
      {"digit", "Digit7", acc(0x37), chord(0x37), none},
      {"numpad digit", "Numpad5", acc(0x65), chord(0x65), none},
      {"numpad enter is enter", "NumpadEnter", acc(0x0D), chord(0x0D), none},
      {"F1", "F1", acc(0x70), chord(0x70), none},
      {"F13", "F13", acc(0x7C), chord(0x7C), none},
      {"F24", "F24", acc(0x87), chord(0x87), none},
      {"leading zeros", "F013", acc(0x7C), chord(0x7C), none},
      {"F0", "F0", none, none, none},
      {"F25", "F25", none, none, none},
      {"lower-case f13", "f13", none, chord(0x7C), none},
      {"keyf13", "keyf13", none, chord(0x7C), none},
      {"lower-case key form", "keym", none, chord(0x4D), none},
      {"upper-case digit form", "DIGIT7", none, chord(0x37), none},
      {"bare digit", "7", none, chord(0x37), none},
      {"CapsLock", "CapsLock", acc(0x14), chord(0x14), none},
      {"Caps Lock with a blank", "Caps Lock", none, chord(0x14), none},
      {"capslock", "capslock", none, chord(0x14), none},
      {"scroll lock spelt loosely", "scroll lock", none, chord(0x91), none},
      {"pageup any case", "pageup", none, chord(0x21), none},
      {"escape is case-sensitive", "escape", none, none, none},
      {"space is case-sensitive", "space", none, none, none},
      {"Super", "Super+KeyD", acc(0x44, "w"), chord(0x44, {0x5B}), none},
      {"Win", "Win+KeyD", acc(0x44, "w"), chord(0x44, {0x5B}), none},
      {"Meta", "Meta+KeyD", acc(0x44, "w"), chord(0x44, {0x5B}), none},
      {"Command", "Command+KeyD", acc(0x44, "w"), chord(0x44, {0x5B}), none},
      {"Option and CommandOrControl", "Option+CommandOrControl+Home", acc(0x24, "ac"), chord(0x24, {0x12, 0x11}),
       none},
      {"every modifier", "Control+Alt+Shift+Super+F13", acc(0x7C, "casw"), chord(0x7C, {0x11, 0x12, 0x10, 0x5B}),
       none},
      {"CmdOrCtrl is no modifier", "CmdOrCtrl+KeyA", acc(0x41), chord(0x41), none},
      {"repeats kept apart", "Ctrl+Shift+Ctrl+KeyM", acc(0x4D, "cs"), chord(0x4D, {0x11, 0x10, 0x11}), none},
      {"neighbour repeats dropped", "Shift+Shift+KeyM", acc(0x4D, "s"), chord(0x4D, {0x10}), none},
      {"named key", "ScrollLock", acc(0x91), chord(0x91), none},
      {"old volume name", "VolumeMute", acc(0xAD), chord(0xAD), none},
      {"new volume name", "AudioVolumeUp", acc(0xAF), chord(0xAF), none},
      {"media player alias", "LaunchMediaPlayer", acc(0xB5), chord(0xB5), none},
      {"print screen", "PrintScreen", acc(0x2C), chord(0x2C), none},
      {"yen", "IntlYen", acc(0xFF), chord(0xFF), none},
      {"modifier key has no name", "ControlLeft", none, none, none},
      {"Mouse4", "Mouse4", none, none, 4},
      {"mouse4", "mouse4", none, none, 4},
      {"MOUSE5 with blanks", "  MOUSE5 ", none, none, 5},
      {"side button with modifier", "Ctrl+Mouse4", none, none, none},
      {"Mouse6", "Mouse6", none, none, none},
      {"controller control", "JoyButton3", none, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_accelerator(c.text), c.accelerator);
    EXPECT_EQ(key_name_to_vk(c.text), c.typed);
    EXPECT_EQ(mouse_button_from_name(c.text), c.button);
  }
}

TEST(KeyTable, RowsAreUniqueAndRoundTrip) {
  std::set<std::uint16_t> keycodes;
  std::set<std::string_view> codes;
  // Taken by reference, because the lookups below are compared with the address of the row itself.
  for (const KeyRow& row : key_table()) {
    SCOPED_TRACE(std::string(row.code));
    EXPECT_TRUE(keycodes.insert(row.x_keycode).second) << "keycode listed twice";
    EXPECT_TRUE(codes.insert(row.code).second) << "code listed twice";
    EXPECT_GT(row.x_keycode, 8) << "X keycodes are evdev codes plus 8";
    // The virtual key has to fit in one byte; 0xFF, which IntlYen reads as, is the highest value
    // allowed.
    EXPECT_LT(row.vk, 0x100);
    EXPECT_FALSE(row.display.empty());
    EXPECT_EQ(key_by_code(row.code), &row);
    EXPECT_EQ(key_by_x_keycode(row.x_keycode), &row);
    // A named key reads back as its own code; a modifier key is no key name.
    const auto parsed = parse_accelerator(row.code);
    // Rows without an accelerator name must be refused by the parser even though key_by_code finds
    // them, as with ControlLeft.
    if (row.accelerator_name) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->vk, row.vk);
    } else {
      EXPECT_FALSE(parsed);
    }
    // Only some row is required, not this one, since names can share a virtual key: Enter and
    // NumpadEnter both read as 0x0D.
    EXPECT_NE(key_for_vk(row.vk), nullptr);
  }
  for (const KeyAlias& alias : key_aliases()) {
    SCOPED_TRACE(std::string(alias.name));
    EXPECT_EQ(key_by_code(alias.name), nullptr) << "an alias must not shadow a row";
    // Asserted rather than expected, because the next line dereferences this result.
    ASSERT_NE(key_by_code(alias.code), nullptr);
    EXPECT_EQ(parse_accelerator(alias.name)->vk, key_by_code(alias.code)->vk);
  }
  EXPECT_EQ(key_by_x_keycode(kUnknownKeyBase), nullptr);
}

TEST(KeyTable, FunctionKeysThirteenToTwentyFourAreThere) {
  for (int n = 13; n <= 24; ++n) {
    const std::string code = "F" + std::to_string(n);
    const KeyRow* row = key_by_code(code);
    ASSERT_NE(row, nullptr) << code;
    // F13 gives 0x6F + 13 = 0x7C and F24 gives 0x87. The X keycodes run without a gap too, from
    // 191 to 202.
    EXPECT_EQ(row->vk, 0x6F + n);
    EXPECT_EQ(row->x_keycode, 191 + (n - 13)) << code;  // evdev KEY_F13 is 183
  }
}

// A chord stores the neutral modifier, but typing it needs one physical key. The last line covers
// a virtual key that no row has, which yields null.
TEST(KeyTable, TypingANeutralModifierUsesTheLeftKey) {
  EXPECT_EQ(key_for_vk(0x11)->code, "ControlLeft");
  EXPECT_EQ(key_for_vk(0x10)->code, "ShiftLeft");
  EXPECT_EQ(key_for_vk(0x12)->code, "AltLeft");
  EXPECT_EQ(key_for_vk(0x0D)->code, "Enter");
  EXPECT_EQ(key_for_vk(0x07), nullptr);
}

}  // namespace
}  // namespace quorix
