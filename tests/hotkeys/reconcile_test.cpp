/*
 * The tests poll by hand against a Rig whose input is scripted, so what the bind state believes
 * and what the keys really do can be made to disagree. A poll must first see a held bind's key
 * down; a later poll that finds it up releases the bind and logs the loss. The result says whether
 * to poll again soon (Sleep) or to wait for a press (Park). The last two tests check the waiting
 * itself: the Parker's single permit, then the running thread, where each step waits for proof
 * that a poll has happened.
 */
#include <thread>

#include "hotkeys/fixture.h"

namespace quorix {
namespace {

using namespace quorix::testing;
using hk::reconcile_poll;
using hk::ReconcileNext;

// Windows virtual-key codes, the form set_key() takes. A bind on Mouse5 is read through code 6.
constexpr std::uint32_t F1 = 0x70, F2 = 0x71, XBUTTON2 = 6;

// Comes after the lines of the single binds and once for the poll: three binds lost together below
// give three lost() lines and one of these.
const std::string kHookLine =
    "[hotkey] a key-up the input hook should have delivered was missing -- the hook may be stalled or removed "
    "(antivirus, LowLevelHooksTimeout), or the key was let go on another desktop";
std::string lost(const std::string& id) {
  return "[hotkey] release of bind " + id + " never arrived (its key is up) -- released it (fail toward silence)";
}

TEST(Reconcile, ABindSeenDownThenUpIsReleasedWithinTwoPolls) {
  Rig rig(Config{.discord_mute_key = "F13", .bindings = {bind("k", "F1", net("nk"))}});
  // The event makes the bind held but does not touch the key state that a poll reads, so set_key()
  // has to follow.
  hk::handle_key_event(*rig.d, key_event(F1, true));
  rig.input.set_key(F1, true);
  EXPECT_EQ(reconcile_poll(*rig.d), ReconcileNext::Sleep);  // seen down
  EXPECT_TRUE(rig.held("k"));
  rig.input.set_key(F1, false);  // its key-up never reaches the key thread
  // Park, because "k" was the only bind held and nothing is left to watch.
  EXPECT_EQ(reconcile_poll(*rig.d), ReconcileNext::Park);
  EXPECT_FALSE(rig.held("k"));
  EXPECT_EQ(rig.app.scripts().back(), page("releaseNets", R"(["nk"])"));
  // One injection came from the press and one from this release.
  EXPECT_EQ(rig.input.injected().size(), 2u) << "the last release taps the mute key back";
  // The pattern stops at "r" so that it matches the release line but not kHookLine, which goes on
  // with "a".
  EXPECT_EQ(rig.logs.matching("[hotkey] r").back(), lost("k"));
  EXPECT_EQ(rig.logs.lines().back(), kHookLine);
  // The next key-down of F1 is a new press, not an auto-repeat.
  hk::handle_key_event(*rig.d, key_event(F1, true));
  // Fails if the release leaves F1 marked as down, since the second key-down would then pass for a
  // repeat.
  EXPECT_TRUE(rig.held("k"));
}

TEST(Reconcile, ABindNeverSeenDownIsNotReleased) {
  Rig rig(Config{.bindings = {bind("k", "F1")}});
  rig.press("k");
  // The key reads as up from the start. Up without an earlier down is no proof of a lost key-up,
  // so the bind stays held however often it is polled.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reconcile_poll(*rig.d), ReconcileNext::Sleep);
  EXPECT_TRUE(rig.held("k"));

  // Seen down, released by its own key-up, pressed again with the key already
  // up: the new press is judged afresh.
  rig.input.set_key(F1, true);
  reconcile_poll(*rig.d);
  // This must also forget that the key was seen down. If the mark survived, the poll after the
  // next press would find the key up and release a bind that was only just pressed.
  release_bind(*rig.d, "k");
  rig.input.set_key(F1, false);
  rig.press("k");
  reconcile_poll(*rig.d);
  EXPECT_TRUE(rig.held("k"));
  EXPECT_TRUE(rig.logs.matching("never arrived").empty());
}

TEST(Reconcile, ReleasesInIdOrderTapsOnceAndLeavesControllerBindsAlone) {
  // The binds are configured and pressed as b, a, m, j, so an expected order of a, b, m can only
  // come from sorting by id. "j" shares F1 with "a" to show that F1 going up releases one and not
  // the other.
  Rig rig(Config{.discord_mute_key = "F13",
                 .bindings = {bind("b", "F2", net("nb")), bind("a", "F1", net("na")),
                              bind("m", " MOUSE5", net("nm")), bind("j", "F1", net("nj"))}});
  rig.press("b");
  rig.press("a");
  rig.press("m", HeldKind::Mouse);
  rig.press("j", HeldKind::Controller);  // a controller bind, even on a keyboard accelerator
  for (std::uint32_t vk : {F1, F2, XBUTTON2}) rig.input.set_key(vk, true);
  // Marks a, b and m as seen down; without this poll the next one would release nothing.
  reconcile_poll(*rig.d);
  for (std::uint32_t vk : {F1, F2, XBUTTON2}) rig.input.set_key(vk, false);
  rig.app.clear();
  EXPECT_EQ(reconcile_poll(*rig.d), ReconcileNext::Park) << "only a controller bind is left";
  EXPECT_EQ(rig.app.scripts(), (std::vector<std::string>{page("releaseNets", R"(["na"])"),
                                                         page("releaseNets", R"(["nb"])"),
                                                         page("releaseNets", R"(["nm"])")}));
  EXPECT_EQ(rig.held_ids(), std::vector<std::string>{"j"});
  // Four presses gave one tap, made when the first bind went down. The tap back waits until no
  // bind is held.
  EXPECT_EQ(rig.input.injected().size(), 1u) << "a controller bind is still held: no tap back yet";
  EXPECT_EQ(rig.logs.matching("never arrived"), (std::vector<std::string>{lost("a"), lost("b"), lost("m")}));
  EXPECT_EQ(rig.logs.matching("should have delivered").size(), 1u);

  Rig only_controller(Config{.bindings = {bind("j", "F1")}});
  only_controller.press("j", HeldKind::Controller);
  // Nothing was released here, yet the answer is Park: a controller bind has no key for the poll
  // to read.
  EXPECT_EQ(reconcile_poll(*only_controller.d), ReconcileNext::Park);
}

TEST(Reconcile, AVanishedBindReleasesEverythingAndStopsThePoll) {
  Rig rig(Config{.bindings = {bind("a", "F1", net("na")), bind("b", "F2", net("nb"))}});
  rig.press("a");
  rig.press("b");
  rig.input.set_key(F1, true);
  rig.input.set_key(F2, true);
  reconcile_poll(*rig.d);
  {
    std::lock_guard<std::mutex> g(rig.d->config_lock);
    rig.d->config.bindings.erase(rig.d->config.bindings.begin());  // "a" leaves; its KeyBind stays
  }
  rig.input.set_key(F1, false);
  rig.input.set_key(F2, false);
  rig.app.clear();
  // "a" is gone from the config, so its nets cannot be looked up and everything is released
  // instead. "b" goes with it and gets no lost() line of its own.
  EXPECT_EQ(reconcile_poll(*rig.d), ReconcileNext::Park);
  EXPECT_EQ(rig.app.scripts(), std::vector<std::string>{kReleaseAll});
  EXPECT_TRUE(rig.held_ids().empty());
  EXPECT_EQ(rig.logs.matching("never arrived"), std::vector<std::string>{lost("a")});
}

TEST(Reconcile, AKeyNobodyCanReadKeepsItPollingWithoutReleasing) {
  Rig rig(Config{.bindings = {bind("m", "Mouse4")}});
  rig.press("m", HeldKind::Mouse);
  {
    std::lock_guard<std::mutex> g(rig.d->config_lock);
    // Changed after the press, because a side button with a modifier is not a usable accelerator
    // and the bind has to be held already.
    rig.d->config.bindings[0].accelerator = "Ctrl+Mouse4";
  }
  EXPECT_EQ(reconcile_poll(*rig.d), ReconcileNext::Sleep);
  EXPECT_TRUE(rig.held("m"));
}

TEST(Parker, AWakeGivenBeforeTheParkIsNotLost) {
  Parker p;
  p.unpark();
  std::thread t([&] { p.park(); });  // returns at once: the permit was waiting
  // Would hang if the early unpark() were forgotten.
  t.join();
  std::atomic<bool> woke{false};
  std::thread u([&] {
    p.park();
    woke = true;
  });
  // Gives the thread time to reach park(). A slow start cannot fail the check, since woke is then
  // still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke) << "the permit was used up";
  p.unpark();
  u.join();
  EXPECT_TRUE(woke);
}

TEST(ReconcileThread, AParkedThreadWakesOnAPressAndReleasesALostKeyUp) {
  // Held on the heap for the life of the process: this thread never ends.
  auto* rig = new Rig(Config{.bindings = {bind("k", "F1", net("nk"))}});
  start_reconcile(rig->d);
  // The thread sets this pointer once it runs; a press before that would have nobody to wake.
  ASSERT_TRUE(rig->input.wait_until([&] {
    std::lock_guard<std::mutex> g(rig->d->reconcile_lock);
    return rig->d->reconcile != nullptr;
  }));
  // Set before the press, so that the first poll after waking already finds the key down.
  rig->input.set_key(F1, true);
  // Read before the press. One more sleep then means a poll has run and seen F1 down, which must
  // happen before the key goes up, or the release would never come.
  const int before = rig->input.sleeps();
  rig->press("k");
  ASSERT_TRUE(rig->input.wait_sleeps(before + 1)) << "the press woke it and it polled";
  rig->input.set_key(F1, false);
  ASSERT_TRUE(rig->app.wait_for_script(page("releaseNets", R"(["nk"])")));
  EXPECT_FALSE(rig->held("k"));
  // Parked again: repeated presses still wake it every time.
  for (int i = 0; i < 20; ++i) {
    rig->input.set_key(F1, true);
    rig->press("k");
    ASSERT_TRUE(rig->input.wait_until([&] {
      // seen_down changes on the reconcile thread, so it is read under the state lock.
      std::lock_guard<std::mutex> g(rig->d->lock);
      return rig->d->state.seen_down.contains("k");
    })) << "press " << i << " was slept through";
    rig->input.set_key(F1, false);
    // The next press may come before the thread has parked again, so the loop also tries a wake
    // that arrives ahead of the park.
    ASSERT_TRUE(rig->input.wait_until([&] { return !rig->held("k"); }));
  }
}

}  // namespace
}  // namespace quorix
