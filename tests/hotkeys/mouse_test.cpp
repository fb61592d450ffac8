/*
 * Follows the side-button hook through its life and then the dispatch of its events. A
 * configuration swap or the self-test installs the hook when something needs it, but removal is
 * left to a tick, which first checks that no side button is still down. The lifecycle tests
 * therefore wait for the install, change the need, and force a tick before looking. The
 * MouseDispatch tests call the handler directly on the test thread.
 */
#include "hotkeys/fixture.h"

namespace quorix {
namespace {

using namespace quorix::testing;
using hk::handle_mouse_event;

// Live key state is addressed by virtual key, where the button that events call 5 has code 6.
constexpr std::uint32_t XBUTTON2 = 6;
const std::string kInstalled = "[hotkey] mouse hook installed -- a Mouse4/Mouse5 bind or the key self-test needs it";
const std::string kRemoved = "[hotkey] mouse hook removed -- no Mouse4/Mouse5 bind and no key self-test";

bool running(Dispatcher& d) {
  // The flag has its own mutex, separate from the dispatcher's main lock.
  std::lock_guard<std::mutex> g(d.mouse_hook.lock);
  return d.mouse_hook.running;
}

TEST(MouseHookNeed, SideButtonBindsOrTheSelfTest) {
  // A side button with a modifier does not ask for the hook, in line with the lookup, which passes
  // over such entries.
  struct Row {
    const char* label;
    Config config;
    bool self_test;
    bool needed;
  } rows[] = {
      {"nothing", {}, false, false},
      {"self-test", {}, true, true},
      {"keyboard only", Config{.bindings = {bind("k", "F1")}}, false, false},
      {"lower case with blanks", Config{.bindings = {bind("m", " mouse5 ")}}, false, true},
      {"with a modifier", Config{.bindings = {bind("m", "Ctrl+Mouse4")}}, false, false},
      {"an action", Config{.actions = {action("a", "Mouse4", Action::NetNext)}}, false, true},
  };
  for (const Row& r : rows) EXPECT_EQ(needs_mouse_hook(r.config, r.self_test), r.needed) << r.label;
}

// The capture threads hold the dispatcher; the rig outlives them on the heap.
class MouseHook : public ::testing::Test {
 protected:
  // A retired hook's thread lets go of the dispatcher, and the rig goes too.
  void TearDown() override {
    // While the hook is running its thread still uses the dispatcher, so the rig is left on the
    // heap rather than destroyed under it.
    if (!running(d)) delete_rig_once_unheld(rig);
  }
  // Declared before d, whose initialiser dereferences it; members are initialised in declaration
  // order.
  Rig* rig = new Rig();
  Dispatcher& d = *rig->d;
};

TEST_F(MouseHook, InstallsForASideButtonBindAndRetiresWhenItGoes) {
  ensure_mouse_hook(d);
  EXPECT_FALSE(running(d)) << "nothing needs it at start";
  EXPECT_EQ(rig->input.mouse_installs(), 0);

  swap_config(d, Config{.bindings = {bind("m", "Mouse4")}});
  ASSERT_TRUE(rig->input.wait_mouse_live(1));
  ASSERT_TRUE(rig->input.tick());
  EXPECT_EQ(rig->input.mouse_live(), 1) << "wanted: a tick keeps it";

  // The swap only ends the need. The hook stays in place until the next tick notices, and the
  // removal happens on another thread, hence the waits.
  swap_config(d, Config{});
  ASSERT_TRUE(rig->input.tick());
  EXPECT_TRUE(rig->input.wait_mouse_live(0));
  EXPECT_TRUE(rig->input.wait_until([&] { return rig->logs.has(kRemoved); }));
  EXPECT_FALSE(running(d));
  EXPECT_EQ(rig->logs.matching("mouse hook"), (std::vector<std::string>{kInstalled, kRemoved}));
}

TEST_F(MouseHook, StaysWhileASideButtonIsStillDown) {
  auto [tx, rx] = make_channel<MouseButtonEvent>();
  d.mouse_sender.put(tx);
  swap_config(d, Config{.bindings = {bind("m", "Mouse5")}});
  ASSERT_TRUE(rig->input.wait_mouse_live(1));
  // The live state is set before the event so that the tick doesn't take the button for released.
  rig->input.set_key(XBUTTON2, true);
  ASSERT_TRUE(rig->input.button(5, true));
  EXPECT_EQ(rx.recv(), (MouseButtonEvent{true, 5}));
  swap_config(d, Config{});
  // Removing the hook now would lose the button's release, so the tick keeps it although nothing
  // asks for it any more.
  ASSERT_TRUE(rig->input.tick());
  EXPECT_EQ(rig->input.mouse_live(), 1) << "Mouse5 is held: draining";
  // Released without the capture seeing it: the tick finds it up from the live state.
  rig->input.set_key(XBUTTON2, false);
  ASSERT_TRUE(rig->input.tick());
  EXPECT_TRUE(rig->input.wait_mouse_live(0));
  EXPECT_FALSE(d.mouse5_down);
}

TEST_F(MouseHook, WantedAgainBeforeATickKeepsTheSameHook) {
  swap_config(d, Config{.bindings = {bind("m", "Mouse4")}});
  ASSERT_TRUE(rig->input.wait_mouse_live(1));
  // The need goes and comes back with no tick between, so the next tick finds the hook wanted and
  // the install count stays at 1.
  swap_config(d, Config{});
  swap_config(d, Config{.bindings = {bind("m", "Mouse4")}});
  ASSERT_TRUE(rig->input.tick());
  EXPECT_EQ(rig->input.mouse_installs(), 1);
  EXPECT_EQ(rig->input.mouse_live(), 1);
}

TEST_F(MouseHook, TheSelfTestInstallsItAndStoppingLetsItRetire) {
  set_self_test(d, true);
  ASSERT_TRUE(rig->input.wait_mouse_live(1));
  set_self_test(d, false);
  ASSERT_TRUE(rig->input.tick());
  EXPECT_TRUE(rig->input.wait_mouse_live(0));
}

TEST_F(MouseHook, AFailedInstallIsLoggedAndTheNextWantRetries) {
  rig->input.fail_next_mouse_install("BadAccess");
  swap_config(d, Config{.bindings = {bind("m", "Mouse4")}});
  ASSERT_TRUE(rig->input.wait_until([&] {
    return rig->logs.has("[quorix] could not install mouse hook (BadAccess); Mouse4/Mouse5 PTT will not work");
  }));
  EXPECT_FALSE(running(d));
  EXPECT_FALSE(rig->logs.has(kInstalled));
  // The same configuration again: a swap reconsiders the hook even when nothing changed, and
  // running is false after the failure, so it tries once more. The count of 2 includes the failed
  // attempt.
  swap_config(d, Config{.bindings = {bind("m", "Mouse4")}});
  EXPECT_TRUE(rig->input.wait_mouse_live(1));
  EXPECT_EQ(rig->input.mouse_installs(), 2);
}

TEST_F(MouseHook, EventsFlowToTheDispatchThread) {
  swap_config(d, Config{.bindings = {bind("m", "Mouse4", net("nm"))}});
  auto [tx, rx] = make_channel<MouseButtonEvent>();
  d.mouse_sender.put(tx);
  // The dispatcher keeps the last sender, so clearing it at the end closes the channel and stops
  // the dispatch thread.
  tx = Sender<MouseButtonEvent>();
  start_mouse_dispatch(std::move(rx), rig->d);
  ASSERT_TRUE(rig->input.wait_mouse_live(1));
  ASSERT_TRUE(rig->input.button(4, true));
  ASSERT_TRUE(rig->app.wait_for_script(page("holdNets", R"(["nm"])")));
  ASSERT_TRUE(rig->input.button(4, false));
  ASSERT_TRUE(rig->app.wait_for_script(page("releaseNets", R"(["nm"])")));
  d.mouse_sender.clear();
  EXPECT_TRUE(rig->input.wait_until(
      [&] { return rig->logs.has("[hotkey] mouse dispatch thread has stopped; Mouse4/Mouse5 PTT is dead"); }));
}

TEST(MouseDispatch, TheFirstBindingOnAButtonWinsOverActions) {
  Rig rig(Config{.bindings = {bind("first", "Mouse4", net("n1")), bind("second", "mouse4", net("n2")),
                              bind("five", "Mouse5", net("n5"))},
                 .actions = {action("a5", "Mouse5", Action::NetNext), action("a4", "Mouse4", Action::NetPrev)}});
  rig.d->typing = true;  // side buttons work while typing
  // Button 4 has three candidates and only "first" acts: there is no hold for n2 and no net
  // cycling from "a4". On button 5 the bind likewise silences "a5".
  handle_mouse_event(*rig.d, {true, 4});
  handle_mouse_event(*rig.d, {true, 4});  // a second press of a held bind is ignored
  handle_mouse_event(*rig.d, {false, 4});
  handle_mouse_event(*rig.d, {true, 5});
  EXPECT_EQ(rig.app.scripts(), (std::vector<std::string>{page("holdNets", R"(["n1"])"),
                                                         page("releaseNets", R"(["n1"])"),
                                                         page("holdNets", R"(["n5"])")}));
}

TEST(MouseDispatch, AnActionRunsOnPressOnly) {
  Rig rig(Config{.actions = {action("a", "MOUSE5", Action::NetNext)}});
  handle_mouse_event(*rig.d, {true, 5});
  handle_mouse_event(*rig.d, {false, 5});
  EXPECT_EQ(rig.app.scripts(), std::vector<std::string>{page("cycleNet", "1")});
}

TEST(MouseDispatch, SelfTestReportsTheSavedAcceleratorText) {
  Rig rig(Config{.bindings = {bind("b", " mouse4 ")}, .actions = {action("a", "Mouse5", Action::RosterVisible)}});
  rig.d->self_test = true;
  handle_mouse_event(*rig.d, {true, 4});
  handle_mouse_event(*rig.d, {false, 4});
  handle_mouse_event(*rig.d, {true, 5});
  // A rig with nothing bound: an unmatched button is reported when pressed and not when released,
  // while the bound one above reports both edges.
  Rig empty;
  empty.d->self_test = true;
  handle_mouse_event(*empty.d, {true, 4});
  handle_mouse_event(*empty.d, {false, 4});
  auto dumps = [](const std::vector<nlohmann::json>& v) {
    std::vector<std::string> out;
    for (auto& j : v) out.push_back(j.dump());
    return out;
  };
  // The accelerator is echoed with its blanks, although matching trims them.
  EXPECT_EQ(dumps(rig.emitted("quorix://ptt-test-hit")),
            (std::vector<std::string>{R"({"accelerator":" mouse4 ","down":true,"matched":true})",
                                      R"({"accelerator":" mouse4 ","down":false,"matched":true})",
                                      R"({"accelerator":"Mouse5","action":"roster_visible","down":true,"matched":true})"}));
  EXPECT_EQ(dumps(empty.emitted("quorix://ptt-test-hit")),
            std::vector<std::string>{R"({"down":true,"matched":false})"});
  EXPECT_TRUE(rig.app.scripts().empty());
}

}  // namespace
}  // namespace quorix
