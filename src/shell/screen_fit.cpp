#include "shell/screen_fit.h"

#include <algorithm>
#include <cstdint>
#include <limits>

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

}  // namespace

bool wholly_on_a_screen(const ScreenRect& window, const std::vector<ScreenRect>& screens) {
  return std::any_of(screens.begin(), screens.end(), [&](const ScreenRect& s) { return contains(s, window); });
}

std::optional<ScreenRect> refit(const ScreenRect& current, const ScreenRect& wanted,
                                const std::vector<ScreenRect>& screens) {
  if (screens.empty()) return std::nullopt;
  ScreenRect to = current;
  if (wholly_on_a_screen(wanted, screens)) {
    to = wanted;
  } else if (!wholly_on_a_screen(current, screens)) {
    const ScreenRect& s = nearest(current, screens);
    to.width = std::min(current.width, s.width);
    to.height = std::min(current.height, s.height);
    to.x = std::clamp(current.x, s.x, s.x + s.width - to.width);
    to.y = std::clamp(current.y, s.y, s.y + s.height - to.height);
  }
  if (to == current) return std::nullopt;
  return to;
}

}  // namespace quorix
