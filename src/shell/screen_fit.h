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
#include <utility>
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
  // which holds anything) it shares with a frame of `frame`. Its place, frame
  // and all, is kept where every part of it is on one of `screens` (the
  // available areas of them all; none: `area` alone), across a seam too.
  void fit(PixelSize minimum, const ScreenRect& area, FrameMargins frame, double scale,
           const std::vector<ScreenRect>& screens = {});

  // ---- The exchange with the window manager
  //
  // A fit asked of the window manager is one exchange, and one at a time. It
  // starts with the request and its number, and ends with the first report the
  // manager sent after handling it, at whatever size and place it gives
  // (Answered), or the window's unchanged geometry sent back (Refused), or
  // after a short time with no answer (time_out): ICCCM promises a report, real
  // or synthetic, for every request a manager handles, and the X server numbers
  // each event with the last request it had read, so a report sent before it
  // read the fit's request is not the answer. What the program lifted for the
  // exchange (the smallest size) comes back at its end on every path. A report
  // meanwhile that the program did not cause is the operator's, and once the
  // exchange is over the window is fitted again from there.

  // Qt maps the window at `at`: what the manager reports until the exchange of
  // the fit after the map is over is its placing and framing of the window.
  void map(const ScreenRect& at);
  // The screens changed: a manager moves its windows onto what is left of
  // them, which is its own placing too, until the fit for the new screens.
  void screens_changed() { placing_ = true; }
  // The fit after a map or a change of screens found the window where it wants
  // it, and asks nothing: the manager's placing of the window is over.
  void placed() { placing_ = false; }
  // The fit asks the manager for `shown()` in the request numbered `request`.
  void ask(std::uint32_t request);
  bool asking() const { return open_.has_value(); }
  // No answer came in time: the exchange is over. A late answer is still known
  // as the manager's.
  void time_out();
  // The window is to be fitted again once the exchange is over: the operator
  // moved or resized it since the fit was asked (which was worked out from
  // where it was before), or another fit came up meanwhile.
  void want_refit() { fit_waits_ = true; }
  // Whether the operator moved or resized the window since the fit was asked.
  bool moved_meanwhile() const { return refit_; }
  // Whether the window is to be fitted again, and no longer.
  bool take_refit() { return std::exchange(refit_, false) | std::exchange(fit_waits_, false); }

  // What the window manager reported the window at.
  struct Report {
    ScreenRect at;
    // The last of the program's requests on its connection that the server had
    // read when it sent the report.
    std::uint32_t sequence = 0;
    // The window is maximised or full screen in this report.
    bool managed_state = false;
    // A change of scale is being followed.
    bool following_scale = false;
    // Qt's own idea of the window's size, in logical pixels.
    PixelSize qt_logical;
    double scale = 1;
  };
  // What a report was: nothing new; the manager's answer to the fit or its
  // refusal, which end the exchange; the manager's own (its mapping, a
  // maximised or full-screen state and the way out of it, a late answer); Qt's
  // rounding of the window's logical size under the scale being followed (to
  // be fitted again); or the operator's resize or move.
  enum class Meaning { Same, Answered, Refused, Forced, Rounding, Resized, Moved };
  // Takes a report against the last one: only the operator's resize or move
  // changes `given`.
  Meaning take(const Report& report);
  const ScreenRect& reported() const { return reported_; }

  // The manager has the window maximised or full screen, or has had it and is
  // restoring it (its reports on the way out are its own, until restored()).
  bool in_managed_state() const { return state_ == State::Managed; }
  bool restoring() const { return state_ == State::Restoring; }
  // Qt saw the manager's state go before a report did.
  void leave_managed_state() {
    if (state_ == State::Managed) state_ = State::Restoring;
  }
  // The manager's reports on the way out have been quiet for a while: the
  // window is restored. At its size from before but elsewhere, the operator
  // dragged it out (a manager restores a dragged window under the pointer), and
  // where they dropped it is their place (Moved).
  Meaning restored();

 private:
  struct Exchange {
    ScreenRect asked, from;
    std::uint32_t request = 0;
    double scale = 1;
  };
  // Whether `at` is the manager's answer to `asked`: its size or place as asked
  // (where the fit changes them), to the pixel that a manager's rounding to its
  // resize increments or a scale's whole pixels allows, or unchanged.
  static bool answers(const Exchange& exchange, const ScreenRect& at);

  ScreenRect given_;
  ScreenRect shown_;
  ScreenRect reported_ = given_;
  PixelSize shown_logical_;
  PixelSize smallest_;
  double scale_ = 1;
  std::optional<Exchange> open_;
  // The last exchange that timed out, whose answer may still come.
  std::optional<Exchange> late_;
  bool placing_ = false;
  bool refit_ = false;
  bool fit_waits_ = false;
  enum class State { Normal, Managed, Restoring } state_ = State::Normal;
  // Where the window was when the manager maximised it.
  ScreenRect before_managed_;
  // Fits run for Qt's rounding since the last change of scale.
  int rounding_refits_ = 0;
};

// Whether the X server sent an event before it had read the request numbered
// `request` on the same connection: the event's number is that of the last
// request read when it was sent (xcb widens it to 32 bits, which wrap).
inline bool sent_before(std::uint32_t event, std::uint32_t request) {
  return static_cast<std::int32_t>(event - request) < 0;
}

}  // namespace quorix
