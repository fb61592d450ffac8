// Keeping a window that no window manager places (the side windows) wholly on
// the screens, every part of it on some monitor, without losing the place the
// operator gave it; and a managed window (the main and Hotkeys windows) at the
// place and size the operator gave it through a change of scale, larger or
// moved only while a scale's minimum asks for it. Decided here without Qt, so the rules are
// tested without a display; window_fit.cpp feeds them the screens and the
// window as Qt has them and applies the answer.
//
// A window manager pulls its windows back when a monitor goes away or the
// scale changes; nothing does that for an unmanaged window, so a place saved
// on a monitor that is gone, or under another scale, would open out of reach.
#pragma once

#include <cstdint>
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

// The window manager's frame around a managed window, in device pixels.
struct FrameMargins {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// One managed window's two rectangles, its inside as the X server has it, in
// the screen's device pixels, which is what a window manager keeps of a
// window across a change of scale, as it does of every other program's; the
// sibling of Placement for the windows a manager frames:
// - `given`, where the operator put it and the size they resized it to (at
//   first the program's size under the scale it was made at, and the place the
//   window was first shown at). Only the operator changes it;
// - `shown`, `given` grown to the window's smallest size under the scale
//   there is now, no larger than the room its screen leaves it (to the pixel
//   that whole logical pixels allow), and moved in only as far as its frame
//   must be to lie on that screen. A scale whose minimum is larger than
//   `given` makes the window larger, or moves it, only while it lasts, and no
//   scale leaves it larger than its screen.
class ManagedPlacement {
 public:
  explicit ManagedPlacement(const ScreenRect& given) : given_(given), shown_(given) {}

  const ScreenRect& given() const { return given_; }
  const ScreenRect& shown() const { return shown_; }
  // `shown`'s size in logical pixels under the scale of the last fit, as Qt is
  // told it: never beyond the room, never below `smallest`.
  const PixelSize& shown_logical() const { return shown_logical_; }
  // The smallest size the window may take under the scale of the last fit, in
  // logical pixels: its minimum, or the room where the room is smaller, so
  // that the window manager holds it to the screen and not to a minimum the
  // screen cannot hold.
  const PixelSize& smallest() const { return smallest_; }

  // The operator moved the window's inside to `x`, `y`: a move keeps the size
  // they gave it, however it is shown now.
  void move(int x, int y);
  // The operator resized the window to `at`: that is its size and place now,
  // whatever scale it is under.
  void resize(const ScreenRect& at);
  // The window's smallest size is `minimum` logical pixels under `scale`, and
  // it is on a screen whose available `area` (device pixels; empty: unknown,
  // which holds anything) it shares with a frame of `frame`.
  void fit(PixelSize minimum, const ScreenRect& area, FrameMargins frame, double scale);

  // What the window manager reported the window at, with what the program
  // knew of that moment.
  struct Report {
    ScreenRect at;
    // The window's state is the manager's (maximised or full screen) in this
    // report or the one before, which it leaves with.
    bool managed_state = false;
    // The first report after the program asked for a place or a size.
    bool answer = false;
    // A change of scale is being followed.
    bool following_scale = false;
    // Qt's own idea of the window's size, in logical pixels.
    PixelSize qt_logical;
    double scale = 1;
  };
  // What a report was: nothing new, what the window manager or Qt made of the
  // program's own fit, Qt's rounding of the window's logical size under the
  // scale being followed (to be fitted again), or the operator's resize or move.
  enum class Meaning { Same, Forced, Rounding, Resized, Moved };
  // Takes a report against the last one: only the operator's resize or move
  // changes `given`.
  Meaning take(const Report& report);
  const ScreenRect& reported() const { return reported_; }

 private:
  ScreenRect given_;
  ScreenRect shown_;
  ScreenRect reported_ = given_;
  PixelSize shown_logical_;
  PixelSize smallest_;
};

// Whether the X server sent an event before it had read the request numbered
// `request` on the same connection: the event's number is that of the last
// request read when it was sent (xcb widens it to 32 bits, which wrap).
inline bool sent_before(std::uint32_t event, std::uint32_t request) {
  return static_cast<std::int32_t>(event - request) < 0;
}

}  // namespace quorix
