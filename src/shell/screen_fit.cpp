#include "shell/screen_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace quorix {
namespace {

bool contains(const ScreenRect& outer, const ScreenRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         std::int64_t{inner.x} + inner.width <= std::int64_t{outer.x} + outer.width &&
         std::int64_t{inner.y} + inner.height <= std::int64_t{outer.y} + outer.height;
}

// The length two spans [a, a+la) and [b, b+lb) share, or minus the gap between them.
std::int64_t shared(std::int64_t a, std::int64_t la, std::int64_t b, std::int64_t lb) {
  return std::min(a + la, b + lb) - std::max(a, b);
}

// The screen a window belongs to: the one it overlaps most, else the one
// nearest it; the first of equals (Qt lists the primary screen first).
const ScreenRect& nearest(const ScreenRect& w, const std::vector<ScreenRect>& screens) {
  const ScreenRect* best = &screens.front();
  std::int64_t best_area = 0;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const ScreenRect& s : screens) {
    const std::int64_t dx = shared(w.x, w.width, s.x, s.width);
    const std::int64_t dy = shared(w.y, w.height, s.y, s.height);
    if (dx > 0 && dy > 0) {
      if (dx * dy > best_area) {
        best_area = dx * dy;
        best = &s;
      }
      continue;
    }
    if (best_area > 0) continue;
    const std::int64_t gx = std::max<std::int64_t>(0, -dx), gy = std::max<std::int64_t>(0, -dy);
    if (gx * gx + gy * gy < best_distance) {
      best_distance = gx * gx + gy * gy;
      best = &s;
    }
  }
  return *best;
}

// A rectangle by its edges, wide enough that no edge overflows.
struct Span {
  std::int64_t x0, y0, x1, y1;
};

Span span_of(const ScreenRect& r) { return {r.x, r.y, std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height}; }

}  // namespace

bool wholly_on_the_screens(const ScreenRect& window, const std::vector<ScreenRect>& screens) {
  if (std::any_of(screens.begin(), screens.end(), [&](const ScreenRect& s) { return contains(s, window); }))
    return true;
  if (window.width <= 0 || window.height <= 0) return false;
  // What no screen has covered yet, cut by each screen in turn into the parts
  // outside it (above, below, left and right of it); covered when none is left.
  std::vector<Span> open = {span_of(window)};
  for (const ScreenRect& s : screens) {
    if (s.width <= 0 || s.height <= 0) continue;
    const Span c = span_of(s);
    std::vector<Span> left;
    for (const Span& r : open) {
      if (r.x1 <= c.x0 || c.x1 <= r.x0 || r.y1 <= c.y0 || c.y1 <= r.y0) {
        left.push_back(r);
        continue;
      }
      if (r.y0 < c.y0) left.push_back({r.x0, r.y0, r.x1, c.y0});
      if (c.y1 < r.y1) left.push_back({r.x0, c.y1, r.x1, r.y1});
      const std::int64_t y0 = std::max(r.y0, c.y0), y1 = std::min(r.y1, c.y1);
      if (r.x0 < c.x0) left.push_back({r.x0, y0, c.x0, y1});
      if (c.x1 < r.x1) left.push_back({c.x1, y0, r.x1, y1});
    }
    open = std::move(left);
    if (open.empty()) return true;
  }
  return false;
}

std::optional<ScreenRect> shown_place(const ScreenRect& given, const std::vector<ScreenRect>& screens) {
  if (screens.empty()) return std::nullopt;
  if (wholly_on_the_screens(given, screens)) return given;
  const ScreenRect& s = nearest(given, screens);
  ScreenRect to;
  to.width = std::min(given.width, s.width);
  to.height = std::min(given.height, s.height);
  to.x = static_cast<int>(std::clamp<std::int64_t>(given.x, s.x, std::int64_t{s.x} + s.width - to.width));
  to.y = static_cast<int>(std::clamp<std::int64_t>(given.y, s.y, std::int64_t{s.y} + s.height - to.height));
  return to;
}

Placement::Placement(const ScreenRect& given, double scale) : given_(given), shown_(given), scale_(scale) {}

