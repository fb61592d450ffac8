/*
 * Checks how saved controller binds become entries with a canonical control name and device key,
 * and how those entries are then tied to the controllers that are plugged in. Resolution works on
 * binds and actions together, writes the chosen device into each entry and returns the ids whose
 * device changed. Calling it again with another set of connected keys therefore works on what the
 * previous call left behind.
 */
#include <gtest/gtest.h>

#include "joystick/joystick.h"

namespace quorix {
namespace {

// X, Y, X2 and Y2 share the VID and PID and differ only in the last part, so any of them can stand
// in as a twin of another. Other has a different VID and PID, and Dev has neither.
const std::string X = "hid:VID_12AB:PID_34CD:7&1F0E0D0C&0&0000";  // saved controller, port 1
const std::string Y = "hid:VID_12AB:PID_34CD:7&2A2A2A2A&0&0000";  // same model, port 2
const std::string X2 = "hid:VID_12AB:PID_34CD:7&33333333&0&0000"; // a third port
const std::string Y2 = "hid:VID_12AB:PID_34CD:7&44444444&0&0000";
const std::string Other = "hid:VID_0F0F:PID_0001:7&55555555&0&0000";
const std::string Dev = "dev:\\\\?\\ROOT#GAMEPAD#0000";

TEST(ControllerBindEntries, BuildsEntriesOnlyForControlNamesWithASavedDevice) {
  // The padding and lower case are deliberate: the device key must come out trimmed and canonical,
  // equal to X, while the name " Pad " keeps its spaces.
  const BindDevice pad{" HID:vid_12ab:pid_34cd:7&1f0e0d0c&0&0000 ", " Pad "};
  const auto entry = controller_bind_entry("b1", "JoyButton001", pad);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (ControllerBind{"b1", "JoyButton1", X, " Pad ", std::nullopt}));
  EXPECT_EQ(controller_bind_entry("b1", "JoyButton1", std::nullopt), std::nullopt);
  // An identifier of nothing but white space counts as no saved device, just like nullopt on the
  // line above.
  EXPECT_EQ(controller_bind_entry("b1", "JoyButton1", BindDevice{" \t", "Pad"}), std::nullopt);
  EXPECT_EQ(controller_bind_entry("b1", "Ctrl+KeyP", pad), std::nullopt);
  EXPECT_EQ(controller_bind_entry("b1", "JoyButton300", pad), std::nullopt);

