// When and how high the program raises its own unmanaged windows (the side
// windows), and how often. Decided here without X or Qt, so the rules are
// tested without a display; stack_keeper.cpp feeds them what the X server
// reports and sends the restack they answer.
//
// No window manager stacks an unmanaged window, so nothing keeps it above a
// window the manager raises (a focused fullscreen game above all). The program
// watches the stacking itself and, when something that counts covers one of
// its windows (a window the manager would manage, or a manager's frame, which
// some managers make unmanaged too), puts its windows just above the highest
// such window, and no higher: unmanaged windows that hold no client (screen
// lockers, menus, tooltips, notifications, a game's own popups) stay above
// them. When such a window lies below the covering one, the program's windows
// go no higher than just under it: they never go over a locker, even when the
// manager raised a window over the locker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "shell/screen_fit.h"

namespace quorix {

// One child of the root window as the server lists it.
struct StackedWindow {
  std::uint32_t id = 0;
  bool viewable = false;
  // Override-redirect: left alone by any window manager.
  bool unmanaged = false;
  // Where it is, in the root window's pixels, border included.
  ScreenRect rect;
};

// One ConfigureWindow: `window` goes just above (or just below) `sibling`.
struct Restack {
  std::uint32_t window = 0;
  std::uint32_t sibling = 0;
  bool above = true;
  friend bool operator==(const Restack&, const Restack&) = default;
};

// What one look at the stack decides.
struct StackPlan {
  // The restacks that put the program's shown windows, in their own order,
  // just above the highest window that counts and covers one of them (or just
  // below the lowest locker, menu or the like that lies under that window and
  // over one of them); none when nothing that counts covers them or they are
  // there already.
  std::vector<Restack> moves;
  // The locker, menu or the like that holds them under a covering window, 0
  // when none does: once it goes, they belong above that window again.
  std::uint32_t cap = 0;
};

// `stack` is bottom to top; `ours` the windows kept on top, shown or not.
// `holds_client` answers whether an unmanaged window is a window manager's
// frame around a client; it is asked only about unmanaged windows above and
// over one of ours, once each.
StackPlan restacks(const std::vector<StackedWindow>& stack, const std::vector<std::uint32_t>& ours,
                   const std::function<bool(std::uint32_t)>& holds_client);

// At most `burst` raises in any `period`, so two programs that each insist on
// being on top cannot spin; a raise held back is retried when the budget allows.
class RaiseBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RaiseBudget(int burst = 8, Clock::duration period = std::chrono::seconds(1))
      : burst_(burst), period_(period) {}
  // Spends one raise at `now`, or answers false when the budget is used up.
  bool take(Clock::time_point now);
  // When the next raise is allowed (now or earlier when it already is).
  Clock::time_point next_allowed() const;

 private:
  int burst_;
  Clock::duration period_;
  std::deque<Clock::time_point> spent_;
};

}  // namespace quorix