void Placement::move(int x, int y, double scale) {
  given_.x = shown_.x = x;
  given_.y = shown_.y = y;
  scale_ = scale;
}

void Placement::resize(const ScreenRect& at, double scale) {
  given_ = shown_ = at;
  scale_ = scale;
}

Placement::Change Placement::fit(const std::vector<ScreenRect>& screens, double scale) {
  const Change change{shown_, std::abs(scale - scale_) > 1e-9};
  scale_ = scale;
  if (auto to = shown_place(given_, screens)) shown_ = *to;
  return change;
}

void ManagedPlacement::move(int x, int y) {
  given_.x = shown_.x = x;
  given_.y = shown_.y = y;
}

void ManagedPlacement::resize(const ScreenRect& at) { given_ = shown_ = at; }

void ManagedPlacement::fit(PixelSize minimum, const ScreenRect& area, FrameMargins frame, double scale,
                           const std::vector<ScreenRect>& screens) {
  // One side at a time: the minimum in device pixels, rounded up so that the
  // window is never below it; the room rounded down into logical pixels; and
  // what Qt is told, which it multiplies back by the scale.
  auto side = [scale](int given, int minimum, int room, int& shown, int& logical, int& smallest) {
    const int least = static_cast<int>(std::ceil(minimum * scale - 1e-9));
    int want = std::max(given, least);
    int most = std::numeric_limits<int>::max();
    smallest = minimum;
    if (room > 0) {
      want = std::min(want, room);
      most = static_cast<int>(std::floor(room / scale + 1e-9));
      smallest = std::min(minimum, most);
    }
    logical = std::clamp(static_cast<int>(std::lround(want / scale)), smallest, std::max(smallest, most));
    shown = static_cast<int>(std::lround(logical * scale));
  };
  if (std::abs(scale - scale_) > 1e-9) rounding_refits_ = 0;
  scale_ = scale;
  const bool known = area.width > 0 && area.height > 0;
  const int room_w = known ? area.width - frame.left - frame.right : 0;
  const int room_h = known ? area.height - frame.top - frame.bottom : 0;
  side(given_.width, minimum.width, room_w, shown_.width, shown_logical_.width, smallest_.width);
  side(given_.height, minimum.height, room_h, shown_.height, shown_logical_.height, smallest_.height);
  // The place as the side windows' is found, by the frame's outer edges: the
  // given one while the frame lies on the screen at the size shown now, else
  // moved in as far as needed.
  shown_.x = given_.x;
  shown_.y = given_.y;
  if (!known) return;
  const ScreenRect outer{given_.x - frame.left, given_.y - frame.top, shown_.width + frame.left + frame.right,
                         shown_.height + frame.top + frame.bottom};
  if (const auto to = shown_place(outer, screens.empty() ? std::vector<ScreenRect>{area} : screens)) {
    shown_.x = to->x + frame.left;
    shown_.y = to->y + frame.top;
  }
}

namespace {

// Within a pixel per unit of scale: what a scale's whole pixels, or a window
// manager's rounding to its resize increments, can make of a side or a place.
bool near(int a, int b, double scale) { return std::abs(a - b) <= static_cast<int>(std::ceil(scale)); }
bool near_place(const ScreenRect& a, const ScreenRect& b, double scale) {
  return near(a.x, b.x, scale) && near(a.y, b.y, scale);
}
bool near_size(const ScreenRect& a, const ScreenRect& b, double scale) {
  return near(a.width, b.width, scale) && near(a.height, b.height, scale);
}

// Whether `now` is what Qt makes of a side of `last` device pixels when it
// sets the window back to its logical size under `scale`: that logical size
// (Qt's own, or `last` in logical pixels, cut or rounded) times the scale,
// within a pixel per unit of scale.
bool qt_rounding(int last, int now, int qt_logical, double scale) {
  if (now == last) return true;
  if (!near(now, last, scale)) return false;
  for (const double logical : {std::floor(last / scale), std::round(last / scale), double(qt_logical)}) {
    if (std::lround(logical * scale) == now) return true;
  }
  return false;
}

}  // namespace

void ManagedPlacement::map(const ScreenRect& at) {
  reported_ = at;
  placing_ = true;
}

