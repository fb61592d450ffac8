// Keeping a window that no window manager places (the side windows) wholly on
// the screens: every part of it on some monitor. Decided here without Qt, so the rule is tested without a display;
// window_fit.cpp feeds it the screens and the window as Qt has them.
//
// A window manager pulls its windows back when a monitor goes away or the
// scale changes; nothing does that for an unmanaged window, so a place saved
// on a monitor that is gone, or under another scale, would open out of reach.
#pragma once

#include <optional>
#include <vector>

namespace quorix {

// A rectangle in one coordinate space (the desktop's logical pixels), its
// right and bottom edges excluded.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Whether every part of `window` lies on one of `screens`: wholly on one, or
// across the seam of monitors that together cover it.
bool wholly_on_the_screens(const ScreenRect& window, const std::vector<ScreenRect>& screens);

// Where a window goes when the screens are `screens`, or nothing when it stays:
// - back to `wanted`, the place the operator left it at, when that lies wholly
//   on the screens again (a monitor came back);
// - otherwise it stays where it is (`current`) when that lies wholly on the
//   screens: a window every part of which is on a monitor is never moved;
// - otherwise onto the screen it overlaps most, else the nearest one, moved in
//   only as far as needed and shrunk to the screen where it is larger.
// With no screen at all (a reconfiguration in progress) it stays.
std::optional<ScreenRect> refit(const ScreenRect& current, const ScreenRect& wanted,
                                const std::vector<ScreenRect>& screens);

}  // namespace quorix
