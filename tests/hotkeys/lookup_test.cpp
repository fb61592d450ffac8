/*
 * Checks the lookup half of the hotkeys: a configuration is split into tables for keys and
 * controllers, and events are then matched against the entries without threads or a shell. Keys
 * are ranked by how many modifiers an entry asks for, controllers are compared by device and
 * control. Side buttons skip the tables and are searched in the configuration's own lists.
 */
#include <gtest/gtest.h>

#include "hotkeys/internal.h"
#include "hotkeys/fixture.h"

namespace quorix {
namespace {

Binding bind(std::string id, std::string accelerator, std::optional<BindDevice> device = std::nullopt) {
  return Binding{std::move(id), std::move(accelerator), Target{}, std::move(device)};
}
KeyEvent key(std::uint32_t vk, std::string_view mods = "") { return testing::key_event(vk, true, mods); }
using testing::action;

// Keeps the order of the result, so the expectations below also fix the order in which matching
// entries are returned.
template <class Entry>
std::vector<std::string> ids(const std::vector<const Entry*>& found) {
  std::vector<std::string> out;
  for (auto* e : found) out.push_back(e->id);
  return out;
}

TEST(BindTables, SplitTheConfigurationBySource) {
  Config c;
  c.discord_mute_key = "Control+F13";
  // Each entry probes a rule: text that doesn't parse is dropped, Mouse4 goes into neither table,
  // a controller control without a device or with a blank device id is dropped, and two entries
  // sharing an id are both kept.
  c.bindings = {bind("k", "F1"), bind("bad", "Control+Foo"), bind("m", "Mouse4"),
                bind("j", "joybutton003", BindDevice{" HID:vid_12ab:pid_34cd:7&1f0e ", "Pad"}),
                bind("j-nodev", "JoyButton1"), bind("j-blank", "JoyButton1", BindDevice{"  ", "Pad"}),
                bind("dup", "F2"), bind("dup", "F3")};
  c.actions = {action("a1", "Shift+F1", Action::NetNext), action("a2", "JoyHat1Up", Action::RosterVisible,
                                                                 BindDevice{"weird-id", "Stick"})};
  const BindTables t = build_bind_tables(c);

  ASSERT_EQ(t.mute_vk, 0x7Cu) << "the mute key's modifiers are dropped";
  std::vector<std::string> key_ids;
  for (auto& k : t.key_binds) key_ids.push_back(k.id);
  EXPECT_EQ(key_ids, (std::vector<std::string>{"k", "dup", "dup"}));
  ASSERT_EQ(t.key_actions.size(), 1u);
  EXPECT_EQ(t.key_actions[0].action, Action::NetNext);
  EXPECT_EQ(t.key_actions[0].parsed, (ParsedAccelerator{0x70, false, false, true, false}));

  ASSERT_EQ(t.controller_binds.size(), 1u);
  const ControllerBind& j = t.controller_binds[0];
  // Control and device are normalised when the table is built: "joybutton003" loses its zeros and
  // takes the canonical case, and the device id is trimmed and upper-cased except for its "hid:"
  // prefix. An id of another form, such as "weird-id", is upper-cased whole.
  EXPECT_EQ(j.control, "JoyButton3");
  EXPECT_EQ(j.device_key, "hid:VID_12AB:PID_34CD:7&1F0E");
  EXPECT_EQ(j.device_name, "Pad");
  // Building the tables doesn't look at connected devices; swap_config is what resolves entries
  // against them.
  EXPECT_FALSE(j.resolved_device);
  ASSERT_EQ(t.controller_actions.size(), 1u);
  EXPECT_EQ(t.controller_actions[0].device_key, "WEIRD-ID");
  EXPECT_EQ(t.controller_actions[0].control, "JoyHat1Up");
}

TEST(BindTables, NoMuteKeyOrAnUnreadableOneLeavesItAbsent) {
  Config c;
  EXPECT_FALSE(build_bind_tables(c).mute_vk);
  c.discord_mute_key = "f13";  // typable, but no accelerator
  EXPECT_FALSE(build_bind_tables(c).mute_vk);
}

TEST(KeyLookup, TheMostSpecificBindsWin) {
  Config c;
  c.bindings = {bind("plain", "F13"), bind("ctrl", "Control+F13"), bind("shift", "Shift+F13"),
                bind("twin", "Shift+F13"), bind("other", "F14")};
  const BindTables t = build_bind_tables(c);
  const std::span<const KeyBind> binds(t.key_binds);
  // An entry qualifies when all its modifiers are held, and extra held modifiers don't rule it
  // out. Of those that qualify, the ones asking for the most modifiers all fire: with Ctrl, Shift
  // and Alt down, "plain" asks for 0 and "ctrl", "shift" and "twin" for 1 each, so those three
  // fire. With Win alone just "plain" qualifies.
  struct Row {
    const char* label;
    KeyEvent event;
    std::vector<std::string> fired;
  } rows[] = {
      {"alone", key(0x7C), {"plain"}},
      {"with ctrl", key(0x7C, "c"), {"ctrl"}},
      {"ctrl and shift tie", key(0x7C, "cs"), {"ctrl", "shift", "twin"}},
      {"extra modifier allowed", key(0x7C, "csa"), {"ctrl", "shift", "twin"}},
      {"win only falls back", key(0x7C, "w"), {"plain"}},
      {"unbound key", key(0x7E), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(ids(find_key_binds(binds, r.event)), r.fired);
  }

  Config only_ctrl;
  only_ctrl.bindings = {bind("ctrl", "Control+F13")};
  const BindTables t2 = build_bind_tables(only_ctrl);
  EXPECT_EQ(ids(find_key_binds(std::span<const KeyBind>(t2.key_binds), key(0x7C, "cs"))),
            std::vector<std::string>{"ctrl"});
  EXPECT_TRUE(find_key_binds(std::span<const KeyBind>(t2.key_binds), key(0x7C)).empty());
}

TEST(KeyLookup, BindsAndActionsAreRankedApart) {
  Config c;
  c.bindings = {bind("b", "F13")};
  c.actions = {action("a", "Control+F13", Action::NetPrev), action("a", "F13", Action::NetNext)};
  const BindTables t = build_bind_tables(c);
  const KeyEvent e = key(0x7C, "c");
  EXPECT_EQ(ids(find_key_binds(std::span<const KeyBind>(t.key_binds), e)), std::vector<std::string>{"b"});
  const auto actions = find_key_binds(std::span<const KeyAction>(t.key_actions), e);
  // Both actions share the id "a" and both qualify with Ctrl held, so the single element shows
  // that only the higher-ranked one was kept.
  ASSERT_EQ(ids(actions), std::vector<std::string>{"a"});
  // The action is fetched by id: the first entry with that id answers.
  EXPECT_EQ(key_action_by_id(t, "a"), std::make_pair(Action::NetPrev, std::string("Control+F13")));
  EXPECT_FALSE(key_action_by_id(t, "nope"));
}

TEST(MouseLookup, FirstBareSideButtonEntryWins) {
  // Entries with a modifier don't count for side buttons, so "ctrl5" is passed over although it
  // comes before "five". Names are compared trimmed and without regard to case.
  const std::vector<Binding> binds = {bind("ctrl5", "Ctrl+Mouse5"), bind("first", "Mouse4"), bind("second", "mouse4"),
                                      bind("five", " MOUSE5 ")};
  const std::vector<ActionBinding> actions = {action("act", "Mouse4", Action::RosterVisible)};
  struct Row {
    const char* label;
    std::string name;
    const char* bind;
    const char* action;
  } rows[] = {
      {"first binding on button 4", "Mouse4", "first", "act"},
      {"any case, trimmed", "mouse5", "five", nullptr},
      {"not a side button", "Mouse6", nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const Binding* b = find_mouse_binding(binds, r.name);
    const ActionBinding* a = find_mouse_action(actions, r.name);
    auto id_of = [](const auto* e) { return e ? std::optional<std::string>(e->id) : std::nullopt; };
    auto want = [](const char* id) { return id ? std::optional<std::string>(id) : std::nullopt; };
    EXPECT_EQ(id_of(b), want(r.bind));
    EXPECT_EQ(id_of(a), want(r.action));
  }
  EXPECT_EQ(find_mouse_binding({bind("c", "Ctrl+Mouse5")}, "Mouse5"), nullptr);
}

TEST(ControllerLookup, PressesNeedTheResolvedDeviceReleasesAcceptTheSavedOne) {
  ControllerBind resolved{"r", "JoyButton3", "hid:VID_1:PID_2:A", "Pad", std::string("hid:VID_1:PID_2:A")};
  ControllerBind moved{"m", "JoyButton3", "hid:VID_1:PID_2:A", "Pad", std::string("hid:VID_1:PID_2:B")};
  ControllerBind unresolved{"u", "JoyButton3", "hid:VID_1:PID_2:A", "Pad", std::nullopt};
  // A press fires only if the event's device equals the resolved id exactly, so an unresolved
  // entry cannot fire. A release accepts the resolved id or the saved one, the saved one in any
  // case, so a hold can still be ended from the saved device after the entry was resolved to
  // another. The control must match in both, ignoring case.
  struct Row {
    const char* label;
    const ControllerBind& entry;
    std::string device;
    std::string control;
    bool fires;
    bool matches;
  } rows[] = {
      {"exact device, control in other case", resolved, "hid:VID_1:PID_2:A", "joybutton3", true, true},
      {"device id in other case", resolved, "hid:vid_1:pid_2:a", "JoyButton3", false, true},
      {"other control", resolved, "hid:VID_1:PID_2:A", "JoyButton4", false, false},
      {"resolved elsewhere, event from saved device", moved, "hid:VID_1:PID_2:A", "JoyButton3", false, true},
      {"resolved elsewhere, event from there", moved, "hid:VID_1:PID_2:B", "JoyButton3", true, true},
      {"unresolved, saved device", unresolved, "HID:VID_1:PID_2:A", "JoyButton3", false, true},
      {"unresolved, stranger", unresolved, "hid:VID_9:PID_9:Z", "JoyButton3", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(controller_entry_fires(r.entry, r.device, r.control), r.fires);
    EXPECT_EQ(controller_entry_matches(r.entry, r.device, r.control), r.matches);
  }
}

}  // namespace
}  // namespace quorix