void ManagedPlacement::ask(std::uint32_t request) {
  open_ = Exchange{shown_, reported_, request, scale_};
  refit_ = fit_waits_ = false;
}

void ManagedPlacement::time_out() {
  if (!open_) return;
  late_ = open_;
  open_.reset();
  placing_ = false;
}

bool ManagedPlacement::answers(const Exchange& exchange, const ScreenRect& at) {
  const ScreenRect& asked = exchange.asked;
  const ScreenRect& from = exchange.from;
  if (at == from) return true;
  const bool place_asked = near_place(at, asked, exchange.scale);
  const bool size_asked = near_size(at, asked, exchange.scale);
  const bool moves = asked.x != from.x || asked.y != from.y;
  const bool sizes = asked.width != from.width || asked.height != from.height;
  if (!moves && !sizes) return place_asked && size_asked;
  if (moves && place_asked) return true;
  // Sized as asked, wherever the manager put it (to keep the frame on the
  // screen, say).
  const bool size_kept = at.width == from.width && at.height == from.height;
  if (sizes && !size_kept) return size_asked;
  // At the size from before and elsewhere: where the fit would resize the
  // window, the manager has not handled it yet and the place is the
  // operator's; where it only moves the window, a manager may put it short of
  // the place asked (on the screens as it knows them), nearer that than where
  // it was, while the operator's move goes its own way.
  if (sizes) return false;
  auto distance = [&at](const ScreenRect& r) { return std::abs(at.x - r.x) + std::abs(at.y - r.y); };
  return distance(asked) < distance(from);
}

// Only a report the program did not cause is the operator's: not the answer to
// its own fit, not the manager's placing of the window (at its map, on a
// change of screens), a maximised or
// full-screen state or the way out of it, and not Qt's rounding while a scale
// is being followed.
ManagedPlacement::Meaning ManagedPlacement::take(const Report& report) {
  const ScreenRect last = reported_;
  reported_ = report.at;
  if (report.managed_state) {
    if (state_ == State::Normal) before_managed_ = last;
    state_ = State::Managed;
    return Meaning::Forced;
  }
  if (state_ == State::Managed) state_ = State::Restoring;
  if (open_ && !sent_before(report.sequence, open_->request) && answers(*open_, report.at)) {
    const bool refused = report.at == open_->from && report.at != open_->asked;
    open_.reset();
    late_.reset();
    placing_ = false;
    return refused ? Meaning::Refused : Meaning::Answered;
  }
  if (state_ == State::Restoring || placing_) return Meaning::Forced;
  if (late_ && !sent_before(report.sequence, late_->request) && report.at != late_->from &&
      answers(*late_, report.at)) {
    late_.reset();
    return Meaning::Forced;
  }
  if (report.at == last) return Meaning::Same;
  if (report.following_scale && near_place(report.at, last, report.scale) &&
      qt_rounding(last.width, report.at.width, report.qt_logical.width, report.scale) &&
      qt_rounding(last.height, report.at.height, report.qt_logical.height, report.scale)) {
    // Fitted again a few times at most, should Qt keep at it.
    return rounding_refits_++ < 2 ? Meaning::Rounding : Meaning::Same;
  }
  if (open_ || late_) refit_ = true;
  if (report.at.width != last.width || report.at.height != last.height) {
    // Where a scale has moved the window in, that place is the scale's: the
    // operator's resize there gives the size alone (the manager may move the
    // window a little more to keep a grown frame on the screen).
    const bool moved_in = shown_.x != given_.x || shown_.y != given_.y;
    const ScreenRect place = given_;
    resize(report.at);
    if (moved_in) {
      given_.x = place.x;
      given_.y = place.y;
    }
    return Meaning::Resized;
  }
  move(report.at.x, report.at.y);
  return Meaning::Moved;
}

ManagedPlacement::Meaning ManagedPlacement::restored() {
  if (state_ != State::Restoring) return Meaning::Same;
  state_ = State::Normal;
  // At the size from before but elsewhere: dragged out.
  if (!near_size(reported_, before_managed_, scale_) || near_place(reported_, before_managed_, scale_)) {
    return Meaning::Same;
  }
  move(reported_.x, reported_.y);
  return Meaning::Moved;
}

}  // namespace quorix
