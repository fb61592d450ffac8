/*
 * Exercises press, release and swap on a dispatcher with a recording shell and a fake input layer.
 * A press that passes the generation and mode checks enters the map of held binds and runs the
 * page script for its target; a release takes it out and runs the opposite one. The mute key is
 * tapped when the map stops being empty and again when it becomes empty. The tests call in on one
 * thread and compare exact scripts, key strokes and log lines, while shared state is read under
 * the dispatcher's locks.
 */
#include <gtest/gtest.h>

#include "hotkeys/fixture.h"

namespace quorix {
namespace {

using testing::ShellRecorder;
using testing::FakeInput;
using testing::LogCapture;

const std::string kReleaseAll = "window.QUORIX_APP && window.QUORIX_APP.releaseAll();";
// Scripts are compared as whole strings, so args must be the compact JSON the core writes, without
// blanks after commas. The leading test makes a script do nothing while the page object is absent.
std::string call(const std::string& fn, const std::string& args) {
  return "window.QUORIX_APP && window.QUORIX_APP." + fn + "(" + args + ");";
}

Target target(Target::Kind kind, std::string id = "", std::vector<std::string> nets = {}) {
  Target t;
  t.kind = kind;
  t.id = std::move(id);
  t.nets = std::move(nets);
  return t;
}
Binding bind(std::string id, std::string accelerator, Target t = target(Target::Kind::Common)) {
  return Binding{std::move(id), std::move(accelerator), std::move(t), std::nullopt};
}

class PressRelease : public ::testing::Test {
 protected:
  // Replaces the dispatcher but keeps app, input and logs, so recordings from an earlier
  // dispatcher stay until cleared.
  void make(Config c) { d = make_dispatcher(app, input, std::move(c)); }
  // A press as a dispatch thread makes it: generation read first.
  void press(const std::string& id, HeldKind kind = HeldKind::Keyboard) {
    press_bind(*d, id, kind, d->generation.load());
  }
  // Takes the state lock, so it must not be called with that lock already held: std::mutex is not
  // recursive.
  bool held(const std::string& id) {
    std::lock_guard<std::mutex> g(d->lock);
    return d->state.held.contains(id);
  }
  size_t held_count() {
    std::lock_guard<std::mutex> g(d->lock);
    return d->state.held.size();
  }
  std::vector<std::vector<KeyStroke>> taps() { return input.injected(); }
  void check_in(bool signed_in = true) { webview_ping(*d, signed_in); }

