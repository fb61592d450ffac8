// Keeping a window that no window manager places (the side windows) wholly on
// the screens, every part of it on some monitor, without losing the place the
// operator gave it; and a managed window (the main and Hotkeys windows) at the
// size the operator gave it through a change of scale, larger only while a
// scale's minimum asks for it. Decided here without Qt, so the rules are
// tested without a display; window_fit.cpp feeds them the screens and the
// window as Qt has them and applies the answer.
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

// Where a window the operator put at `given` shows on `screens`: there when
// every part of it lies on some monitor (across seams too); otherwise on the
// screen it overlaps most, else the nearest one, moved in only as far as
// needed and shrunk to that screen where it is larger. Nothing with no screen
// at all (a reconfiguration in progress).
std::optional<ScreenRect> shown_place(const ScreenRect& given, const std::vector<ScreenRect>& screens);

// One unmanaged window's two places, in logical pixels:
// - `given`, where the operator put it: by dragging or resizing it, or in
//   quorix.json. Only the operator changes it, and it is what is saved;
// - `shown`, where it is on the screens there are now, at the scale there is
//   now: always shown_place(given) on those screens. Screens and scales change
//   only this one, so docking again, or going back to the old scale, brings
//   the window back to exactly `given`, and a window shrunk onto a small
//   screen keeps its size to save.
class Placement {
 public:
  // Built at `given` under `scale`, not yet fitted to any screens.
  Placement(const ScreenRect& given, double scale);

  const ScreenRect& given() const { return given_; }
  const ScreenRect& shown() const { return shown_; }
  double scale() const { return scale_; }

  // The operator moved the window's corner to `x`, `y` under `scale` (a
  // window carried onto a monitor of another scale takes that scale as its
  // own): a move keeps the size they gave it, however it is shown now.
  void move(int x, int y, double scale);
  // The operator resized the window, as it is shown, to `at`: that is its
  // size and place now.
  void resize(const ScreenRect& at, double scale);

  // What a fit did, for the log: where the window was shown before, and
  // whether the scale differs from the last one it was fitted or put under.
  struct Change {
    ScreenRect from;
    bool rescaled = false;
  };
  // The screens are `screens` now (logical pixels under `scale`): the window
  // is shown where shown_place puts `given` on them, or stays where it is
  // with no screen at all.
  Change fit(const std::vector<ScreenRect>& screens, double scale);

 private:
  ScreenRect given_;
  ScreenRect shown_;
  double scale_;
};

// A width and a height in pixels.
struct PixelSize {
  int width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// One managed window's two sizes, in the screen's device pixels, which is
// what a window manager keeps of a window across a change of scale, as it
// does of every other program's:
// - `given`, the size the operator resized it to, or the program's size for
//   it under the scale it was made at. Only the operator changes it;
// - `shown`, `given` grown to the window's smallest size under the scale
//   there is now, and no larger than the room its screen leaves it (to the
//   pixel that whole logical pixels allow). A scale whose minimum is larger
//   than `given` makes the window larger only while it lasts, and no scale
//   leaves it larger than its screen.
class ManagedSize {
 public:
  explicit ManagedSize(PixelSize given) : given_(given), shown_(given) {}

  const PixelSize& given() const { return given_; }
  const PixelSize& shown() const { return shown_; }
  // `shown` in logical pixels under the scale of the last fit, as Qt is told
  // it: never beyond the room, never below `smallest`.
  const PixelSize& shown_logical() const { return shown_logical_; }
  // The smallest size the window may take under the scale of the last fit, in
  // logical pixels: its minimum, or the room where the room is smaller, so
  // that the window manager holds it to the screen and not to a minimum the
  // screen cannot hold.
  const PixelSize& smallest() const { return smallest_; }

  // The operator resized the window to `to`: that is its size now, whatever
  // scale it is under.
  void resize(PixelSize to);
  // The window's smallest size is `minimum` logical pixels under `scale`, and
  // its screen leaves it `room` device pixels (its available area less the
  // window manager's frame; an empty room holds anything).
  void fit(PixelSize minimum, PixelSize room, double scale);

 private:
  PixelSize given_;
  PixelSize shown_;
  PixelSize shown_logical_;
  PixelSize smallest_;
};

}  // namespace quorix
