/*
 * Checks the text form of controller buttons and hats: reading a name typed in loose form, writing
 * the one canonical spelling, and building the label a user sees. Parsing enforces the bindable
 * ranges, while writing does not. Labels go through the parser and fall back to the text as given
 * when it is refused.
 */
#include <gtest/gtest.h>

#include "joystick/joystick.h"

namespace quorix {
namespace {

struct ParseCase {
  const char* text;
  std::optional<JoyControl> want;
  const char* canonical;  // control_name of the parsed control
};

TEST(ControlNames, ParsesEveryAcceptedFormAndWritesItBackCanonically) {
  // Case, surrounding white space (U+00A0 and U+3000 included) and leading zeros do not matter,
  // however many zeros there are. A button number may also carry one plus sign. The highest
  // accepted numbers are 256 for buttons and 16 for hats.
  const ParseCase cases[] = {
      {"JoyButton1", JoyButton{1}, "JoyButton1"},
      {"joybutton1", JoyButton{1}, "JoyButton1"},
      {" JOYBUTTON1 ", JoyButton{1}, "JoyButton1"},
      {"JoyButton+1", JoyButton{1}, "JoyButton1"},
      {"JoyButton001", JoyButton{1}, "JoyButton1"},
      {"JOYBUTTON+007", JoyButton{7}, "JoyButton7"},
      {"JoyButton256", JoyButton{256}, "JoyButton256"},
      {"JoyButton0000000000000000000012", JoyButton{12}, "JoyButton12"},
      {"\t\u00a0JoyButton3\u3000\n", JoyButton{3}, "JoyButton3"},
      {"JoyHat16Left", JoyHat{16, HatDirection::Left}, "JoyHat16Left"},
      {"joyhat1RIGHT", JoyHat{1, HatDirection::Right}, "JoyHat1Right"},
      {" joyhat02UP ", JoyHat{2, HatDirection::Up}, "JoyHat2Up"},
      {"JoyHat1Down", JoyHat{1, HatDirection::Down}, "JoyHat1Down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_control_name(c.text);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_EQ(got, c.want);
    EXPECT_EQ(control_name(*got), c.canonical);
  }
}

TEST(ControlNames, RefusesTextsThatAreNotBindableControlNames) {
  // White space is accepted around a name but not inside it, and the plus sign that a button
  // number may carry is refused for a hat. A direction must end the text, so "Upward" does not
  // pass as "Up".
  const char* refused[] = {
      "JoyButton257", "JoyButton0", "JoyButton65536", "JoyButton-1", "JoyButton+", "JoyButton-",
      "JoyButton", "JoyButton 1", "JoyButton1a", "JoyButton++1", "JoyButton300",
      "JoyHat17Left", "JoyHat0Up", "JoyHat256Up", "JoyHat+1Up", "JoyHat1", "JoyHatUp",
      "JoyHat1Upward", "JoyHat1 Up", "JoyHat", "JoyHat-1Up",
      "Ctrl+Shift+KeyP", "Mouse4", "", "   ", "Joy", "JoyButtonUp",
      // A text that begins like a button is never read as a hat.
      "JoyButton1Up",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_control_name(text), std::nullopt);
  }
}

TEST(ControlNames, WritesNumbersOutsideTheBindableRanges) {
  EXPECT_EQ(control_name(JoyButton{300}), "JoyButton300");
  EXPECT_EQ(control_name(JoyHat{17, HatDirection::Down}), "JoyHat17Down");
  // Writing and parsing are therefore not inverse for every value: a name written from an
  // unbindable number does not read back.
  EXPECT_EQ(parse_control_name(control_name(JoyButton{300})), std::nullopt);
  EXPECT_EQ(parse_control_name(control_name(JoyHat{17, HatDirection::Down})), std::nullopt);
}

TEST(ControlNames, LabelsNameTheControlAndTheTrimmedDevice) {
  // The number is dropped for hat 1 but kept for others: "hat up" against "hat 2 left". A blank
  // device leaves out the dash as well. Text that does not parse as a control comes back
  // unchanged, spaces included and without the device name.
  struct Case {
    const char* device;
    const char* control;
    const char* label;
  } cases[] = {
      {"  Pad X  ", "JoyHat1Up", "Pad X \u2014 hat up"},
      {"", "JoyButton12", "button 12"},
      {" \t ", "JoyButton12", "button 12"},
      {"Stick", "JoyHat2Left", "Stick \u2014 hat 2 left"},
      {"Stick", " joybutton005 ", "Stick \u2014 button 5"},
      {"Stick", "Ctrl+KeyA", "Ctrl+KeyA"},
      {"Stick", " JoyButton300 ", " JoyButton300 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(control_label(c.device, c.control), c.label);
  }
}

}  // namespace
}  // namespace quorix