  LogCapture logs;
  ShellRecorder app;
  FakeInput input;
  // Declared last so that this reference is dropped first, while the app and input the dispatcher
  // was given still exist.
  std::shared_ptr<Dispatcher> d;
};

TEST_F(PressRelease, EachTargetKindMakesItsPageCalls) {
  const std::string quoted = "we\"ird\\net";
  // press is empty when the target names no net: the bind is then held without a page call, yet
  // its release still sends releaseNets with an empty list.
  struct Row {
    const char* label;
    Target target;
    std::optional<std::string> home;
    std::optional<std::string> press;
    std::string release;
  } rows[] = {
      {"common", target(Target::Kind::Common), {}, call("startCommon", ""), call("stopCommon", "")},
      {"active", target(Target::Kind::Active), {}, call("holdActive", ""), call("releaseActive", "")},
      {"net", target(Target::Kind::Net, "ch_1"), {}, call("holdNets", R"(["ch_1"])"), call("releaseNets", R"(["ch_1"])")},
      {"simtx keeps order and duplicates", target(Target::Kind::Simtx, "", {"ch_b", "ch_a", "ch_b"}), {},
       call("holdNets", R"(["ch_b","ch_a","ch_b"])"), call("releaseNets", R"(["ch_b","ch_a","ch_b"])")},
      {"home with a home net", target(Target::Kind::Home), "ch_home", call("holdNets", R"(["ch_home"])"),
       call("releaseNets", R"(["ch_home"])")},
      {"home without one", target(Target::Kind::Home), {}, std::nullopt, call("releaseNets", "[]")},
      {"empty simtx", target(Target::Kind::Simtx), {}, std::nullopt, call("releaseNets", "[]")},
      {"quote and backslash escaped", target(Target::Kind::Net, quoted), {},
       call("holdNets", R"(["we\"ird\\net"])"), call("releaseNets", R"(["we\"ird\\net"])")},
      {"control characters and non-ASCII", target(Target::Kind::Net, "a\n\x01/\xC3\xA9"), {},
       call("holdNets", "[\"a\\n\\u0001/\xC3\xA9\"]"), call("releaseNets", "[\"a\\n\\u0001/\xC3\xA9\"]")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    app.clear();
    Config c;
    c.home_net = r.home;
    c.bindings = {bind("b", "F13", r.target)};
    make(c);
    check_in();
    press("b");
    EXPECT_TRUE(held("b"));
    release_bind(*d, "b");
    EXPECT_FALSE(held("b"));
    std::vector<std::string> want;
    if (r.press) want.push_back(*r.press);
    want.push_back(r.release);
    EXPECT_EQ(app.scripts(), want);
  }
  // The log is not cleared between rows; the two lines come from the home target without a home
  // net and from the empty simtx.
  EXPECT_EQ(logs.matching("has no net assigned"),
            (std::vector<std::string>{"[hotkey] binding 'b' has no net assigned",
                                      "[hotkey] binding 'b' has no net assigned"}));
}

TEST_F(PressRelease, RepeatedPressesHoldOnceAndTapOnce) {
  Config c;
  c.discord_mute_key = "F13";
  c.bindings = {bind("b", "F1", target(Target::Kind::Net, "ch_1"))};
  make(c);
  for (int i = 0; i < 10; ++i) press("b");
  EXPECT_EQ(app.scripts(), std::vector<std::string>{call("holdNets", R"(["ch_1"])")});
  // In a KeyStroke the flag is true for key-up, so one tap is F13 (0x7C) down, then up. The nine
  // further presses find the bind held and add neither script nor tap.
  EXPECT_EQ(taps(), (std::vector<std::vector<KeyStroke>>{{{0x7C, false}, {0x7C, true}}}));
  release_bind(*d, "b");
  release_bind(*d, "b");  // not held any more: nothing
  EXPECT_EQ(app.scripts().size(), 2u);
  EXPECT_EQ(taps().size(), 2u);
}

TEST_F(PressRelease, TheMuteKeyIsTappedOnTheFirstPressAndTheLastRelease) {
  Config c;
  c.discord_mute_key = "Control+Shift+KeyM";
  c.bindings = {bind("a", "F1"), bind("b", "F2")};
  make(c);
  // Modifiers go down before the key and come up after it in reverse order, so the key is not
  // struck without them: 0x11 is Ctrl, 0x10 Shift, 0x4D M.
  const std::vector<KeyStroke> full = {{0x11, false}, {0x10, false}, {0x4D, false},
                                       {0x4D, true},  {0x10, true},  {0x11, true}};
  press("a");
  EXPECT_EQ(taps(), std::vector<std::vector<KeyStroke>>{full});
  press("b");
  release_bind(*d, "a");
  EXPECT_EQ(taps().size(), 1u) << "no edge while one bind stays held";
  {
    // The operator holds right Ctrl: the tap neither presses nor lets go of it.
    std::lock_guard<std::mutex> g(d->lock);
    // 163 is 0xA3, right Ctrl, while the tap would send the neutral 0x11; the side-specific code
    // has to be folded into that one to be recognised as already held.
    d->state.keys_down.insert(163);
  }
  release_bind(*d, "b");
  const std::vector<KeyStroke> without_ctrl = {{0x10, false}, {0x4D, false}, {0x4D, true}, {0x10, true}};
  EXPECT_EQ(taps(), (std::vector<std::vector<KeyStroke>>{full, without_ctrl}));
}

TEST_F(PressRelease, MuteKeyStrokesPressOnlyTheMissingModifiers) {
  // down holds side-specific codes: 160 is left Shift, 92 the right Windows key, 162 left Ctrl. A
  // chord modifier already down is left out on the way down and on the way up, since releasing it
  // would let go of a key the user still holds. With Alt+KeyK and Ctrl down, Ctrl isn't part of
  // the chord and gets no stroke.
  struct Row {
    const char* label;
    std::string key;
    std::vector<std::uint32_t> down;
    std::vector<KeyStroke> strokes;
  } rows[] = {
      {"plain key", "F13", {}, {{0x7C, false}, {0x7C, true}}},
      {"left shift held", "Shift+F13", {160}, {{0x7C, false}, {0x7C, true}}},
      {"win held on the right", "Super+Alt+KeyK", {92},
       {{0x12, false}, {0x4B, false}, {0x4B, true}, {0x12, true}}},
      {"unrelated modifier held", "Alt+KeyK", {162},
       {{0x12, false}, {0x4B, false}, {0x4B, true}, {0x12, true}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::unordered_set<std::uint32_t> down(r.down.begin(), r.down.end());
    // Dereferenced unchecked, so rows must use key names that parse.
    EXPECT_EQ(hk::mute_key_strokes(*key_name_to_vk(r.key), hk::held_modifiers(down)), r.strokes);
  }
}

TEST_F(PressRelease, AnUnsendableOrBlockedMuteKeyIsLoggedAtEachEdge) {
  Config c;
  c.discord_mute_key = "Nope";
  c.bindings = {bind("a", "F1")};
  make(c);
  press("a");
  release_bind(*d, "a");
  EXPECT_TRUE(taps().empty());
  EXPECT_EQ(logs.matching("[keysend]"), (std::vector<std::string>{
                                            "[keysend] discord mute key 'Nope' is not a key we can send",
                                            "[keysend] discord mute key 'Nope' is not a key we can send"}));

  c.discord_mute_key = "F13";
  swap_config(*d, c);
  // A tap of F13 is two strokes; with one accepted, the short count is reported as a block.
  input.accept_only(1);
  press("a");
  EXPECT_TRUE(logs.has("[keysend] SendInput was blocked -- another app may be running elevated"));
}

TEST_F(PressRelease, ABlankMuteKeyTapsNothing) {
  // A blank string counts as no mute key, unlike "Nope", which names something and is logged.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    Config c;
    c.discord_mute_key = key;
    c.bindings = {bind("a", "F1")};
    make(c);
    press("a");
    release_bind(*d, "a");
  }
  EXPECT_TRUE(taps().empty());
  EXPECT_TRUE(logs.matching("[keysend]").empty());
}

TEST_F(PressRelease, AHeldBindThatLeftTheConfigurationReleasesEverything) {
  Config c;
  c.discord_mute_key = "F13";
  c.bindings = {bind("gone", "F1"), bind("kept", "F2", target(Target::Kind::Net, "n"))};
  make(c);
  press("gone");
  press("kept");
  {
    // The entry is removed behind swap_config's back, since a swap would release everything itself
    // before the release under test could run.
    std::lock_guard<std::mutex> g(d->config_lock);
    d->config.bindings.erase(d->config.bindings.begin());
  }
  app.clear();
  release_bind(*d, "gone");
  // With the bind's target gone there is no net to name in a single release, so the page is told
  // to release everything, which also ends "kept".
  EXPECT_EQ(app.scripts(), std::vector<std::string>{kReleaseAll});
  EXPECT_EQ(held_count(), 0u);
  EXPECT_EQ(taps().size(), 2u) << "the map went empty: the mute key is tapped back";
  EXPECT_TRUE(logs.has("[hotkey] released a binding that no longer exists -- released everything instead"));
  release_bind(*d, "kept");
  EXPECT_EQ(app.scripts().size(), 1u) << "already released";
}

TEST_F(PressRelease, APressPreparedBeforeASwapIsDropped) {
  Config c;
  c.bindings = {bind("b", "F1", target(Target::Kind::Net, "old"))};
  make(c);
  // The key thread read the generation and matched "b" on F1; then a save
  // moved "b" to F2 before the press reached the lock.
  const std::uint64_t generation = d->generation.load();
  Config moved;
  moved.bindings = {bind("b", "F2", target(Target::Kind::Net, "old"))};
  swap_config(*d, moved);
  // "b" still exists after the swap, so its id gives no sign of a change; only the generation
  // does. The swap raised it from 0 to 1, and this press still carries 0.
  press_bind(*d, "b", HeldKind::Keyboard, generation);
  EXPECT_FALSE(held("b")) << "held with nothing left to release it: F1's key-up no longer names it";
  EXPECT_TRUE(app.scripts().empty());
  EXPECT_TRUE(logs.has("[hotkey] a press arrived while the bindings were being swapped; dropped rather than left "
                       "held. Press again."));
}

TEST_F(PressRelease, SelfTestDropsEveryPressCaptureOnlyControllerOnes) {
  Config c;
  c.bindings = {bind("k", "F1"), bind("j", "F2")};
  make(c);
  d->self_test = true;
  press("k");
  EXPECT_FALSE(held("k"));
  d->self_test = false;
  // While capturing, a controller press is dropped but a keyboard press goes through; the one
  // script at the end comes from "k".
  d->capture = true;
  press("j", HeldKind::Controller);
  EXPECT_FALSE(held("j"));
  press("k");
  EXPECT_TRUE(held("k"));
  EXPECT_EQ(app.scripts(), std::vector<std::string>{call("startCommon", "")});
}

// The side windows an action drives, as a log of what was asked.
struct RecordedWindows : SideWindows {
  std::vector<std::string> asked;
  bool overlay_interactive() override { return false; }
  Status set_overlay_mode(bool) override {
    asked.push_back("mode");
    return Status::success();
  }
  Result<bool> toggle(Action a) override {
    asked.push_back(std::string(action_name(a)));
    return true;
  }
};

TEST_F(PressRelease, OnceDetachedFromTheShellNothingReachesItOrTheSideWindows) {
  Config c;
  c.bindings = {bind("k", "F1")};
  make(c);
  RecordedWindows windows;
  use_side_windows(*d, windows);
  d->capture = true;
  run_action(*d, Action::RosterVisible);
  ASSERT_EQ(windows.asked, std::vector<std::string>{"roster_visible"});

  detach_from_shell(*d);
  EXPECT_FALSE(d->capture) << "the capture ends with the windows";
  // From here the routes to the shell are tried in turn: a press, release-all, a script, an event
  // to one window, an event to all and an action. The recorders must stay as they were.
  press("k");
  EXPECT_TRUE(held("k")) << "the hold itself is still tracked";
  release_all_binds(*d);
  hk::eval_in_main(d->app, call("cycleNet", "1"));
  d->app.emit_to("settings", "quorix://ptt-test-hit", nlohmann::json::object());
  d->app.emit_all("quorix://overlay-visible", false);
  run_action(*d, Action::RosterVisible);
  EXPECT_TRUE(app.scripts().empty());
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_EQ(windows.asked, std::vector<std::string>{"roster_visible"});
  EXPECT_TRUE(logs.has("[hotkey] the side windows are not there (QUORIX is closing)"));
}

// Time moves only on the fake's steady clock (InputPlatform::steady_millis, the
// core's one clock), so a core that measured the check-in's age or the throttle
// on any other clock, the wall clock included, misses these boundaries.
TEST_F(PressRelease, LivenessWarningsAtTheirBoundaries) {
  Config c;
  c.bindings = {bind("b", "F1")};
  make(c);
  const std::string never =
      "[hotkey] key down dispatched but the comms page has never checked in -- the comms UI is not loaded, so "
      "nothing will transmit";
  auto stale = [](int ms) {
    return "[hotkey] key down dispatched but the comms page has not checked in for " + std::to_string(ms) +
           "ms -- the webview is probably suspended while occluded. Transmission may not have started.";
  };
  const std::string nobody =
      "[hotkey] key down dispatched but nobody is signed in on the comms page -- nothing will transmit";
  // The release makes the next call a new press; a press of a bind already held would start
  // nothing.
  auto tap = [&] {
    press("b");
    release_bind(*d, "b");
  };
  tap();
  tap();
  EXPECT_EQ(logs.matching("never checked in"), std::vector<std::string>{never}) << "once per run";

  check_in(true);
  // The limit itself is still allowed: an age of 3000 ms passes and 3001 warns.
  input.clock.advance(3000);
  tap();
  EXPECT_TRUE(logs.matching("has not checked in").empty()) << "3000 ms is not silence yet";
  input.clock.advance(1);
  tap();
  EXPECT_EQ(logs.matching("has not checked in"), std::vector<std::string>{stale(3001)});

  check_in(false);
  tap();
  // The steady clock reads less than 30000 here (as soon after boot): still at once.
  ASSERT_LT(input.clock.steady(), 30000u);
  // A throttle that started from a last-logged time of 0 would swallow this first line, because
  // the clock still reads under 30000.
  EXPECT_EQ(logs.matching("nobody is signed in"), std::vector<std::string>{nobody}) << "the first comes at once";
  input.clock.advance(30000);
  // The page checks in again after each jump in time, otherwise the jump itself would count as
  // silence from the page.
  check_in(false);
  tap();  // 30000 after the line
  EXPECT_EQ(logs.matching("nobody is signed in").size(), 1u);
  // Exactly 30000 ms after the line is still throttled; 30001 lets the second one through.
  input.clock.advance(1);
  check_in(false);
  tap();
  EXPECT_EQ(logs.matching("nobody is signed in").size(), 2u);
  EXPECT_EQ(logs.matching("never checked in").size(), 1u);
}

TEST_F(PressRelease, ReleaseAllWithNothingHeldStillTellsThePage) {
  Config c;
  c.discord_mute_key = "F13";
  make(c);
  // No held bind means no edge, so the mute key is left alone although the page is told.
  release_all_binds(*d);
  EXPECT_EQ(app.scripts(), std::vector<std::string>{kReleaseAll});
  EXPECT_TRUE(taps().empty());
}

TEST_F(PressRelease, TypingReleasesHeldKeyboardBindsInIdOrder) {
  Config c;
  c.bindings = {bind("b", "F1", target(Target::Kind::Net, "nb")), bind("a", "F2", target(Target::Kind::Net, "na")),
                bind("m", "Mouse4", target(Target::Kind::Net, "nm"))};
  make(c);
  // Pressed in the order b, a, so the releases of "na" before "nb" show sorting by id and not
  // press order. The mouse hold survives, as typing ends only keyboard holds.
  press("b");
  press("a");
  press("m", HeldKind::Mouse);
  app.clear();
  set_typing(*d, true);
  EXPECT_EQ(app.scripts(), (std::vector<std::string>{call("releaseNets", R"(["na"])"), call("releaseNets", R"(["nb"])")}));
  EXPECT_TRUE(held("m"));
  EXPECT_TRUE(d->typing);
  app.clear();
  set_typing(*d, false);
  EXPECT_FALSE(d->typing);
  EXPECT_TRUE(app.scripts().empty());
}

TEST_F(PressRelease, SwapReleasesWithTheOldMuteKeyAndKeepsTheRest) {
  Config c;
  c.discord_mute_key = "F13";
  c.bindings = {bind("b", "F1")};
  make(c);
  swap_config(*d, c);
  EXPECT_TRUE(app.scripts().empty()) << "nothing held: nothing to tell the page";
  EXPECT_EQ(d->generation, 1u);

  press("b");
  // Written directly: set_typing(true) would release "b" and leave the swap nothing to release.
  d->typing = true;
  d->capture = true;
  webview_ping(*d, true);
  Config next = c;
  next.discord_mute_key = "F14";
  swap_config(*d, next);
  EXPECT_EQ(app.scripts(), (std::vector<std::string>{call("startCommon", ""), kReleaseAll}));
  // Both taps are F13 (0x7C), although the swap brings in F14: the mute was switched with the old
  // key, and tapping the new one would not switch it back.
  EXPECT_EQ(taps(), (std::vector<std::vector<KeyStroke>>{{{0x7C, false}, {0x7C, true}},
                                                          {{0x7C, false}, {0x7C, true}}}));
  EXPECT_EQ(d->generation, 2u);
  EXPECT_TRUE(d->typing && d->capture && d->signed_in);
  EXPECT_EQ(config_snapshot(*d).discord_mute_key, "F14");
}

TEST_F(PressRelease, SwapResolvesControllerEntriesAgainstWhatIsConnected) {
  make(Config{});
  {
    std::lock_guard<std::mutex> g(d->controllers_lock);
    d->controllers = {{"hid:VID_1:PID_2:A", "Pad"}};
  }
  Config c;
  // "j" finds the connected device although its saved id differs in case, and takes over the
  // connected spelling, which presses compare exactly. "k" names a device that isn't connected and
  // stays unresolved.
  c.bindings = {Binding{"j", "JoyButton1", Target{}, BindDevice{"HID:vid_1:pid_2:a", "Pad"}},
                Binding{"k", "JoyButton2", Target{}, BindDevice{"hid:VID_9:PID_9:Z", "Other"}}};
  swap_config(*d, c);
  std::lock_guard<std::mutex> g(d->tables_lock);
  ASSERT_EQ(d->tables.controller_binds.size(), 2u);
  EXPECT_EQ(d->tables.controller_binds[0].resolved_device, "hid:VID_1:PID_2:A");
  EXPECT_FALSE(d->tables.controller_binds[1].resolved_device);
  // Called with tables_lock held, so connected_controllers must not take that lock.
  EXPECT_EQ(connected_controllers(*d).size(), 1u) << "the list itself is left alone";
}

TEST_F(PressRelease, TheMuteKeyIsSentOnlyWhenItNamesSomething) {
  Config c;
  c.discord_mute_key = " F13";
  make(c);
  // Blanks matter only for deciding whether a key is set; the text itself comes back unchanged,
  // leading blank included.
  EXPECT_EQ(sendable_mute_key(*d), " F13");
  for (auto blank : {std::optional<std::string>(), std::optional<std::string>(""),
                     std::optional<std::string>("  ")}) {
    Config b;
    b.discord_mute_key = blank;
    make(b);
    EXPECT_FALSE(sendable_mute_key(*d)) << (blank ? "\"" + *blank + "\"" : "absent");
  }
}

// What typing releases (one kind) and what the reconcile checks (keyboard and
// side buttons, never controllers), each sorted by id.
TEST_F(PressRelease, HeldBindListsPickTheirKindsInIdOrder) {
  HeldState s;
  // The ids are entered out of order so that the sorting shows.
  s.held = {{"z", HeldKind::Keyboard}, {"c", HeldKind::Controller}, {"b", HeldKind::Mouse}, {"a", HeldKind::Keyboard}};
  EXPECT_EQ(held_binds_of_kind(s, HeldKind::Controller), std::vector<std::string>{"c"});
  EXPECT_EQ(held_binds_of_kind(s, HeldKind::Keyboard), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(held_key_and_mouse_binds(s), (std::vector<std::pair<std::string, HeldKind>>{
                                             {"a", HeldKind::Keyboard}, {"b", HeldKind::Mouse}, {"z", HeldKind::Keyboard}}));
  s.held = {{"c", HeldKind::Controller}};
  EXPECT_TRUE(held_key_and_mouse_binds(s).empty()) << "a controller hold alone leaves the reconcile parked";
}

TEST_F(PressRelease, JoystickDevicesListTheConnectedControllersInListOrder) {
  make(Config{});
  EXPECT_EQ(joystick_devices(*d), nlohmann::json::array());
  {
    std::lock_guard<std::mutex> g(d->controllers_lock);
    // Out of id order, and one with an empty name: the list is neither sorted nor filtered on its
    // way out.
    d->controllers = {{"hid:B", "Second"}, {"hid:A", ""}};
  }
  EXPECT_EQ(joystick_devices(*d).dump(), R"([{"id":"hid:B","name":"Second"},{"id":"hid:A","name":""}])");
}

}  // namespace
}  // namespace quorix
