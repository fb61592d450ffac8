/*
 * Table tests for the two checks on whether a hotkey can work. binding_warnings() judges a whole
 * Config and gives one optional text: first the accelerators that will not fire, bindings before
 * actions, then any trouble with the mute key, joined by "; ". can_bind() judges a single
 * accelerator without knowing its device.
 */
#include <gtest/gtest.h>

#include "hotkeys/internal.h"

namespace quorix {
namespace {

// The id and target are fixed because the warnings depend only on the accelerator and the device.
Binding bind(std::string accelerator, std::optional<BindDevice> device = std::nullopt) {
  return Binding{"id", std::move(accelerator), Target{}, std::move(device)};
}
ActionBinding action(std::string accelerator, std::optional<BindDevice> device = std::nullopt) {
  return ActionBinding{"id", std::move(accelerator), Action::NetNext, std::move(device)};
}

TEST(BindingWarnings, NameWhatWillNotFire) {
  // Accelerators follow as they were typed, joined by ", ". The blanks of " Nope " therefore
  // survive as "A,  Nope , Ctrl+", and an empty accelerator leaves just this prefix.
  const std::string unmapped = "these keys could not be mapped and will not fire: ";
  // Unlike accelerators, the mute key is named trimmed: "  Mouse5 " shows as Mouse5.
  auto mouse_mute = [](const std::string& k) {
    return "the Discord mute key (" + k +
           ") is a mouse button, which QUORIX cannot press for you -- Discord will not be muted; choose a keyboard "
           "key (F13-F24 work well)";
  };
  auto unsendable = [](const std::string& k) {
    return "the Discord mute key '" + k +
           "' is not a key QUORIX can send -- Discord will not be muted; choose it again in Hotkeys";
  };
  // With this device JoyButton2 is usable. A device whose id is blank counts as no device at all.
  const BindDevice pad{"hid:VID_1:PID_2:A", "Pad"};
  // The mute key is read more loosely than a bind: a bare "M" is fine there, while a binding on
  // "A" is reported.
  struct Row {
    const char* label;
    std::vector<Binding> bindings;
    std::vector<ActionBinding> actions;
    std::optional<std::string> mute;
    std::optional<std::string> warning;
  } rows[] = {
      {"nothing configured", {}, {}, {}, {}},
      {"everything usable", {bind("F13"), bind("mouse4"), bind("JoyButton2", pad)}, {action("Control+KeyK")}, "F13",
       {}},
      {"unknown key name", {bind("Control+Foo")}, {}, {}, unmapped + "Control+Foo"},
      {"bindings before actions", {bind("A"), bind(" Nope ")}, {action("Ctrl+")}, {},
       unmapped + "A,  Nope , Ctrl+"},
      {"controller without device", {bind("JoyButton1")}, {}, {}, unmapped + "JoyButton1 (no controller saved with it)"},
      {"controller with blank device id", {}, {action("joyhat2left", BindDevice{" ", "Pad"})}, {},
       unmapped + "joyhat2left (no controller saved with it)"},
      {"side buttons in any case", {bind("MOUSE4"), bind(" Mouse5")}, {}, {}, {}},
      {"side button with a modifier", {bind("Ctrl+Mouse4")}, {}, {}, unmapped + "Ctrl+Mouse4"},
      {"empty accelerator", {bind("")}, {}, {}, unmapped},
      {"mouse-button mute key, trimmed", {}, {}, "  Mouse5 ", mouse_mute("Mouse5")},
      {"unsendable mute key, trimmed", {}, {}, " Foo ", unsendable("Foo")},
      {"loose mute key is sendable", {}, {}, "f13", {}},
      {"bare letter mute key is sendable", {}, {}, "M", {}},
      {"blank mute key is not tested", {}, {}, "   ", {}},
      {"both warnings", {bind("Control+Foo")}, {}, "Nope", unmapped + "Control+Foo; " + unsendable("Nope")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Config c;
    c.bindings = r.bindings;
    c.actions = r.actions;
    c.discord_mute_key = r.mute;
    // Compares optionals, so a config without trouble must give no value rather than an empty
    // string.
    EXPECT_EQ(binding_warnings(c), r.warning);
  }
}

TEST(CanBind, AcceptsWhatSomeReaderReads) {
  // Controller names pass here without a device, but their numbers have a range: hat 16 is
  // accepted and button 257 is not. Side buttons take no modifier.
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {{"Mouse5", true},      {"joyhat16right", true}, {"Control+F13", true}, {"JoyButton257", false},
              {"Control+A", false},  {"KeyA+Mouse4", false},   {"", false},           {"Ctrl+Mouse4", false}};
  for (const Row& r : rows) EXPECT_EQ(can_bind(r.text), r.ok) << r.text;
}

}  // namespace
}  // namespace quorix
