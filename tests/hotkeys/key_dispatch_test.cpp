/*
 * Feeds key events to the keyboard side of the hotkey core and reads the outcome from the rig's
 * recorders: page scripts, log lines and emitted events. The fixture tests run on the test thread,
 * so results can be compared as soon as a call returns. The hook tests look one step earlier, at
 * what capture puts on the channel. The thread tests join capture, channel and dispatch, where
 * results have to be waited for and where dropping the last sender is what ends the receiver.
 */
#include <thread>

#include "hotkeys/fixture.h"

namespace quorix {
namespace {

using namespace quorix::testing;
using hk::handle_key_event;

// Log lines print these codes in decimal, so F1 (0x70) appears as vk=112. 0xA2 is the left Ctrl
// key itself, not the side-neutral Ctrl code 0x11.
constexpr std::uint32_t F1 = 0x70, F2 = 0x71, F13 = 0x7C, CTRL = 0xA2;

class KeyDispatch : public ::testing::Test {
 protected:
  void make(Config c) { rig = std::make_unique<Rig>(std::move(c)); }
  // mods states the modifiers held at this event, one letter each (c for Ctrl, s for Shift), and
  // is independent of earlier calls: sending CTRL down does not add Ctrl to the next event. make()
  // must have run, as rig is null before it.
  void key(std::uint32_t vk, bool down, std::string_view mods = "") {
    handle_key_event(*rig->d, key_event(vk, down, mods));
  }
  std::unique_ptr<Rig> rig;
};

TEST_F(KeyDispatch, AutoRepeatsReachNothing) {
  make(Config{.bindings = {bind("b", "F1", net("n1"))}});
  key(F1, true);
  key(F1, true);
  key(F1, true);
  EXPECT_EQ(rig->app.scripts(), std::vector<std::string>{page("holdNets", R"(["n1"])")});
  EXPECT_EQ(rig->logs.matching("matched vk=").size(), 1u);
  key(F1, false);
  key(F1, true);  // a new physical press
  EXPECT_EQ(rig->app.scripts().size(), 3u);
}

TEST_F(KeyDispatch, TypingGatesKeyDownsButNotKeyUps) {
  make(Config{.bindings = {bind("b", "F1", net("n1"))}});
  key(F1, true);
  set_typing(*rig->d, true);  // releases "b"
  EXPECT_FALSE(rig->held("b"));
  key(F2, true);
  // Key-ups are still recorded while typing, so the next F1 down is a new press and the typing
  // flag alone stops it.
  key(F1, false);
  key(F1, true);
  EXPECT_FALSE(rig->held("b")) << "no key-down matches while typing";
  set_typing(*rig->d, false);
  key(F1, true);  // still down since before: an auto-repeat
  EXPECT_FALSE(rig->held("b"));
  key(F1, false);
  key(F1, true);
  EXPECT_TRUE(rig->held("b"));
  set_typing(*rig->d, true);
  rig->press("b");  // a press that raced the typing flag...
  key(F1, false);   // ...is still ended by its key-up while typing
  EXPECT_FALSE(rig->held("b"));
}

TEST_F(KeyDispatch, TheMuteKeysOwnKeyIsIgnoredWithAnyModifiers) {
  make(Config{.discord_mute_key = "Control+F13",
              .bindings = {bind("b", "F13")},
              .actions = {action("a", "Shift+F13", Action::NetNext)}});
  key(F13, true, "cs");
  key(F13, false);
  // With the self-test on, a key that got through would show up as an emitted report instead of a
  // script, so both outputs are checked.
  rig->d->self_test = true;
  key(F13, true);
  EXPECT_TRUE(rig->app.scripts().empty());
  EXPECT_TRUE(rig->app.emitted().empty());
  std::lock_guard<std::mutex> g(rig->d->lock);
  EXPECT_TRUE(rig->d->state.keys_down.contains(F13)) << "the key is still tracked as down";
}

TEST_F(KeyDispatch, AKeyUpReleasesEveryBindOnItsKeyWhateverTheModifiers) {
  make(Config{.bindings = {bind("plain", "F1", net("p")), bind("ctrl", "Control+F1", net("c"))}});
  key(CTRL, true, "c");
  key(F1, true, "c");
  EXPECT_EQ(rig->held_ids(), std::vector<std::string>{"ctrl"});
  key(CTRL, false);
  // This key-up carries no modifiers. Looked up like a press it would name "plain" and leave
  // "ctrl" held, so a release goes by the key alone and ends what is actually held on it.
  key(F1, false);  // Ctrl already let go
  EXPECT_TRUE(rig->held_ids().empty());
  EXPECT_EQ(rig->logs.matching("released vk="), std::vector<std::string>{"[hotkey] bind ctrl released vk=112"});
  EXPECT_EQ(rig->app.scripts(), (std::vector<std::string>{page("holdNets", R"(["c"])"), page("releaseNets", R"(["c"])")}));
}

TEST_F(KeyDispatch, BindsArePressedBeforeActionsRun) {
  make(Config{.bindings = {bind("b", "F1", net("n1"))},
              .actions = {action("next", "Control+F1", Action::NetNext), action("prev", "F1", Action::NetPrev)}});
  // Binds and actions are ranked separately: "b" on plain F1 still fires although an action is
  // more specific, while among the actions Control+F1 beats F1, so "prev" stays silent.
  key(F1, true, "c");
  EXPECT_EQ(rig->app.scripts(), (std::vector<std::string>{page("holdNets", R"(["n1"])"), page("cycleNet", "1")}));
  EXPECT_EQ(rig->logs.matching("matched vk="),
            (std::vector<std::string>{"[hotkey] bind b (F1) matched vk=112 down=true typing=false",
                                      "[hotkey] action NetNext (Control+F1) matched vk=112"}));
}

TEST_F(KeyDispatch, SelfTestReportsInsteadOfPressing) {
  make(Config{.bindings = {bind("plain", "F1"), bind("ctrl", "Control+F1")},
              .actions = {action("a", "Shift+F2", Action::RosterVisible)}});
  rig->d->self_test = true;
  rig->d->typing = true;  // reports go on while typing
  // The rows run in order against one dispatcher, and an outcome depends on keys left down by
  // earlier rows. Ctrl+F1 is reported as "F1", the first bind listed on that key, although a real
  // press would choose "ctrl". Key-ups carry no modifiers and still report the same accelerator.
  // An unbound key is reported when it goes down, with matched false, and not when it comes up.
  struct Step {
    std::uint32_t vk;
    bool down;
    const char* mods;
    std::optional<nlohmann::json> report;
  } steps[] = {
      {F1, true, "c", nlohmann::json{{"accelerator", "F1"}, {"down", true}, {"matched", true}}},
      {F1, true, "c", std::nullopt},  // auto-repeat: one report per physical press
      {F1, false, "", nlohmann::json{{"accelerator", "F1"}, {"down", false}, {"matched", true}}},
      {F2, true, "s",
       nlohmann::json{{"accelerator", "Shift+F2"}, {"action", "roster_visible"}, {"down", true}, {"matched", true}}},
      {F2, false, "",
       nlohmann::json{{"accelerator", "Shift+F2"}, {"action", "roster_visible"}, {"down", false}, {"matched", true}}},
      {CTRL, true, "c", nlohmann::json{{"down", true}, {"matched", false}}},
      {CTRL, false, "", std::nullopt},
  };
  for (const Step& s : steps) {
    rig->app.clear();
    key(s.vk, s.down, s.mods);
    const auto reports = rig->emitted("quorix://ptt-test-hit");
    if (s.report) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].dump(), s.report->dump());
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
  EXPECT_TRUE(rig->held_ids().empty());
  EXPECT_TRUE(rig->app.scripts().empty()) << "nothing reaches the comms page";
}

TEST_F(KeyDispatch, ALookupBeforeASwapThatMovesTheKeyIsDropped) {
  make(Config{.bindings = {bind("b", "F1", net("n"))}});
  // The key thread matched F1 to "b"; a save then moves "b" to F2 before the
  // press. Pressing would hold "b" with F1's key-up no longer naming it.
  const KeyEvent down = key_event(F1, true);
  // Handling is split into lookup and press; calling the halves apart places the swap exactly
  // between them, without a second thread or any timing.
  const hk::KeyMatch match = hk::match_key_event(*rig->d, down);
  ASSERT_EQ(match.binds.size(), 1u);
  swap_config(*rig->d, Config{.bindings = {bind("b", "F2", net("n"))}});
  hk::apply_key_match(*rig->d, down, match);
  EXPECT_FALSE(rig->held("b"));
  EXPECT_TRUE(rig->logs.has("[hotkey] a press arrived while the bindings were being swapped; dropped rather than left "
                            "held. Press again."));
}

TEST(KeyboardHook, ForwardsOthersKeysWithHeldModifiersOnly) {
  Rig rig;
  auto [tx, rx] = make_channel<KeyEvent>();
  rig.d->key_sender.put(tx);
  // The forwarded event takes its modifiers from the live key state: Ctrl (0x11) is set, and the
  // right Windows key (0x5C) alone is enough to count as Win.
  rig.input.set_key(0x11, true);
  rig.input.set_key(0x5C, true);  // right Windows key only
  keyboard_hook_event(*rig.d, {F13, true, true});  // our own tap
  EXPECT_TRUE(rig.logs.matching("[hook]").empty());
  keyboard_hook_event(*rig.d, {F13, true, false});
  keyboard_hook_event(*rig.d, {F13, false, false});
  EXPECT_EQ(rig.logs.matching("[hook]"), std::vector<std::string>{"[hook] keyboard input observed -- hook is live"});
  // Both senders, the local one and the stored one, must go before the last recv(), which would
  // otherwise wait for another event instead of returning empty.
  tx = Sender<KeyEvent>();
  rig.d->key_sender.clear();
  EXPECT_EQ(rx.recv(), (KeyEvent{F13, true, true, false, false, true}));
  EXPECT_EQ(rx.recv(), (KeyEvent{F13, false, true, false, false, true}));
  EXPECT_FALSE(rx.recv()) << "our tap was never sent";
}

TEST(KeyboardHook, AFailedInstallIsLoggedAndEndsTheThread) {
  Rig rig;
  rig.input.fail_keyboard_install("no X display");
  // Run on the test thread, so the call has to return once the install fails. The log must hold
  // this one line: neither the installed nor the exited message is written on this path.
  run_keyboard_hook(rig.d);
  EXPECT_EQ(rig.logs.lines(), std::vector<std::string>{
                                  "[quorix] could not install keyboard hook (no X display); keyboard PTT will not work"});
}

TEST(KeyDispatchThread, KeysFlowFromCaptureToPageAndTheThreadStopsCleanly) {
  auto rig = std::make_shared<Rig>(Config{.bindings = {bind("b", "F1", net("n1"))}});
  auto [tx, rx] = make_channel<KeyEvent>();
  rig->d->key_sender.put(tx);
  // Leaves the dispatcher holding the sole sender, so clearing it further down closes the channel
  // and stops the dispatch thread.
  tx = Sender<KeyEvent>();
  start_keyboard_hook(rig->d);
  start_key_dispatch(std::move(rx), rig->d);
  ASSERT_TRUE(rig->input.key(F1, true));
  ASSERT_TRUE(rig->app.wait_for_script(page("holdNets", R"(["n1"])")));
  ASSERT_TRUE(rig->input.key(F1, false));
  ASSERT_TRUE(rig->app.wait_for_script(page("releaseNets", R"(["n1"])")));
  ASSERT_TRUE(rig->input.end_keyboard());
  rig->d->key_sender.clear();  // the last sender: the channel closes
  const std::string stop =
      "[hotkey] key dispatch thread has stopped; keyboard PTT is dead (channel closed, or it panicked -- a [panic] "
      "line above says which)";
  const std::string exited = "[hook] keyboard hook thread exited -- keyboard PTT is now off";
  ASSERT_TRUE(rig->input.wait_until([&] { return rig->logs.has(stop) && rig->logs.has(exited); }));
  // The two threads end independently; each one's own lines keep their order.
  std::vector<std::string> dispatch_lines;
  for (auto& l : rig->logs.lines())
    if (!l.starts_with("[hook]") && !l.starts_with("[boot]")) dispatch_lines.push_back(l);
  EXPECT_EQ(rig->logs.lines().front(), "[boot] keyboard hook installed");
  EXPECT_EQ(dispatch_lines.front(), "[hotkey] dispatcher received its first key event");
  EXPECT_EQ(dispatch_lines.back(), stop);
  EXPECT_EQ(rig->logs.matching("first key event").size(), 1u);
}

// A shell whose script evaluation throws: a fault inside the dispatch path.
class ThrowingApp : public ShellRecorder {
 public:
  void eval(std::string_view, std::string) override { throw std::runtime_error("shell went away"); }
};

TEST(KeyDispatchThread, AFaultEndsOnlyThatThreadPanicLineFirst) {
  auto logs = std::make_shared<LogCapture>();
  auto app = std::make_shared<ThrowingApp>();
  auto input = std::make_shared<FakeInput>();
  auto d = make_dispatcher(*app, *input, Config{.bindings = {bind("b", "F1")}});
  auto [tx, rx] = make_channel<KeyEvent>();
  start_key_dispatch(std::move(rx), d);
  tx.send(key_event(F1, true));
  const std::string stop =
      "[hotkey] key dispatch thread has stopped; keyboard PTT is dead (channel closed, or it panicked -- a [panic] "
      "line above says which)";
  // Polls for at most 500 x 10 ms = 5 s. The local tx stays alive throughout, so the thread can
  // have stopped only through the exception and not through a closed channel.
  for (int i = 0; i < 500 && !logs->has(stop); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto lines = logs->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[panic] on thread 'quorix-key-dispatch': shell went away");
  EXPECT_EQ(lines.back(), stop);
  EXPECT_FALSE(tx.send(key_event(F1, false))) << "the receiving end was dropped";
  // The process goes on, and so does the dispatcher: the lock was let go.
  std::lock_guard<std::mutex> g(d->lock);
}

}  // namespace
}  // namespace quorix