  // Actions follow the same rules as binds: the control name is rewritten canonically and the key
  // is normalised, with the action itself carried along.
  const auto action = controller_action_entry(ActionBinding{"a1", "joyhat2LEFT", Action::RosterVisible, pad});
  ASSERT_TRUE(action);
  EXPECT_EQ(action->control, "JoyHat2Left");
  EXPECT_EQ(action->action, Action::RosterVisible);
  EXPECT_EQ(action->device_key, X);
}

TEST(ControllerBindEntries, PutsSavedIdentifiersIntoCanonicalForm) {
  // The prefixes "hid:" and "dev:" end up in lower case and the text after them in upper case.
  // Text without one of these prefixes is upper-cased as a whole, so "hid" with no colon becomes
  // "HID". Only ASCII letters change: the é stays as it is.
  const struct {
    const char* saved;
    const char* key;
  } cases[] = {
      {"HID:vid_12ab:pid_34cd:7&1f0e0d0c&0&0000 ", "hid:VID_12AB:PID_34CD:7&1F0E0D0C&0&0000"},
      {"Dev:\\\\?\\root#gamepad#0000", "dev:\\\\?\\ROOT#GAMEPAD#0000"},
      {"abc", "ABC"},
      {"usb:pad-é", "USB:PAD-é"},
      {"hid", "HID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    EXPECT_EQ(controller_device_key(c.saved), c.key);
  }
}

ControllerBind bind_of(std::string id, std::string key) { return {std::move(id), "JoyButton1", std::move(key), "", {}}; }
ControllerAction action_of(std::string id, std::string key) {
  ControllerAction a;
  // Assigns only the ControllerBind part of the action, leaving the action's own fields at their
  // defaults, which resolution results here do not depend on.
  static_cast<ControllerBind&>(a) = bind_of(std::move(id), std::move(key));
  return a;
}

using Resolved = std::map<std::string, std::optional<std::string>>;

// Exact matches are settled first. A leftover key then follows its model to a new port only when
// one distinct saved key and one connected controller of that model remain. With X and Y saved and
// X and Y2 connected, X takes itself and Y gets Y2; with X2 and Y2 connected, two face two and
// neither resolves. Entries sharing a key count once, so A, A2 and act all move to X2.
TEST(ControllerResolution, TiesEntriesToTheirControllerOrAnUnambiguousTwin) {
  const struct {
    const char* label;
    std::vector<ControllerBind> binds;
    std::vector<ControllerAction> actions;
    std::vector<std::string> connected;
    Resolved want;
  } cases[] = {
      {"connected on its own port", {bind_of("A", X)}, {}, {Y, X}, {{"A", X}}},
      {"moved to another port, nothing else of the model", {bind_of("A", X), bind_of("A2", X)}, {action_of("act", X)}, {X2},
       {{"A", X2}, {"A2", X2}, {"act", X2}}},
      {"two saved controllers of one model both moved", {bind_of("A", X), bind_of("B", Y)}, {}, {X2, Y2},
       {{"A", std::nullopt}, {"B", std::nullopt}}},
      {"one stays, the other moves", {bind_of("A", X), bind_of("B", Y)}, {}, {X, Y2}, {{"A", X}, {"B", Y2}}},
      {"one saved, two unsaved twins connected", {bind_of("A", X)}, {}, {X2, Y2}, {{"A", std::nullopt}}},
      {"an exact match is never offered to another entry", {bind_of("A", X), bind_of("B", Y)}, {}, {X},
       {{"A", X}, {"B", std::nullopt}}},
      {"another model never follows", {bind_of("A", X)}, {}, {Other}, {{"A", std::nullopt}}},
      {"dev: keys resolve only exactly", {bind_of("A", Dev)}, {}, {Dev}, {{"A", Dev}}},
      {"a key without a prefix never resolves", {bind_of("A", "ABC")}, {}, {X}, {{"A", std::nullopt}}},
      {"binds and actions share the model's sets", {bind_of("A", X)}, {action_of("act", Y)}, {Y2},
       {{"A", std::nullopt}, {"act", std::nullopt}}},
      {"nothing connected", {bind_of("A", X)}, {action_of("act", X)}, {}, {{"A", std::nullopt}, {"act", std::nullopt}}},
  };
  // Taken by value because resolving writes into the entries and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.label);
    const auto changed = resolve_controller_binds(c.binds, c.actions, c.connected);
    Resolved got;
    // Ids are expected with the binds first and then the actions, each in list order. The map is
    // keyed by id alone, so the ids within one case must differ or one result would overwrite
    // another.
    std::vector<std::string> want_changed;
    for (const auto& b : c.binds) {
      got[b.id] = b.resolved_device;
      if (b.resolved_device) want_changed.push_back(b.id);
    }
    for (const auto& a : c.actions) {
      got[a.id] = a.resolved_device;
      if (a.resolved_device) want_changed.push_back(a.id);
    }
    EXPECT_EQ(got, c.want);
    // Fresh entries start unresolved, so exactly the resolved ones changed.
    EXPECT_EQ(changed, want_changed);
    // The same controllers again change nothing, so the second call must report no ids.
    EXPECT_EQ(resolve_controller_binds(c.binds, c.actions, c.connected), std::vector<std::string>{});
  }
}

TEST(ControllerResolution, UnpluggingOrMovingAResolvedControllerReportsTheChange) {
  std::vector<ControllerBind> binds = {bind_of("A", X), bind_of("B", Other)};
  // The action shares the id "A" with the first bind. Ids are not merged between the two lists, so
  // "A" is reported once for each.
  std::vector<ControllerAction> actions = {action_of("A", X)};
  EXPECT_EQ(resolve_controller_binds(binds, actions, {X, Other}), (std::vector<std::string>{"A", "B", "A"}));
  // X is gone and Other is no twin of it, so both "A" entries lose their device. B keeps its exact
  // match and is not reported.
  EXPECT_EQ(resolve_controller_binds(binds, actions, {Other}), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(binds[0].resolved_device, std::nullopt);
  // X2 is now the only unclaimed controller of the model, so both "A" entries go from unresolved
  // to X2.
  EXPECT_EQ(resolve_controller_binds(binds, actions, {Other, X2}), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(actions[0].resolved_device, X2);
  std::vector<ControllerBind> none;
  std::vector<ControllerAction> no_actions;
  EXPECT_EQ(resolve_controller_binds(none, no_actions, {X}), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorix
