/*
 * Drives the tray menu, the closing of the main and Hotkeys windows, and the hotkeys that show
 * side windows, all against fakes. A CommandEnv carries the app, dispatcher, configuration and
 * windows into the handlers, and the simpler tests fill in only the parts they need. Closing the
 * main window takes two calls in order: the closing step releases held keys and saves, then the
 * destroyed step removes the other windows and exits. The window fakes keep a journal, so the
 * tests check the order of effects as well as the final state.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "hotkeys/fixture.h"
#include "hotkeys/internal.h"
#include "main/side_windows.h"
#include "main/startup.h"
#include "support/fake_app.h"
#include "support/fake_input.h"
#include "support/fake_windows.h"
#include "support/temp_dir.h"

namespace {

using quorix::testing::FakeApp;
using quorix::testing::FakeInput;
using quorix::testing::FakeWindows;
using quorix::testing::Rig;
using Lines = std::vector<std::string>;

TEST(TrayMenu, ShowBringsTheCommsWindowBackAndQuitEndsWithZero) {
  struct Case {
    const char* label;
    const char* id;
    bool has_main;
    const char* show_fails;  // the window refuses to show
    bool visible_after, focused_after;
    // -1 stands for no exit having been requested, which keeps it apart from the 0 that quit asks
    // for.
    int exit_code;
  } cases[] = {
      {"show a hidden window", "show", true, "", true, true, -1},
      {"a refused show still focuses", "show", true, "cannot show", false, true, -1},
      {"show without a main window", "show", false, "", false, false, -1},
      {"quit", "quit", true, "", false, false, 0},
      {"ids match exactly", "Quit", true, "", false, false, -1},
      {"an unknown id", "", true, "", false, false, -1},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // Indexing creates the main window, so the cases without one must not touch this entry. That
    // is why the checks below branch, and why the map must still be empty afterwards.
    if (c.has_main) app.windows["main"].fail_show = c.show_fails;
    quorix::CommandEnv env;
    env.app = &app;
    quorix::on_tray_menu(env, c.id);
    if (c.has_main) {
      EXPECT_EQ(app.windows["main"].visible, c.visible_after) << c.label;
      EXPECT_EQ(app.windows["main"].focused, c.focused_after) << c.label;
    } else {
      EXPECT_TRUE(app.windows.empty()) << c.label;
    }
    EXPECT_EQ(app.exit_code, c.exit_code) << c.label;
  }
}

TEST(HotkeysWindow, ANewDocumentEndsTheKeyTestAndTheCaptureTheOldOneStarted) {
  FakeApp app;
  FakeInput input;
  quorix::CommandEnv env;
  env.app = &app;
  quorix::end_key_tests(env);  // nothing registered yet: nothing to end

  env.dispatcher = quorix::make_dispatcher(app, input, {});
  // The flags are set directly rather than through set_self_test and set_capture_mode, so this
  // test starts no hook thread that it would have to wait for.
  env.dispatcher->self_test = true;  // as a page that never got to stop it left it
  env.dispatcher->capture = true;
  quorix::end_key_tests(env);
  EXPECT_FALSE(env.dispatcher->self_test.load());
  EXPECT_FALSE(env.dispatcher->capture.load());
}

// The main and Hotkeys windows' close handling over every window built, the
// hotkeys and a configuration folder.
struct Closing {
  quorix::testing::TempDir dir;
  // Heap-held: a thread a test starts (the self-test's mouse hook) holds the
  // dispatcher, and the rig goes only once that thread let go of it.
  Rig& rig;
  FakeWindows windows;
  quorix::OverlayMode mode;
  quorix::CommandEnv env;

  // The rig is built from c before the body runs, so moving c into the LiveConfig afterwards is
  // fine. env shares the rig's own app and dispatcher, so key presses and close handlers act on
  // the same state.
  explicit Closing(quorix::Config c = {}) : rig(*new Rig(c)) {
    windows.windows["settings"];
    windows.add_side_windows();
    env.app = &rig.app;
    env.dispatcher = rig.d;
    env.config = std::make_shared<quorix::LiveConfig>(dir.path(), std::move(c));
    env.side_windows = &windows;
    env.overlay_mode = &mode;
  }
  ~Closing() {
    // env is a member and would otherwise keep its share of the dispatcher until after this body,
    // while the rig is to be deleted only once nothing holds it.
    env.dispatcher.reset();
    quorix::testing::delete_rig_once_unheld(&rig);
  }
  // A copy would refer to the same heap-held rig, and both destructors would delete it.
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  bool saved() { return std::filesystem::exists(dir.path() / "quorix.json"); }
};

TEST(Close, TheHotkeysWindowHidesFirstThenEndsCaptureAndTheSelfTest) {
  Closing s;
  s.windows.windows["settings"].visible = true;
  quorix::set_self_test(*s.rig.d, true);
  quorix::set_capture_mode(*s.rig.d, true);
  // The answer is false and the journal shows a hide with no destroy, so the window stays
  // available to be shown again.
  EXPECT_FALSE(quorix::settings_window_closing(s.env));
  EXPECT_EQ(s.windows.journal(), (Lines{"hide settings"}));
  EXPECT_FALSE(s.rig.d->self_test.load());
  EXPECT_FALSE(s.rig.d->capture.load());
  EXPECT_FALSE(s.saved());
  // Nothing wants the side-button hook any more: it retires at its next tick.
  ASSERT_TRUE(s.rig.input.tick());
  // The hook retires on its own thread, so the test waits for the count to reach zero instead of
  // reading it once.
  EXPECT_TRUE(s.rig.input.wait_mouse_live(0));
}

TEST(Close, TheMainWindowReleasesSavesThenTakesEveryWindowWithIt) {
  quorix::Config c;
  c.bindings.push_back(quorix::testing::bind("b1", "F13"));
  Closing s(c);
  s.rig.press("b1");
  // Proves there is a key to release; otherwise the check after closing would pass without testing
  // anything.
  ASSERT_TRUE(s.rig.held("b1"));

  quorix::main_window_closing(s.env);
  EXPECT_FALSE(s.rig.held("b1"));
  EXPECT_TRUE(s.saved()) << "positions are saved while the side windows still exist";

  s.windows.clear();
  quorix::main_window_destroyed(s.env);
  Lines gone{"destroy settings"};
  // The expected list is built from the real table, so a new row is covered without editing this
  // test. Settings goes first, then the rows in table order, and the exit comes last.
  for (const quorix::overlay::SideWindow& w : quorix::overlay::side_windows())
    gone.push_back("destroy " + std::string(w.label));
  gone.push_back("exit 0");
  EXPECT_EQ(s.windows.journal(), gone);
  EXPECT_EQ(s.rig.app.scripts().back(), quorix::testing::kReleaseAll);
}

TEST(HotkeyWindows, EachWindowActionShowsAndHidesTheWindowItBelongsTo) {
  FakeWindows windows;
  windows.add_side_windows();
  quorix::OverlayMode mode;
  auto hotkeys = quorix::make_hotkey_windows(windows, mode);
  struct Case {
    const char* label;
    quorix::Action action;
    Lines journal;
  } cases[] = {
      {"overlay", quorix::Action::OverlayVisible, {"show overlay", "emit * quorix://overlay-visible true"}},
      {"roster", quorix::Action::RosterVisible, {"show roster"}},
  };
  for (const auto& c : cases) {
    windows.clear();
    // Both windows start hidden, so toggling answers true, the new visibility. Only the overlay
    // also announces the change with an event.
    auto shown = hotkeys->toggle(c.action);
    ASSERT_TRUE(shown) << c.label;
    EXPECT_TRUE(*shown) << c.label;
    EXPECT_EQ(windows.journal(), c.journal) << c.label;
    EXPECT_TRUE(windows.windows[c.label].visible) << c.label;
  }
  // An action that belongs to no side window gets an error naming the action, distinct from the
  // error below for a known window that does not exist.
  auto none = hotkeys->toggle(quorix::Action::NetNext);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no side window is shown or hidden by net_next");

  windows.windows.erase("roster");
  auto missing = hotkeys->toggle(quorix::Action::RosterVisible);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Roster window was not created at startup.");
}

}  // namespace
