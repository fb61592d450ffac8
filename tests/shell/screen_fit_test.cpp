// Where an unmanaged window shows on the screens there are: where the operator
// put it while every part of that is on some monitor (across a seam too), else
// on the screen it overlaps most or lies nearest, whole where it fits and
// shrunk where it does not; and that what the operator gave it is kept, to go
// back to and to save, whatever screens and scales come and go. And the place
// and size a managed window is shown at under each scale: the ones it was
// given, larger or moved while a scale's minimum asks for it, never larger than
// its screen holds; and which of the window manager's reports are the
// operator's.
#include "shell/screen_fit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace quorix {
// How a failed check shows a rectangle and a size.
void PrintTo(const ScreenRect& r, std::ostream* out) { *out << r.x << ',' << r.y << ' ' << r.width << 'x' << r.height; }
void PrintTo(const PixelSize& s, std::ostream* out) { *out << s.width << 'x' << s.height; }
void PrintTo(ManagedPlacement::Meaning m, std::ostream* out) {
  const char* names[] = {"Same", "Answered", "Refused", "Forced", "Rounding", "Resized", "Moved"};
  *out << names[static_cast<int>(m)];
}
}  // namespace quorix

namespace {

using quorix::ManagedPlacement;
using quorix::PixelSize;
using quorix::Placement;
using quorix::sent_before;
using quorix::ScreenRect;
using quorix::shown_place;
using Screens = std::vector<ScreenRect>;

const ScreenRect kLeft{0, 0, 1920, 1080};
const ScreenRect kRight{1920, 0, 1920, 1080};
// A laptop panel under and left of a docked monitor, its top edge lower.
const ScreenRect kLaptop{-1366, 312, 1366, 768};
// A smaller monitor right of kLeft, their top edges level.
const ScreenRect kSmallRight{1920, 0, 1280, 1024};
// 1920 x 1080 at a scale of 2, in logical pixels.
const ScreenRect kHalf{0, 0, 960, 540};

struct Case {
  const char* label;
  ScreenRect current;
  Screens screens;
  std::optional<ScreenRect> to;  // nothing: it stays where it was put
};

TEST(ScreenFit, MovesAWindowOnlyWhenItIsNotWhollyOnAScreen) {
  const Case cases[] = {
      {"on the only screen: stays", {200, 150, 320, 420}, {kLeft}, std::nullopt},
      {"touching the right and bottom edges: stays", {1600, 660, 320, 420}, {kLeft}, std::nullopt},
      {"on the right monitor of two: stays", {2600, 300, 320, 420}, {kLeft, kRight}, std::nullopt},
      {"on the laptop left of the primary: stays", {-1300, 400, 320, 420}, {kLeft, kLaptop}, std::nullopt},
      {"its monitor gone: in from the right edge, height kept", {2600, 300, 320, 420}, {kLeft}, ScreenRect{1600, 300, 320, 420}},
      {"far off to the right: in from the right edge", {3400, 760, 480, 300}, {kLeft}, ScreenRect{1440, 760, 480, 300}},
      {"off the bottom right corner: into the corner", {3400, 900, 480, 300}, {kLeft}, ScreenRect{1440, 780, 480, 300}},
      {"off to the left: in from the left edge", {-900, 100, 320, 420}, {kLeft}, ScreenRect{0, 100, 320, 420}},
      {"above the top: down to it", {100, -500, 320, 420}, {kLeft}, ScreenRect{100, 0, 320, 420}},
      {"half over the right edge: in by the part outside", {1800, 100, 320, 420}, {kLeft}, ScreenRect{1600, 100, 320, 420}},
      {"across the seam of two monitors: stays", {1800, 100, 320, 420}, {kLeft, kRight}, std::nullopt},
      {"across the seam of monitors of two sizes, 120 px on the left one: stays",
       {1800, 300, 320, 420}, {kLeft, kSmallRight}, std::nullopt},
      {"across the seam, its foot below the smaller monitor: onto the one it overlaps most",
       {1800, 800, 320, 420}, {kLeft, kSmallRight}, ScreenRect{1920, 604, 320, 420}},
      {"across the seam, mostly on the left one, its foot below the smaller: onto the left",
       {1700, 700, 320, 420}, {kLeft, kSmallRight}, ScreenRect{1600, 660, 320, 420}},
      {"at the corner where four monitors meet: stays",
       {1800, 1000, 320, 420}, {kLeft, kRight, ScreenRect{0, 1080, 1920, 1080}, ScreenRect{1920, 1080, 1920, 1080}},
       std::nullopt},
      {"across a gap between two monitors: onto the one it overlaps most",
       {1850, 100, 320, 420}, {kLeft, ScreenRect{2000, 0, 1920, 1080}}, ScreenRect{2000, 100, 320, 420}},
      {"across the seam, the right monitor gone: in from the right edge",
       {1800, 300, 320, 420}, {kLeft}, ScreenRect{1600, 300, 320, 420}},
      {"just above a lower laptop panel: down onto it, not across onto the primary",
       {-400, 100, 320, 200}, {kLeft, kLaptop}, ScreenRect{-400, 312, 320, 200}},
      {"below both, nearer the laptop: onto the laptop",
       {-1000, 1300, 320, 420}, {kLeft, kLaptop}, ScreenRect{-1000, 660, 320, 420}},
      {"larger than the screen: shrunk to it", {100, 100, 1200, 700}, {kHalf}, ScreenRect{0, 0, 960, 540}},
      {"saved at scale 1, opened at 2: the overlay", {1560, 300, 320, 420}, {kHalf}, ScreenRect{640, 120, 320, 420}},
      {"saved at scale 1, opened at 2: the roster", {40, 560, 300, 400}, {kHalf}, ScreenRect{40, 140, 300, 400}},
      {"saved at scale 1, opened at 2: the cam", {1500, 760, 480, 300}, {kHalf}, ScreenRect{480, 240, 480, 300}},
      {"no screen at all (mid-reconfiguration): stays", {2600, 300, 320, 420}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto shown = shown_place(c.current, c.screens);
    if (c.screens.empty()) {
      EXPECT_EQ(shown, std::nullopt) << c.label;
      continue;
    }
    ASSERT_TRUE(shown) << c.label;
    EXPECT_EQ(*shown, c.to.value_or(c.current)) << c.label;
    EXPECT_TRUE(quorix::wholly_on_the_screens(*shown, c.screens)) << c.label;
    EXPECT_EQ(shown_place(*shown, c.screens), shown) << c.label << ": shown there, it stays";
  }
}

// One step of a window's life: the screens changed (and with them perhaps the
// scale), or the operator moved or resized it; then where it is shown, and
// for a fit whether the log says the scale changed.
struct Step {
  enum Kind { Fit, Move, Resize } kind;
  Screens screens;
  double scale = 1;
  ScreenRect at;  // Move: only the corner counts
  ScreenRect shown;
  bool rescaled = false;
};
Step fit(Screens screens, double scale, ScreenRect shown, bool rescaled = false) {
  return {Step::Fit, std::move(screens), scale, {}, shown, rescaled};
}
Step move(double scale, int x, int y, ScreenRect shown) { return {Step::Move, {}, scale, {x, y, 0, 0}, shown}; }
Step resize(double scale, ScreenRect at) { return {Step::Resize, {}, scale, at, at}; }

struct Life {
  const char* label;
  ScreenRect given;  // from quorix.json, at scale 1
  std::vector<Step> steps;
  ScreenRect saved;  // what the operator gave it at the end
};

// 1920 x 1080 at the scales a desktop sets, in logical pixels.
const ScreenRect kAt1_5{0, 0, 1280, 720};
const ScreenRect kAt4{0, 0, 480, 270};
// kLeft and kRight at a scale of 2.
const ScreenRect kLeftAt2{0, 0, 960, 540};
const ScreenRect kRightAt2{960, 0, 960, 540};

TEST(ScreenFit, AWindowIsShownWhereTheOperatorPutItWheneverThatIsOnTheScreens) {
  const ScreenRect docked{2600, 300, 320, 420};
  const ScreenRect undocked{1600, 300, 320, 420};
  const Life lives[] = {
      {"scale 1, 1.5, 2 and 1 again, moved at 1.5: back at 1 where it was moved to",
       {1100, 150, 480, 300},
       {fit({kLeft}, 1, {1100, 150, 480, 300}), fit({kAt1_5}, 1.5, {800, 150, 480, 300}, true),
        move(1.5, 700, 300, {700, 300, 480, 300}), fit({kHalf}, 2, {480, 240, 480, 300}, true),
        fit({kLeft}, 1, {700, 300, 480, 300}, true)},
       {700, 300, 480, 300}},
      {"a monitor gone and back: back where it was put",
       docked,
       {fit({kLeft, kRight}, 1, docked), fit({kLeft}, 1, undocked), fit({kLeft, kRight}, 1, docked)},
       docked},
      {"a monitor gone and a smaller one in its place that does not hold the place: onto that one, as near as it goes",
       docked,
       {fit({kLeft}, 1, undocked), fit({kLeft, ScreenRect{1920, 0, 600, 800}}, 1, {2200, 300, 320, 420})},
       docked},
      {"a monitor gone, the window moved meanwhile, and back: it stays where the operator moved it",
       docked,
       {fit({kLeft}, 1, undocked), move(1, 1000, 200, {1000, 200, 320, 420}),
        fit({kLeft, kRight}, 1, {1000, 200, 320, 420})},
       {1000, 200, 320, 420}},
      {"larger than the screen: shown shrunk, its size kept; a move keeps it too, and a larger screen shows it whole",
       {100, 100, 1200, 700},
       {fit({kHalf}, 2, {0, 0, 960, 540}, true), move(2, 0, 0, {0, 0, 960, 540}),
        fit({kLeft}, 1, {0, 0, 1200, 700}, true)},
       {0, 0, 1200, 700}},
      {"larger than the screen and resized there: the operator's new size",
       {100, 100, 1200, 700},
       {fit({kHalf}, 2, {0, 0, 960, 540}, true), resize(2, {0, 0, 600, 400}), fit({kLeft}, 1, {0, 0, 600, 400}, true)},
       {0, 0, 600, 400}},
      {"opened off the screen, then the scale to 4 and back: where the start put it, not where 4 did",
       {1980, 300, 320, 420},
       {fit({kLeft}, 1, undocked), fit({kAt4}, 4, {160, 0, 320, 270}, true), fit({kLeft}, 1, undocked, true)},
       {1980, 300, 320, 420}},
      {"docked again at a new scale that leaves its place off the desk, then the old scale: back where it was put",
       docked,
       {fit({kLeft, kRight}, 1, docked), fit({kLeft}, 1, undocked),
        fit({kLeftAt2, kRightAt2}, 2, {1600, 120, 320, 420}, true), fit({kLeft, kRight}, 1, docked, true)},
       docked},
      {"across the seam of monitors of two sizes: stays; the smaller one gone and back: back across it",
       {1800, 300, 320, 420},
       {fit({kLeft, kSmallRight}, 1, {1800, 300, 320, 420}), fit({kLeft}, 1, undocked),
        fit({kLeft, kSmallRight}, 1, {1800, 300, 320, 420})},
       {1800, 300, 320, 420}},
      {"no screen at all (mid-reconfiguration): stays where it is shown",
       docked,
       {fit({kLeft}, 1, undocked), fit({}, 1, undocked), fit({kLeft, kRight}, 1, docked)},
       docked},
  };
  for (const Life& life : lives) {
    Placement p(life.given, 1);
    for (size_t i = 0; i < life.steps.size(); ++i) {
      const Step& step = life.steps[i];
      const ScreenRect before = p.shown();
      switch (step.kind) {
        case Step::Fit: {
          const Placement::Change change = p.fit(step.screens, step.scale);
          EXPECT_EQ(change.from, before) << life.label << ", step " << i;
          EXPECT_EQ(change.rescaled, step.rescaled) << life.label << ", step " << i;
          break;
        }
        case Step::Move:
          p.move(step.at.x, step.at.y, step.scale);
          break;
        case Step::Resize:
          p.resize(step.at, step.scale);
          break;
      }
      EXPECT_EQ(p.shown(), step.shown) << life.label << ", step " << i;
      EXPECT_EQ(p.scale(), step.scale) << life.label << ", step " << i;
    }
    EXPECT_EQ(p.given(), life.saved) << life.label;
  }
}

// One step of a managed window's life, in device pixels: a fit under a scale
// on a 1920 x 1080 screen (or none known) with a frame 2 px wide and 25 px
// high, or the operator's resize or move; then where and how large it is
// shown, the logical size Qt is told, and the smallest size it may take.
struct SizeStep {
  enum Kind { Fit, Resize, Move } kind;
  double scale = 1;
  ScreenRect area;  // Fit: the screen's available area; Resize, Move: where to
  ScreenRect shown;
  PixelSize logical;
  PixelSize smallest;
};
const quorix::FrameMargins kFrame{1, 24, 1, 1};
SizeStep fit_at(double scale, ScreenRect area, ScreenRect shown, PixelSize logical, PixelSize smallest) {
  return {SizeStep::Fit, scale, area, shown, logical, smallest};
}
SizeStep resized(ScreenRect to) { return {SizeStep::Resize, 1, to, to, {}, {}}; }
SizeStep moved(ScreenRect to) { return {SizeStep::Move, 1, to, to, {}, {}}; }

struct SizeLife {
  const char* label;
  ScreenRect given;   // the program's size under the scale it was made at, and its first place
  PixelSize minimum;  // logical pixels
  std::vector<SizeStep> steps;
  ScreenRect kept;  // what the window was given at the end
};

// The main window's and the Hotkeys window's sizes and smallest sizes.
const PixelSize kMainMinimum{960, 640};
const PixelSize kHotkeysMinimum{680, 520};
// The operator's low places for them (the main window's foot 20 px above the
// screen's at 1), and where the Hotkeys window is first shown at 1.
const ScreenRect kMainLow{300, 140, 1440, 920};
const ScreenRect kHotkeysLow{960, 230, 880, 780};
const ScreenRect kHotkeysCentred{520, 162, 880, 780};
const ScreenRect kDesk{0, 0, 1920, 1080};

TEST(ManagedPlacement, AWindowIsShownAtItsOwnPlaceAndSizeLargerOrMovedOnlyWhileAScaleAsksAndNeverBeyondItsScreen) {
  const SizeLife lives[] = {
      {"the main window low on the screen through 1.5 and back: at its minimum, moved up while 1.5 lasts, its own "
       "place and size again at 1",
       kMainLow,
       kMainMinimum,
       {fit_at(1, kDesk, kMainLow, {1440, 920}, kMainMinimum),
        fit_at(1.5, kDesk, {300, 119, 1440, 960}, {960, 640}, kMainMinimum),
        fit_at(1, kDesk, kMainLow, {1440, 920}, kMainMinimum)},
       kMainLow},
      {"the main window through 2, whose minimum the screen cannot hold: as large as the screen, in its corner, and "
       "back",
       kMainLow,
       kMainMinimum,
       {fit_at(2, kDesk, {1, 25, 1918, 1054}, {959, 527}, {959, 527}),
        fit_at(1, kDesk, kMainLow, {1440, 920}, kMainMinimum)},
       kMainLow},
      {"the Hotkeys window moved low at 1, through 1.5 and 2 and back: moved in only while each lasts",
       kHotkeysCentred,
       kHotkeysMinimum,
       {moved(kHotkeysLow), fit_at(1.5, kDesk, {899, 230, 1020, 780}, {680, 520}, kHotkeysMinimum),
        fit_at(2, kDesk, {559, 39, 1360, 1040}, {680, 520}, kHotkeysMinimum),
        fit_at(1, kDesk, kHotkeysLow, {880, 780}, kHotkeysMinimum)},
       kHotkeysLow},
      {"a move while a scale moves it in is the operator's place, kept at 1",
       kHotkeysLow,
       kHotkeysMinimum,
       {fit_at(1.5, kDesk, {899, 230, 1020, 780}, {680, 520}, kHotkeysMinimum), moved({100, 100, 1020, 780}),
        fit_at(1, kDesk, {100, 100, 880, 780}, {880, 780}, kHotkeysMinimum)},
       {100, 100, 880, 780}},
      {"resized by the operator at 2: that size, not the minimum nor the old size, at 1",
       kHotkeysCentred,
       kHotkeysMinimum,
       {fit_at(2, kDesk, {520, 39, 1360, 1040}, {680, 520}, kHotkeysMinimum), resized({520, 39, 1500, 1040}),
        fit_at(1, kDesk, {419, 39, 1500, 1040}, {1500, 1040}, kHotkeysMinimum)},
       {520, 39, 1500, 1040}},
      {"resized at 1 and then through 2: its new size back at 1",
       kMainLow,
       kMainMinimum,
       {fit_at(1, kDesk, kMainLow, {1440, 920}, kMainMinimum), resized({300, 140, 1200, 700}),
        fit_at(2, kDesk, {1, 25, 1918, 1054}, {959, 527}, {959, 527}),
        fit_at(1, kDesk, {300, 140, 1200, 700}, {1200, 700}, kMainMinimum)},
       {300, 140, 1200, 700}},
      {"larger than its screen: shown as large as the screen holds, its size kept for a larger screen",
       {0, 0, 2400, 1400},
       kMainMinimum,
       {fit_at(1, kDesk, {1, 24, 1918, 1055}, {1918, 1055}, kMainMinimum),
        fit_at(1, {0, 0, 2560, 1440}, {1, 24, 2400, 1400}, {2400, 1400}, kMainMinimum)},
       {0, 0, 2400, 1400}},
      {"made the screen's size before its frame was known, at 1.5: fitted with its frame, wholly on the screen",
       {0, 0, 1920, 1080},
       kMainMinimum,
       {fit_at(1.5, kDesk, {1, 24, 1917, 1055}, {1278, 703}, kMainMinimum)},
       {0, 0, 1920, 1080}},
      {"at 1.25 a minimum of no whole number of device pixels: rounded up, never below it",
       {100, 100, 800, 600},
       {681, 521},
       {fit_at(1.25, kDesk, {100, 100, 853, 653}, {682, 522}, {681, 521})},
       {100, 100, 800, 600}},
      {"no screen known (mid-reconfiguration): only the minimum counts, and the place stays",
       kMainLow,
       kMainMinimum,
       {fit_at(2, {}, {300, 140, 1920, 1280}, {960, 640}, kMainMinimum)},
       kMainLow},
  };
  for (const SizeLife& life : lives) {
    ManagedPlacement placement(life.given);
    for (size_t i = 0; i < life.steps.size(); ++i) {
      const SizeStep& step = life.steps[i];
      if (step.kind == SizeStep::Resize) {
        placement.resize(step.area);
      } else if (step.kind == SizeStep::Move) {
        placement.move(step.area.x, step.area.y);
        EXPECT_EQ(placement.given().x, step.area.x) << life.label << ", step " << i;
        continue;
      }
      if (step.kind == SizeStep::Fit) placement.fit(life.minimum, step.area, kFrame, step.scale);
      EXPECT_EQ(placement.shown(), step.shown) << life.label << ", step " << i;
      if (step.kind == SizeStep::Resize) continue;
      EXPECT_EQ(placement.shown_logical(), step.logical) << life.label << ", step " << i;
      EXPECT_EQ(placement.smallest(), step.smallest) << life.label << ", step " << i;
      if (step.area.width > 0) {
        const ScreenRect& s = placement.shown();
        const ScreenRect outer{s.x - kFrame.left, s.y - kFrame.top, s.width + kFrame.left + kFrame.right,
                               s.height + kFrame.top + kFrame.bottom};
        EXPECT_TRUE(quorix::wholly_on_the_screens(outer, {step.area}))
            << life.label << ", step " << i << ": its frame off its screen";
      }
      EXPECT_GE(placement.shown_logical().width, placement.smallest().width) << life.label << ", step " << i;
      EXPECT_GE(placement.shown_logical().height, placement.smallest().height) << life.label << ", step " << i;
    }
    EXPECT_EQ(placement.given(), life.kept) << life.label;
  }
}

// What a report of the window manager's means, against the last one: only
// what the program did not cause is the operator's.
struct ReportCase {
  const char* label;
  ScreenRect last;
  ManagedPlacement::Report report;
  ManagedPlacement::Meaning meaning;
  double fitted_at = 0;                            // the scale the main window was fitted under first, if any
  std::optional<ScreenRect> given = std::nullopt;  // nothing: as the meaning says
};

// A managed window's place across the seam of two monitors is kept while every
// part of its frame is on one of them; a monitor unplugged under it moves it
// wholly onto what is left, and docked again it is at its own place.
TEST(ManagedPlacement, APlaceAcrossASeamIsKeptWhileEveryPartIsOnAMonitor) {
  struct Case {
    const char* label;
    ScreenRect area;  // the screen the window is on
    Screens screens;
    double scale;
    ScreenRect shown;
  };
  const ScreenRect own{1700, 100, 1440, 920};
  const Case cases[] = {
      {"docked", kRight, {kLeft, kRight}, 1, own},
      {"docked, at 1.5", kRight, {kLeft, kRight}, 1.5, {1700, 100, 1440, 960}},
      {"the right monitor unplugged", kLeft, {kLeft}, 1, {479, 100, 1440, 920}},
  };
  for (const Case& c : cases) {
    ManagedPlacement placement(own);
    placement.fit(kMainMinimum, c.area, kFrame, c.scale, c.screens);
    EXPECT_EQ(placement.shown(), c.shown) << c.label;
    EXPECT_EQ(placement.given(), own) << c.label;
  }
}

TEST(ManagedPlacement, OnlyTheOperatorsOwnResizeOrMoveIsTheirs) {
  using M = ManagedPlacement::Meaning;
  const ScreenRect at1_5{300, 140, 1020, 780};  // 680 x 520 at 1.5
  const ScreenRect at1{300, 140, 880, 780};
  const ReportCase cases[] = {
      {"the same again", at1, {.at = at1}, M::Same},
      {"a 1-px resize at 1", at1, {.at = {300, 140, 881, 780}, .qt_logical = {880, 780}}, M::Resized},
      {"a 1-px resize at 1 while a scale is followed",
       at1,
       {.at = {300, 140, 881, 780}, .following_scale = true, .qt_logical = {880, 780}},
       M::Resized},
      {"a 2-px resize at 1.5",
       at1_5,
       {.at = {300, 140, 1022, 782}, .qt_logical = {680, 520}, .scale = 1.5},
       M::Resized},
      {"a 2-px resize at 1.5 while the scale is followed, which is not what Qt makes of its size",
       at1_5,
       {.at = {300, 140, 1022, 782}, .following_scale = true, .qt_logical = {680, 520}, .scale = 1.5},
       M::Resized},
      {"a 2-px resize at 2",
       {300, 140, 1360, 1040},
       {.at = {300, 140, 1362, 1040}, .qt_logical = {680, 520}, .scale = 2},
       M::Resized},
      {"Qt's logical size cut at 1.5 while the scale is followed: 880 is 586 logical, 879",
       {300, 140, 880, 780},
       {.at = {300, 140, 879, 780}, .following_scale = true, .qt_logical = {586, 520}, .scale = 1.5},
       M::Rounding},
      {"the same size a pixel off long after the change of scale",
       {300, 140, 880, 780},
       {.at = {300, 140, 879, 780}, .qt_logical = {586, 520}, .scale = 1.5},
       M::Resized},
      {"Qt's own logical size while the scale is followed",
       {300, 140, 1200, 900},
       {.at = {300, 140, 1199, 900}, .following_scale = true, .qt_logical = {799, 600}, .scale = 1.5},
       M::Rounding},
      {"a pixel's move while the scale is followed",
       at1_5,
       {.at = {301, 139, 1020, 780}, .following_scale = true, .qt_logical = {680, 520}, .scale = 1.5},
       M::Rounding},
      {"a move by the operator", at1, {.at = {960, 230, 880, 780}}, M::Moved},
      {"a move by the operator while a scale is followed",
       at1_5,
       {.at = {960, 230, 1020, 780}, .following_scale = true, .qt_logical = {680, 520}, .scale = 1.5},
       M::Moved},
      {"a resize while 1.5 moves the window in, the manager moving it 2 px more: the size is the operator's, the "
       "place still theirs",
       kMainLow,
       {.at = {300, 117, 1442, 962}, .qt_logical = {960, 640}, .scale = 1.5},
       M::Resized,
       1.5,
       ScreenRect{300, 140, 1442, 962}},
  };
  for (const ReportCase& c : cases) {
    ManagedPlacement placement(c.last);
    if (c.fitted_at > 0) placement.fit(kMainMinimum, kDesk, kFrame, c.fitted_at);
    EXPECT_EQ(placement.take(c.report), c.meaning) << c.label;
    EXPECT_EQ(placement.reported(), c.report.at) << c.label;
    const bool theirs = c.meaning == M::Resized || c.meaning == M::Moved;
    const ScreenRect want = !theirs ? c.last
                            : c.meaning == M::Resized
                                ? c.report.at
                                : ScreenRect{c.report.at.x, c.report.at.y, c.last.width, c.last.height};
    EXPECT_EQ(placement.given(), c.given.value_or(want)) << c.label;
  }
}

// One step of an exchange with the window manager, in device pixels on a
// 1920 x 1080 screen with a frame 2 px wide and 25 px high: the program's fit
// under a scale (asked or not), the manager's mapping, a change of screens, a
// report and what it was, no answer in time, or the end of a restore.
struct Turn {
  enum Kind { Fit, Ask, Map, Screens, Report, TimeOut, Restored, WantFit } kind;
  double scale = 1;
  std::uint32_t number = 0;  // Ask: the request's; Report: the last request read when it was sent
  ScreenRect at{};           // Map, Report
  bool maximised = false;    // Report
  ManagedPlacement::Meaning meaning = ManagedPlacement::Meaning::Same;  // Report, Restored
};
using M = ManagedPlacement::Meaning;
Turn fit(double scale) { return {Turn::Fit, scale}; }
Turn ask(std::uint32_t request) { return {Turn::Ask, 1, request}; }
Turn map_at(ScreenRect at) { return {Turn::Map, 1, 0, at}; }
Turn screens() { return {Turn::Screens}; }
Turn report(ScreenRect at, std::uint32_t sent_after, M meaning) { return {Turn::Report, 1, sent_after, at, false, meaning}; }
Turn maximised(ScreenRect at, std::uint32_t sent_after) { return {Turn::Report, 1, sent_after, at, true, M::Forced}; }
Turn time_out() { return {Turn::TimeOut}; }
Turn restored(M meaning) { return {Turn::Restored, 1, 0, {}, false, meaning}; }
Turn want_fit() { return {Turn::WantFit}; }

struct ExchangeCase {
  const char* label;
  ScreenRect given;
  PixelSize minimum;
  std::vector<Turn> turns;
  ScreenRect kept;   // what the window was given at the end
  bool refit;        // the window is to be fitted again at the end
};

// Every order of an exchange the window manager can make: only what the
// program did not cause is the operator's, every exchange ends, and what the
// operator did meanwhile has the window fitted again from there.
TEST(ManagedPlacement, AFitIsOneExchangeThatAlwaysEndsAndWhatTheOperatorDoesDuringItIsTheirs) {
  const ScreenRect low{300, 60, 1440, 920};
  const ScreenRect low_at_1_5{300, 60, 1440, 960};
  const ExchangeCase cases[] = {
      {"answered as asked", low, kMainMinimum,
       {fit(1.5), ask(7), report(low_at_1_5, 7, M::Answered)}, low, false},
      {"answered a pixel smaller each way (the manager's resize increments), at a start at 1.5: the manager's",
       {0, 0, 2160, 1380}, kMainMinimum,
       {map_at({0, 0, 1920, 1080}), report({1, 24, 1920, 1080}, 2, M::Forced), fit(1.5), ask(5),
        report({1, 24, 1916, 1054}, 5, M::Answered), report({1, 24, 1440, 960}, 6, M::Resized)},
       {0, 0, 1440, 960}, false},
      {"answered moved up, sized as asked: the manager's", low, kMainMinimum,
       {fit(1.5), ask(7), report({300, 35, 1440, 960}, 7, M::Answered)}, low, false},
      {"refused, the unchanged geometry sent back (a tiling manager)", low, kMainMinimum,
       {fit(1.5), ask(7), report(low, 7, M::Refused)}, low, false},
      {"no answer in time; its late answer is still the manager's", low, kMainMinimum,
       {fit(1.5), ask(7), time_out(), report(low_at_1_5, 9, M::Forced)}, low, false},
      {"the operator's move after the manager read the request and before it handled it: theirs, fitted again",
       low, kMainMinimum,
       {fit(1.5), ask(7), report({500, 60, 1440, 920}, 7, M::Moved), report(low_at_1_5, 8, M::Answered)},
       {500, 60, 1440, 920}, true},
      {"the operator's move sent before the server read the request: theirs, fitted again", low, kMainMinimum,
       {fit(1.5), ask(7), report({500, 60, 1440, 920}, 6, M::Moved), report(low_at_1_5, 7, M::Answered)},
       {500, 60, 1440, 920}, true},
      {"the operator's resize during the fit: theirs, fitted again", low, kMainMinimum,
       {fit(1.5), ask(7), report({300, 60, 1600, 1000}, 7, M::Resized), report(low_at_1_5, 8, M::Answered)},
       {300, 60, 1600, 1000}, true},
      {"the operator's move after a fit that had no answer, then the late answer: theirs, fitted again", low,
       kMainMinimum,
       {fit(1.5), ask(7), time_out(), report({500, 60, 1440, 920}, 8, M::Moved), report(low_at_1_5, 8, M::Forced)},
       {500, 60, 1440, 920}, true},
      {"the map's report in flight when the fit after it is asked: the manager's", kHotkeysCentred, kHotkeysMinimum,
       {map_at({520, 40, 1360, 1040}), fit(2), ask(9), report({520, 40, 1360, 1040}, 8, M::Forced),
        report({520, 39, 1360, 1040}, 9, M::Answered), report({600, 39, 1360, 1040}, 10, M::Moved)},
       {600, 39, 880, 780}, false},
      {"placed by the manager at the map, and the fit asks nothing: the operator's move next is theirs",
       kHotkeysCentred, kHotkeysMinimum,
       {map_at(kHotkeysCentred), report({520, 162, 880, 780}, 2, M::Forced), fit(1),
        report({600, 200, 880, 780}, 3, M::Forced)},
       kHotkeysCentred, false},
      {"a monitor unplugged: the manager's move onto what is left is its own, the fit for it answered short of "
       "the place asked",
       {2200, 100, 1440, 920}, kMainMinimum,
       {screens(), report({1777, 100, 1440, 920}, 3, M::Forced), fit(1), ask(4),
        report({475, 100, 1440, 920}, 4, M::Answered)},
       {2200, 100, 1440, 920}, false},
      {"the operator's move during a fit that only moves the window: theirs", {2200, 100, 1440, 920}, kMainMinimum,
       {fit(1), ask(4), report({2300, 300, 1440, 920}, 4, M::Moved), report({479, 100, 1440, 920}, 5, M::Answered)},
       {2300, 300, 1440, 920}, true},
      {"the operator's move toward the place asked, at the size from before, during a fit that also resizes: "
       "theirs",
       kMainLow, kMainMinimum,
       {fit(1.5), ask(7), report({300, 100, 1440, 920}, 7, M::Moved), report({300, 119, 1440, 960}, 8, M::Answered)},
       {300, 100, 1440, 920}, true},
      {"a fit that comes up while one is asked follows it", low, kMainMinimum,
       {fit(1.5), ask(7), want_fit(), report(low_at_1_5, 7, M::Answered)}, low, true},
      {"maximised and restored by the manager to where it was: nothing of it is the operator's", low, kMainMinimum,
       {maximised({0, 24, 1920, 1056}, 3), report({0, 24, 1440, 920}, 3, M::Forced), report(low, 3, M::Forced),
        restored(M::Same)},
       low, false},
      {"maximised and restored grown to the smallest size a new scale asks, moved up for it: nothing of it is the "
       "operator's",
       kMainLow, kMainMinimum,
       {maximised({0, 24, 1920, 1056}, 3), report({300, 119, 1440, 960}, 3, M::Forced), restored(M::Same)}, kMainLow,
       false},
      {"dragged out of the maximised state (the manager restores it under the pointer): where it is dropped is "
       "theirs",
       low, kMainMinimum,
       {maximised({0, 24, 1920, 1056}, 3), report({237, 181, 1440, 920}, 3, M::Forced),
        report({297, 321, 1440, 920}, 3, M::Forced), restored(M::Moved)},
       {297, 321, 1440, 920}, false},
  };
  for (const ExchangeCase& c : cases) {
    ManagedPlacement placement(c.given);
    for (size_t i = 0; i < c.turns.size(); ++i) {
      const Turn& turn = c.turns[i];
      switch (turn.kind) {
        case Turn::Fit:
          placement.fit(c.minimum, kDesk, kFrame, turn.scale);
          break;
        case Turn::Ask:
          placement.ask(turn.number);
          EXPECT_TRUE(placement.asking()) << c.label << ", turn " << i;
          break;
        case Turn::Map:
          placement.map(turn.at);
          break;
        case Turn::Screens:
          placement.screens_changed();
          break;
        case Turn::Report: {
          const ManagedPlacement::Report r{.at = turn.at, .sequence = turn.number, .managed_state = turn.maximised,
                                           .scale = 1.5};
          EXPECT_EQ(placement.take(r), turn.meaning) << c.label << ", turn " << i;
          if (turn.meaning == M::Answered || turn.meaning == M::Refused) {
            EXPECT_FALSE(placement.asking()) << c.label << ", turn " << i << ": the exchange is over";
          }
          break;
        }
        case Turn::TimeOut:
          placement.time_out();
          EXPECT_FALSE(placement.asking()) << c.label << ", turn " << i;
          break;
        case Turn::Restored:
          EXPECT_EQ(placement.restored(), turn.meaning) << c.label << ", turn " << i;
          break;
        case Turn::WantFit:
          placement.want_refit();
          break;
      }
    }
    EXPECT_FALSE(placement.asking()) << c.label << ": every exchange ends";
    EXPECT_EQ(placement.given(), c.kept) << c.label;
    EXPECT_EQ(placement.take_refit(), c.refit) << c.label;
  }
}

// After a change of scale Qt sets the window back to its logical size, a
// pixel off the server's: the window is fitted again for it, twice at most
// under one scale, should Qt keep at it.
TEST(ManagedPlacement, QtsRoundingIsFittedAgainTwiceAtMostUnderAScale) {
  const ScreenRect own{300, 140, 880, 780};
  const ManagedPlacement::Report rounded{.at = {300, 140, 879, 780}, .following_scale = true,
                                         .qt_logical = {586, 520}, .scale = 1.5};
  ManagedPlacement placement(own);
  std::uint32_t request = 10;
  auto fitted_again = [&] {
    placement.ask(request);
    EXPECT_EQ(placement.take({.at = own, .sequence = request++, .scale = 1.5}), M::Answered);
  };
  placement.fit({500, 400}, kDesk, kFrame, 1.5);
  EXPECT_EQ(placement.take(rounded), M::Rounding);
  fitted_again();
  EXPECT_EQ(placement.take(rounded), M::Rounding);
  fitted_again();
  EXPECT_EQ(placement.take(rounded), M::Same) << "a third time under the same scale";
  fitted_again();
  placement.fit({500, 400}, kDesk, kFrame, 1);
  placement.fit({500, 400}, kDesk, kFrame, 1.5);
  EXPECT_EQ(placement.take(rounded), M::Rounding) << "under a new scale";
  EXPECT_EQ(placement.given(), own);
}

// A report the server sent before it read the fit's request cannot be the
// window manager's answer to it, across the wrap of the numbers too.
TEST(ManagedPlacement, AReportIsBeforeTheFitsRequestOnlyWhenTheServerSentItBeforeReadingIt) {
  struct Case {
    std::uint32_t event, request;
    bool before;
  };
  const Case cases[] = {
      {99, 100, true},
      {100, 100, false},
      {101, 100, false},
      {0xFFFFFFF0u, 5, true},   // the request's number has wrapped, the event's not yet
      {3, 0xFFFFFFF0u, false},  // the event came after the wrap
  };
  for (const Case& c : cases) EXPECT_EQ(sent_before(c.event, c.request), c.before) << c.event << " " << c.request;
}

}  // namespace
