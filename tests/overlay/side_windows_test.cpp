/*
 * Runs the overlay, roster and cam window code against FakeWindows, which records calls in a
 * journal, so that the order of steps is tested as well as the end state. A test puts windows in
 * place, calls one overlay function, then reads the journal, the window flags and OverlayMode,
 * which holds whether the overlay takes the mouse. Tests that save use Saved, which adds a
 * LiveConfig on a temporary directory and lets memory and file be compared. Apart from the
 * prebuild step, the functions expect their windows to exist already and skip, log or report a
 * missing one.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/config.h"
#include "overlay/overlay.h"
#include "support/fake_fs.h"
#include "support/fake_windows.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using quorix::Config;
using quorix::OverlayMode;
using quorix::WindowGeometry;
using quorix::testing::FakeWindows;
using quorix::testing::TempDir;
namespace overlay = quorix::overlay;

using Lines = std::vector<std::string>;

// The three side windows already built, hidden and in start-up's modes.
void build_all(FakeWindows& w) {
  // Entries are written straight into the map, so nothing is journalled and a test's journal
  // begins with the call under test. Overlay and cam start click-through to agree with a fresh
  // OverlayMode, which is not interactive; the two records are separate and nothing here ties them
  // together.
  w.windows["overlay"].click_through = true;
  // Indexing alone creates the entry, with the defaults of a hidden window that takes the mouse.
  w.windows["roster"];
  w.windows["cam"].click_through = true;
}

// Asks through the module's own reader instead of the field, so the tests see the mode as its
// other callers do.
bool interactive(OverlayMode& mode) { return overlay::overlay_interactive(mode); }

// ---- the table

// A row copied from another and half edited would build, save or toggle two
// windows as one.
TEST(Table, EachWindowHasItsOwnLabelGeometryAndAction) {
  // Serves only to give geometry(c) something to refer to. The addresses of the returned members
  // are compared, not their values, because untouched rectangles may well hold equal numbers.
  Config c;
  std::set<std::string_view> labels;
  std::set<const WindowGeometry*> geometries;
  std::set<quorix::Action> actions;
  // Toggle and show commands share one set, so a name may not serve as one window's toggle and
  // another's show, nor as both for one window.
  std::set<std::string_view> commands;
  int mode_holders = 0;
  for (const overlay::SideWindow& w : overlay::side_windows()) {
    EXPECT_TRUE(labels.insert(w.label).second) << w.label;
    for (std::string_view command : {w.toggle_command, w.show_command}) {
      // An empty name means the window has no such command. Several rows may leave it out, so
      // empty names must not count as duplicates.
      if (!command.empty()) {
        EXPECT_TRUE(commands.insert(command).second) << w.label << ": " << command;
      }
    }
    // The flag adds 0 or 1. A total of 0 would mean no build clears the mode at start-up, and 2
    // would let a second window's build clear it as well.
    mode_holders += w.holds_mode;
    EXPECT_TRUE(geometries.insert(&w.geometry(c)).second) << w.label << " keeps its rectangle in another's member";
    if (w.toggled_by) {
      EXPECT_TRUE(actions.insert(*w.toggled_by).second) << w.label;
    }
    // Compares addresses: the lookup has to return the table's own row, not an equal copy.
    EXPECT_EQ(overlay::find_side_window(w.label), &w);
  }
  EXPECT_EQ(overlay::find_side_window("settings"), nullptr) << "the Hotkeys window is not a side window";
  EXPECT_EQ(mode_holders, 1) << "one window's build clears the overlay mode";
}

// ---- start-up

TEST(Prebuild, BuildsHidesAndMakesOverlayAndCamClickThroughInOrder) {
  FakeWindows w;
  OverlayMode mode;
  // Starts out interactive so that the later check shows the build clearing the mode, not just a
  // default that was already false.
  mode.interactive = true;
  Config c;
  // Saved as visible and with no y position. The window must be hidden all the same, since showing
  // saved windows is left to restore_side_windows, and the half-set position must reach the build
  // unchanged.
  c.overlay.geometry = WindowGeometry{10, std::nullopt, 300, 400, true};
  c.cam = WindowGeometry{-1200, 40.5, 640, 360, false};
  ASSERT_TRUE(overlay::prebuild_side_windows(w, mode, c));
  // Each window is finished before the next is begun, and hidden directly after its build. The
  // roster has no click-through step.
  EXPECT_EQ(w.journal(), (Lines{"build overlay", "hide overlay", "click-through overlay on", "build roster",
                                "hide roster", "build cam", "hide cam", "click-through cam on"}));
  EXPECT_FALSE(interactive(mode));
  EXPECT_FALSE(w.windows["roster"].click_through) << "the roster always takes the mouse";
  // Stops the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(w.built.size(), 3u);
  EXPECT_EQ(w.built[0].page, "overlay.html");
  EXPECT_EQ(w.built[0].title, "QUORIX Overlay");
  EXPECT_EQ(w.built[0].geometry, c.overlay.geometry);
  EXPECT_EQ(w.built[1].title, "QUORIX Roster");
  EXPECT_EQ(w.built[1].geometry, WindowGeometry{});
  EXPECT_EQ(w.built[2].page, "cam.html");
  EXPECT_EQ(w.built[2].geometry, c.cam);
  EXPECT_TRUE(w.events().empty()) << "start-up emits nothing";
}

TEST(Prebuild, ALabelThatHasAWindowIsLeftEntirelyAlone) {
  FakeWindows w;
  // A visible window and an interactive mode are both things the overlay's build steps would
  // change, so either one reveals a step that ran although the window already existed.
  w.windows["overlay"].visible = true;
  OverlayMode mode;
  mode.interactive = true;
  ASSERT_TRUE(overlay::prebuild_side_windows(w, mode, Config{}));
  EXPECT_EQ(w.journal(), (Lines{"build roster", "hide roster", "build cam", "hide cam", "click-through cam on"}));
  EXPECT_TRUE(w.windows["overlay"].visible);
  EXPECT_TRUE(interactive(mode)) << "the mode belongs to the overlay's build";
}

TEST(Prebuild, StopsAtTheFirstWindowThatCannotBeBuilt) {
  FakeWindows w;
  w.fail_build["roster"] = "no display";
  OverlayMode mode;
  auto s = overlay::prebuild_side_windows(w, mode, Config{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not open the QUORIX Roster window: no display");
  // The failed build is journalled as an attempt, but no hide follows it. The overlay built before
  // it stays, and the cam is never tried.
  EXPECT_EQ(w.journal(), (Lines{"build overlay", "hide overlay", "click-through overlay on", "build roster"}));
  EXPECT_FALSE(w.exists("cam"));
}

TEST(Restore, ShowsWhatWasSavedVisibleWithTheOverlayStillClickThrough) {
  struct Case {
    const char* label;
    bool overlay, roster, cam;
    bool cam_built;
    // The overlay's visibility is announced to all windows (*), the cam's to the cam page alone,
    // and the roster's not at all. Windows come back in table order: overlay, roster, cam.
    Lines journal;
  } cases[] = {
      {"nothing saved visible", false, false, false, true, {}},
      {"all three",
       true,
       true,
       true,
       true,
       {"show overlay", "emit * quorix://overlay-visible true", "show roster", "show cam",
        "emit cam quorix://cam-visible {\"visible\":true}"}},
      {"a cam that was never built gets no event", false, false, true, false, {}},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    build_all(w);
    // With its window gone, a cam saved as visible must produce neither a show nor an event, since
    // its page is not there to receive one.
    if (!c.cam_built) w.windows.erase("cam");
    OverlayMode mode;
    Config config;
    config.overlay.geometry.visible = c.overlay;
    config.roster.visible = c.roster;
    config.cam.visible = c.cam;
    overlay::restore_side_windows(w, mode, config);
    EXPECT_EQ(w.journal(), c.journal) << c.label;
    // Restoring shows the overlay without giving it the mouse or the focus, whatever was saved.
    // Interactive mode has to be entered by a separate call.
    EXPECT_TRUE(w.windows["overlay"].click_through) << c.label;
    EXPECT_FALSE(w.windows["overlay"].focused) << c.label;
    EXPECT_FALSE(interactive(mode)) << c.label;
  }
}

TEST(Restore, AWindowSavedVisibleButNeverBuiltIsLogged) {
  quorix::testing::LogCapture logs;
  FakeWindows w;
  OverlayMode mode;
  Config config;
  config.overlay.geometry.visible = true;
  config.cam.visible = true;
  // Returns no status, so the log is where a failure appears. The overlay's failure does not end
  // the loop: the cam is still tried and gets its own line.
  overlay::restore_side_windows(w, mode, config);
  EXPECT_EQ(logs.lines(), (Lines{"[boot] could not restore the overlay: Overlay window was not created at startup.",
                                 "[boot] could not restore the cam: Cam window was not created at startup."}));
  EXPECT_TRUE(w.journal().empty());
}

// ---- mode and visibility

TEST(OverlayMode, EventOrdersOfEachSwitch) {
  // Each row gives the state before, one call, the exact journal and the state after. Entering the
  // mode starts with click-through because that step can be refused, and then nothing has yet been
  // shown or announced. The mode event comes last, after overlay and cam have both switched.
  // Hiding an interactive overlay leaves the mode first, so a hidden overlay is not left holding
  // it.
  struct Case {
    const char* label;
    bool visible_before, interactive_before;
    // Wrapped in a function because the rows call two different operations, set_overlay_mode and
    // set_overlay_shown.
    std::function<quorix::Status(FakeWindows&, OverlayMode&)> act;
    Lines journal;
    bool visible_after, interactive_after;
  } cases[] = {
      {"enter interactive while hidden",
       false,
       false,
       [](FakeWindows& w, OverlayMode& m) { return overlay::set_overlay_mode(w, m, true); },
       {"click-through overlay off", "show overlay", "focus overlay", "emit * quorix://overlay-visible true",
        "click-through cam off", "emit * quorix://overlay-mode true"},
       true,
       true},
      {"enter again while interactive repeats every step",
       true,
       true,
       [](FakeWindows& w, OverlayMode& m) { return overlay::set_overlay_mode(w, m, true); },
       {"click-through overlay off", "show overlay", "focus overlay", "emit * quorix://overlay-visible true",
        "click-through cam off", "emit * quorix://overlay-mode true"},
       true,
       true},
      {"leave interactive keeps the overlay up",
       true,
       true,
       [](FakeWindows& w, OverlayMode& m) { return overlay::set_overlay_mode(w, m, false); },
       {"click-through overlay on", "click-through cam on", "emit * quorix://overlay-mode false"},
       true,
       false},
      {"hide while interactive leaves the mode first",
       true,
       true,
       [](FakeWindows& w, OverlayMode& m) { return overlay::set_overlay_shown(w, m, false); },
       {"click-through overlay on", "click-through cam on", "emit * quorix://overlay-mode false", "hide overlay",
        "emit * quorix://overlay-visible false"},
       false,
       false},
      {"hide while click-through",
       true,
       false,
       [](FakeWindows& w, OverlayMode& m) { return overlay::set_overlay_shown(w, m, false); },
       {"hide overlay", "emit * quorix://overlay-visible false"},
       false,
       false},
      {"show neither focuses nor unlocks",
       false,
       false,
       [](FakeWindows& w, OverlayMode& m) { return overlay::set_overlay_shown(w, m, true); },
       {"show overlay", "emit * quorix://overlay-visible true"},
       true,
       false},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    build_all(w);
    w.windows["overlay"].visible = c.visible_before;
    // Click-through is the opposite of interactive. The window flags and the mode are set to agree
    // here, since the code under test decides by the mode and not by the window.
    w.windows["overlay"].click_through = !c.interactive_before;
    w.windows["cam"].click_through = !c.interactive_before;
    OverlayMode mode;
    mode.interactive = c.interactive_before;
    ASSERT_TRUE(c.act(w, mode)) << c.label;
    EXPECT_EQ(w.journal(), c.journal) << c.label;
    EXPECT_EQ(w.windows["overlay"].visible, c.visible_after) << c.label;
    EXPECT_EQ(interactive(mode), c.interactive_after) << c.label;
    EXPECT_EQ(w.windows["overlay"].click_through, !c.interactive_after) << c.label;
    EXPECT_EQ(w.windows["cam"].click_through, !c.interactive_after) << c.label;
    // The cam follows the overlay's mouse mode but not its visibility, so switching click-through
    // on a hidden cam must not bring it up.
    EXPECT_FALSE(w.windows["cam"].visible) << c.label << ": the cam window is never shown or hidden here";
  }
}

TEST(OverlayMode, MissingWindowsAndRefusals) {
  {
    FakeWindows w;  // no overlay at all
    OverlayMode mode;
    // Without an overlay a mode change succeeds and does nothing, and the mode stays false.
    // Showing, hiding and toggling report the missing window instead.
    EXPECT_TRUE(overlay::set_overlay_mode(w, mode, true));
    EXPECT_FALSE(interactive(mode));
    EXPECT_TRUE(w.journal().empty());
    // Both directions are tried, because hiding a window that does not exist is an error too, not
    // a request already fulfilled.
    for (bool v : {true, false}) {
      auto s = overlay::set_overlay_shown(w, mode, v);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "Overlay window was not created at startup.");
    }
    auto t = overlay::toggle_side_window(w, mode, "overlay");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "Overlay window was not created at startup.");
    auto r = overlay::toggle_side_window(w, mode, "roster");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Roster window was not created at startup.");
    // None of the calls above may get as far as touching a window or sending an event.
    EXPECT_TRUE(w.journal().empty());
  }
  {
    FakeWindows w;
    build_all(w);
    // Makes the fake refuse the click-through change with this reason, which must turn up at the
    // end of the returned error.
    w.windows["overlay"].fail_click_through = "BadWindow";
    OverlayMode mode;
    auto s = overlay::set_overlay_mode(w, mode, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "could not change overlay mode: BadWindow");
    // The mode is recorded after the window has accepted the change. Setting it earlier would
    // leave the program believing in an interactive overlay that still lets clicks through.
    EXPECT_FALSE(interactive(mode));
    // Looks at the events alone, since the refused attempt may itself be journalled.
    EXPECT_TRUE(w.events().empty());
  }
  {
    // Dropping interactivity fails: logged, hidden all the same.
    quorix::testing::LogCapture logs;
    FakeWindows w;
    build_all(w);
    w.windows["overlay"].visible = true;
    w.windows["overlay"].fail_click_through = "BadWindow";
    OverlayMode mode;
    mode.interactive = true;
    // Succeeds although leaving the mode failed: getting the overlay off the screen counts for
    // more, and the failure goes to the log instead of the caller.
    ASSERT_TRUE(overlay::set_overlay_shown(w, mode, false));
    EXPECT_FALSE(w.windows["overlay"].visible);
    // No overlay-mode event is sent, because the switch it would announce did not happen.
    EXPECT_EQ(w.events(), (Lines{"emit * quorix://overlay-visible false"}));
    EXPECT_TRUE(
        logs.has("[overlay] could not drop pass-through before hiding (could not change overlay mode: "
                 "BadWindow) -- hiding anyway"));
  }
  {
    // Without a cam window the overlay switches alone.
    FakeWindows w;
    build_all(w);
    w.windows.erase("cam");
    OverlayMode mode;
    ASSERT_TRUE(overlay::set_overlay_mode(w, mode, true));
    // The same sequence as entering the mode with a cam, minus the cam's click-through step. The
    // missing cam is not an error.
    EXPECT_EQ(w.journal(), (Lines{"click-through overlay off", "show overlay", "focus overlay",
                                  "emit * quorix://overlay-visible true", "emit * quorix://overlay-mode true"}));
  }
}

TEST(Toggles, ReadTheVisibilityAndAnswerTheNewOne) {
  {
    FakeWindows w;
    build_all(w);
    // Toggling depends on reading the visibility first. When that fails the window is taken as
    // hidden, so the toggle shows it; a window that is shown once too often is easier to deal with
    // than one that cannot be brought up.
    w.windows["overlay"].visibility_unreadable = true;
    OverlayMode mode;
    auto r = overlay::toggle_side_window(w, mode, "overlay");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << "an unreadable visibility counts as hidden";
    EXPECT_EQ(w.journal(), (Lines{"show overlay", "emit * quorix://overlay-visible true"}));
  }
  {
    FakeWindows w;
    build_all(w);
    OverlayMode mode;
    // The answer is the new visibility: the first call finds the roster hidden, shows it and
    // returns true, the second finds it visible, hides it and returns false.
    auto shown = overlay::toggle_side_window(w, mode, "roster");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    auto hidden = overlay::toggle_side_window(w, mode, "roster");
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(*hidden);
    EXPECT_EQ(w.journal(), (Lines{"show roster", "hide roster"})) << "no event, no click-through, no focus";
  }
}

// ---- the cam window, geometry and saving need the live configuration

struct Saved {
  // The order of the members matters. They are built from top to bottom, so the log capture is
  // running and the directory exists before config is given its path, and they are destroyed in
  // reverse, so the directory outlives the configuration that uses it.
  quorix::testing::LogCapture logs;
  TempDir dir;
  quorix::LiveConfig config;
  FakeWindows w;
  OverlayMode mode;

  // Building a LiveConfig writes no file, so tests can take the presence of quorix.json as proof
  // that a save took place.
  explicit Saved(Config c = {}) : config(dir.path(), std::move(c)) { build_all(w); }
  bool file_exists() { return std::filesystem::exists(dir.path() / "quorix.json"); }
  Config file() {
    auto r = quorix::read_config_text(quorix::testing::read_all(dir.path() / "quorix.json"));
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // and a default Config returned, so that the caller can carry on.
    EXPECT_TRUE(r);
    return r ? r->config : Config{};
  }
  // What the program holds in memory, for comparison with file(); the two differ when a save is
  // refused.
  Config live() { return config.snapshot(); }
};

TEST(CamVisible, EveryCallShowsOrHidesAndTellsThePageAndOnlyAHideSaves) {
  const overlay::SideWindow& cam = *overlay::find_side_window("cam");
  struct Case {
    const char* label;
    // In both rows the window is already in the requested state. The call must still act and send
    // its event, so that a page which has lost track is put right.
    bool before, visible;
    Lines journal;
    bool saved;
  } cases[] = {
      {"show a visible cam window again",
       true,
       true,
       {"show cam", "emit cam quorix://cam-visible {\"visible\":true}"},
       false},
      {"hide a hidden one again",
       false,
       false,
       {"hide cam", "emit cam quorix://cam-visible {\"visible\":false}"},
       true},
  };
  for (const auto& c : cases) {
    Saved s;
    s.w.windows["cam"].visible = c.before;
    ASSERT_TRUE(overlay::set_side_window_visible(s.w, s.mode, s.config, cam, c.visible)) << c.label;
    EXPECT_EQ(s.w.journal(), c.journal) << c.label;
    EXPECT_EQ(s.file_exists(), c.saved) << c.label;
    EXPECT_TRUE(s.w.windows["cam"].click_through) << c.label << ": the cam window keeps the overlay's mode";
    // The hide row reads the file back, because its existence alone does not prove that the cam
    // was written as hidden.
    if (c.saved) {
      EXPECT_FALSE(s.file().cam.visible) << c.label;
    }
  }
  Saved s;
  s.w.windows.erase("cam");
  auto r = overlay::set_side_window_visible(s.w, s.mode, s.config, cam, false);
  ASSERT_FALSE(r);
  // The missing window is reported before anything is saved, so the configuration does not record
  // a hide that never happened.
  EXPECT_EQ(r.error(), "Cam window was not created at startup.");
  EXPECT_TRUE(s.w.journal().empty());
  EXPECT_FALSE(s.file_exists());
}

TEST(Geometry, CapturedInLogicalPixelsWithoutRounding) {
  using Frame = overlay::WindowFrame;
  // Visible is true here while the windows below are hidden, so a false in the result proves that
  // the visibility was read afresh and not carried over.
  const WindowGeometry before{7, 8, 100, 200, true};
  const WindowGeometry unplaced{std::nullopt, std::nullopt, 320, 420, true};
  // Position and size are divided by the scale: at 1.5, (300, 150) becomes (200, 100) and 480 by
  // 630 becomes 320 by 420. A missing or zero scale counts as 1, which also avoids dividing by
  // zero. A part that cannot be read keeps its previous value, except visibility, which becomes
  // false.
  struct Case {
    const char* label;
    Frame frame;
    bool visible_unreadable;
    WindowGeometry previous;
    WindowGeometry want;
  } cases[] = {
      {"scale 1.5", Frame{1.5, {{300, 150}}, {{480, 630}}}, false, before, {200, 100, 320, 420, false}},
      {"a monitor left of the primary",
       Frame{1.0, {{-1600, 0}}, {{320, 420}}},
       false,
       before,
       {-1600, 0, 320, 420, false}},
      {"fractions are kept",
       Frame{1.5, {{320, 1}}, {{481, 631}}},
       false,
       before,
       {213.33333333333334, 0.6666666666666666, 320.6666666666667, 420.6666666666667, false}},
      {"no scale reads as 1",
       Frame{std::nullopt, {{300, 150}}, {{480, 630}}},
       false,
       before,
       {300, 150, 480, 630, false}},
      {"a zero scale reads as 1", Frame{0.0, {{300, 150}}, {{480, 630}}}, false, before, {300, 150, 480, 630, false}},
      {"no position keeps an absent one",
       Frame{1.0, std::nullopt, {{480, 630}}},
       false,
       unplaced,
       {std::nullopt, std::nullopt, 480, 630, false}},
      {"no size keeps the old size", Frame{2.0, {{300, 150}}, std::nullopt}, false, before, {150, 75, 100, 200, false}},
      {"an unreadable visibility is stored hidden", Frame{1.0, {{1, 2}}, {{3, 4}}}, true, before, {1, 2, 3, 4, false}},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    build_all(w);
    w.windows["overlay"].frame = c.frame;
    w.windows["overlay"].visible = false;
    w.windows["overlay"].visibility_unreadable = c.visible_unreadable;
    EXPECT_EQ(overlay::capture_geometry(w, "overlay", c.previous), c.want) << c.label;
  }
  // Here even visibility is kept, unlike the row where it is merely unreadable: a window that was
  // never built says nothing about what the user last chose.
  FakeWindows none;
  EXPECT_EQ(overlay::capture_geometry(none, "cam", before), before) << "a missing window keeps everything";
}

TEST(Geometry, SaveWritesTheThreeWindowsIntoTheLiveConfigurationAndTheFile) {
  Config c;
  // Opacity, preferences and the cam entry are not read from any window in this test. They are
  // given unusual values so that a save which rebuilt the configuration from defaults would be
  // noticed.
  c.overlay.opacity = 60;
  c.prefs["quorix_theme"] = "light";
  c.cam = WindowGeometry{5, 6, 640, 360, true};
  Saved s(c);
  s.w.windows.erase("cam");  // never built
  s.w.windows["overlay"].frame = {1.5, {{300, 150}}, {{480, 630}}};
  s.w.windows["overlay"].visible = true;
  // Left hidden, so the roster must be stored with visible false while the overlay is stored with
  // true.
  s.w.windows["roster"].frame = {1.0, {{-800, 20}}, {{300, 500}}};

  overlay::save_window_positions(s.w, s.config);

  // Checks memory and file with the same expectations, since a save has to update both.
  for (const Config& got : {s.live(), s.file()}) {
    EXPECT_EQ(got.overlay.geometry, (WindowGeometry{200, 100, 320, 420, true}));
    EXPECT_EQ(got.roster, (WindowGeometry{-800, 20, 300, 500, false}));
    EXPECT_EQ(got.cam, c.cam) << "a missing window keeps its entry, visibility included";
    EXPECT_EQ(got.overlay.opacity, 60);
    EXPECT_EQ(got.prefs, c.prefs);
  }
}

TEST(Geometry, ARefusedSaveIsLoggedOncePerCallAndTheLiveConfigurationKeepsTheGeometry) {
  Saved s;
  // A file that could not be read at start and not be moved aside is protected.
  quorix::testing::write_all(s.dir.path() / "quorix.json", "{ broken");
  quorix::testing::FailingFs fs;
  // Setting a broken file aside can be done by renaming or by copying. Both must fail for the file
  // to stay where it is and become protected.
  fs.fail_rename = std::make_error_code(std::errc::permission_denied);
  fs.fail_copy = std::make_error_code(std::errc::permission_denied);
  quorix::set_file_system(&fs);
  quorix::quarantine(s.dir.path() / "quorix.json", "could not be read", "test");
  // The real file system is back before the saves run, so their refusal comes from the protection
  // and not from the failing fake.
  quorix::set_file_system(nullptr);
  s.w.windows["roster"].frame = {1.0, {{10, 20}}, {{30, 40}}};

  overlay::save_window_positions(s.w, s.config);
  overlay::save_window_positions(s.w, s.config);
  // The protection is not held in Saved and would outlast this test, so it is lifted here before
  // other tests save their own files.
  quorix::clear_protected_configs();

  EXPECT_EQ(s.logs.matching("[quorix] could not save window positions: not saved: ").size(), 2u);
  // The broken text must survive both attempts, since it may be the user's last copy of the
  // settings.
  EXPECT_EQ(quorix::testing::read_all(s.dir.path() / "quorix.json"), "{ broken");
  // Memory is updated even though the write is refused, so the new position still holds for the
  // running program.
  EXPECT_EQ(s.live().roster, (WindowGeometry{10, 20, 30, 40, false}));
}

// ---- close handling

TEST(Close, SideWindowsHideInsteadOfClosing) {
  struct Case {
    const char* label;
    const char* window;
    bool interactive;
    Lines events;
    bool saved;
  } cases[] = {
      {"the interactive overlay leaves the mode, hides and saves",
       "overlay",
       true,
       {"emit * quorix://overlay-mode false", "emit * quorix://overlay-visible false"},
       true},
      {"the cam window tells its page and saves",
       "cam",
       false,
       {"emit cam quorix://cam-visible {\"visible\":false}"},
       true},
      {"the roster only hides", "roster", false, {}, false},
  };
  for (const auto& c : cases) {
    Saved s;
    // All windows start visible, so finding the closed one hidden afterwards is the work of the
    // call.
    for (auto& [label, win] : s.w.windows) win.visible = true;
    s.mode.interactive = c.interactive;
    // Puts overlay and cam into the state that interactive mode leaves them in, so the check below
    // shows both being switched back.
    if (c.interactive) s.w.windows["overlay"].click_through = s.w.windows["cam"].click_through = false;
    // False tells the caller that the window is not to be closed. It stays alive, hidden, and can
    // be shown again without a new build.
    EXPECT_FALSE(overlay::close_side_window(s.w, s.mode, c.window, &s.config)) << c.label;
    EXPECT_FALSE(s.w.windows[c.window].visible) << c.label;
    EXPECT_EQ(s.w.events(), c.events) << c.label;
    EXPECT_EQ(s.file_exists(), c.saved) << c.label;
    EXPECT_FALSE(interactive(s.mode)) << c.label;
    EXPECT_TRUE(s.w.windows["overlay"].click_through && s.w.windows["cam"].click_through) << c.label;
    if (c.saved) {
      Config file = s.file();
      // The window name is a plain character pointer, so it is made a string to compare the text
      // and not the address. The roster does not reach this line, as its row saves nothing.
      const WindowGeometry& g = std::string(c.window) == "cam" ? file.cam : file.overlay.geometry;
      EXPECT_FALSE(g.visible) << c.label;
    }
  }
}

TEST(Close, WithoutRegisteredStateOrWindowTheyStillHide) {
  Saved s;
  s.w.windows["overlay"].visible = true;
  s.mode.interactive = true;
  // Without a configuration the ordinary path is skipped: the window is hidden directly, with no
  // mode change and no event, because a close must not destroy the window even then.
  EXPECT_FALSE(overlay::close_side_window(s.w, s.mode, "overlay", nullptr));
  EXPECT_EQ(s.w.journal(), (Lines{"hide overlay"}));

  // Empties the journal so that the second half compares its own calls alone.
  s.w.clear();
  s.w.windows.erase("cam");
  EXPECT_FALSE(overlay::close_side_window(s.w, s.mode, "cam", &s.config));
  // The ordinary path fails on the missing cam, is logged, and falls back to a bare hide by label.
  // The fallback does not check for the window first, so the attempt appears in the journal.
  EXPECT_EQ(s.w.journal(), (Lines{"hide cam"}));
  EXPECT_TRUE(s.logs.has("[quorix] closing the cam window: Cam window was not created at startup."));
  EXPECT_FALSE(s.file_exists());
}

}  // namespace
