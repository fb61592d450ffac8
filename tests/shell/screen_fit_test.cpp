// Where an unmanaged window shows on the screens there are: where the operator
// put it while every part of that is on some monitor (across a seam too), else
// on the screen it overlaps most or lies nearest, whole where it fits and
// shrunk where it does not; and that what the operator gave it is kept, to go
// back to and to save, whatever screens and scales come and go. And the size a
// managed window is shown at under each scale: the one it was given, larger
// while a scale's minimum asks for it, never larger than its screen holds.
#include "shell/screen_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace quorix {
// How a failed check shows a rectangle and a size.
void PrintTo(const ScreenRect& r, std::ostream* out) { *out << r.x << ',' << r.y << ' ' << r.width << 'x' << r.height; }
void PrintTo(const PixelSize& s, std::ostream* out) { *out << s.width << 'x' << s.height; }
}  // namespace quorix

namespace {

using quorix::ManagedSize;
using quorix::PixelSize;
using quorix::Placement;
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

// One step of a managed window's life: a fit under a scale, with the room its
// screen leaves it in device pixels (a 1920 x 1080 screen less a frame), or
// the operator's resize; then the size it is shown at, in device pixels and
// in the logical pixels Qt is told, and the smallest size it may take.
struct SizeStep {
  enum Kind { Fit, Resize } kind;
  double scale = 1;
  PixelSize room;  // Fit
  PixelSize shown;
  PixelSize logical;
  PixelSize smallest;
};
SizeStep fit_at(double scale, PixelSize room, PixelSize shown, PixelSize logical, PixelSize smallest) {
  return {SizeStep::Fit, scale, room, shown, logical, smallest};
}
SizeStep resized(PixelSize to) { return {SizeStep::Resize, 1, {}, to, {}, {}}; }

struct SizeLife {
  const char* label;
  PixelSize given;    // the program's size under the scale it was made at
  PixelSize minimum;  // logical pixels
  std::vector<SizeStep> steps;
  PixelSize kept;  // what the window was given at the end
};

// The main window's and the Hotkeys window's sizes and smallest sizes.
const PixelSize kMain{1440, 920}, kMainMinimum{960, 640};
const PixelSize kHotkeys{880, 780}, kHotkeysMinimum{680, 520};
// 1920 x 1080 less a frame 2 px wide and 25 px high.
const PixelSize kRoom{1918, 1055};

TEST(ManagedSize, AWindowIsShownAtItsOwnSizeLargerOnlyWhileAScaleAsksAndNeverBeyondItsScreen) {
  const SizeLife lives[] = {
      {"the main window through 1.5 and back: at its minimum while 1.5 lasts, its own size again at 1",
       kMain,
       kMainMinimum,
       {fit_at(1, kRoom, kMain, kMain, kMainMinimum),
        fit_at(1.5, kRoom, {1440, 960}, {960, 640}, kMainMinimum),
        fit_at(1, kRoom, kMain, kMain, kMainMinimum)},
       kMain},
      {"the main window through 2, whose minimum the screen cannot hold: as large as the screen, and back",
       kMain,
       kMainMinimum,
       {fit_at(2, kRoom, {1918, 1054}, {959, 527}, {959, 527}), fit_at(1, kRoom, kMain, kMain, kMainMinimum)},
       kMain},
      {"the Hotkeys window through 1.5 and 2 and back",
       kHotkeys,
       kHotkeysMinimum,
       {fit_at(1.5, kRoom, {1020, 780}, {680, 520}, kHotkeysMinimum),
        fit_at(2, kRoom, {1360, 1040}, {680, 520}, kHotkeysMinimum),
        fit_at(1, kRoom, kHotkeys, kHotkeys, kHotkeysMinimum)},
       kHotkeys},
      {"resized by the operator at 2: that size, not the minimum nor the old size, at 1",
       kHotkeys,
       kHotkeysMinimum,
       {fit_at(2, kRoom, {1360, 1040}, {680, 520}, kHotkeysMinimum), resized({1500, 1040}),
        fit_at(1, kRoom, {1500, 1040}, {1500, 1040}, kHotkeysMinimum)},
       {1500, 1040}},
      {"resized at 1 and then through 2: its new size back at 1",
       kMain,
       kMainMinimum,
       {fit_at(1, kRoom, kMain, kMain, kMainMinimum), resized({1200, 700}),
        fit_at(2, kRoom, {1918, 1054}, {959, 527}, {959, 527}),
        fit_at(1, kRoom, {1200, 700}, {1200, 700}, kMainMinimum)},
       {1200, 700}},
      {"larger than its screen: shown as large as the screen holds, its size kept for a larger screen",
       {2400, 1400},
       kMainMinimum,
       {fit_at(1, kRoom, kRoom, kRoom, kMainMinimum),
        fit_at(1, {2558, 1415}, {2400, 1400}, {2400, 1400}, kMainMinimum)},
       {2400, 1400}},
      {"at 1.25 a minimum of no whole number of device pixels: rounded up, never below it",
       {800, 600},
       {681, 521},
       {fit_at(1.25, kRoom, {853, 653}, {682, 522}, {681, 521})},
       {800, 600}},
      {"no screen known (mid-reconfiguration): only the minimum counts",
       kMain,
       kMainMinimum,
       {fit_at(2, {0, 0}, {1920, 1280}, {960, 640}, kMainMinimum)},
       kMain},
  };
  for (const SizeLife& life : lives) {
    ManagedSize size(life.given);
    for (size_t i = 0; i < life.steps.size(); ++i) {
      const SizeStep& step = life.steps[i];
      if (step.kind == SizeStep::Resize) {
        size.resize(step.shown);
        EXPECT_EQ(size.shown(), step.shown) << life.label << ", step " << i;
        continue;
      }
      size.fit(life.minimum, step.room, step.scale);
      EXPECT_EQ(size.shown(), step.shown) << life.label << ", step " << i;
      EXPECT_EQ(size.shown_logical(), step.logical) << life.label << ", step " << i;
      EXPECT_EQ(size.smallest(), step.smallest) << life.label << ", step " << i;
      if (step.room.width > 0) {
        EXPECT_LE(size.shown().width, step.room.width) << life.label << ", step " << i << ": wider than its screen";
        EXPECT_LE(size.shown().height, step.room.height) << life.label << ", step " << i << ": higher than its screen";
      }
      EXPECT_GE(size.shown_logical().width, size.smallest().width) << life.label << ", step " << i;
      EXPECT_GE(size.shown_logical().height, size.smallest().height) << life.label << ", step " << i;
    }
    EXPECT_EQ(size.given(), life.kept) << life.label;
  }
}

}  // namespace
