// Keeping a window that no window manager places (the side windows) wholly on
// the screens, every part of it on some monitor, without losing the place the
// operator gave it. Decided here without Qt, so the rule is tested without a
// display; window_fit.cpp feeds it the screens and the window as Qt has them
// and applies the answer.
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

}  // namespace quorix
