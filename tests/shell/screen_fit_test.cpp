// Where an unmanaged window goes when the screens change: nowhere while every
// part of it is on some monitor (across a seam too), back to where the operator left it once that is on a
// screen again, else onto the screen it overlaps most or lies nearest,
// whole where it fits and shrunk where it does not.
#include "shell/screen_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using quorix::refit;
using quorix::ScreenRect;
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
  std::optional<ScreenRect> to;  // nothing: it stays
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
    // Never moved before: the operator wants it where it is.
    const auto to = refit(c.current, c.current, c.screens);
    EXPECT_EQ(to, c.to) << c.label;
    if (to) {
      EXPECT_TRUE(quorix::wholly_on_the_screens(*to, c.screens)) << c.label;
      EXPECT_EQ(refit(*to, c.current, c.screens), std::nullopt) << c.label << ": a second fit moves nothing";
    }
  }
}

TEST(ScreenFit, AWindowMovedOffAGoneMonitorGoesBackWhenItReturns) {
  const ScreenRect wanted{2600, 300, 320, 420};
  const ScreenRect fitted{1600, 300, 320, 420};
  const Case cases[] = {
      {"docked again: back where the operator left it", fitted, {kLeft, kRight}, wanted},
      {"still undocked: stays where the fit put it", fitted, {kLeft}, std::nullopt},
      {"another monitor that does not hold the place: stays", fitted, {kLeft, ScreenRect{1920, 0, 600, 800}}, std::nullopt},
      {"shrunk on a small screen, back whole on the big one", ScreenRect{0, 0, 960, 540},
       {kLeft, kRight}, wanted},
  };
  for (const Case& c : cases) EXPECT_EQ(refit(c.current, wanted, c.screens), c.to) << c.label;
  // Left across the seam of two monitors, and the right one came back.
  EXPECT_EQ(refit(ScreenRect{1600, 300, 320, 420}, ScreenRect{1800, 300, 320, 420}, {kLeft, kSmallRight}),
            ScreenRect({1800, 300, 320, 420}));
}

}  // namespace
