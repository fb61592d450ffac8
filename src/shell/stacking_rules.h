// When the program raises its own unmanaged windows (the side windows) and how
// often. Decided here without X or Qt, so the rules are tested without a
// display; stack_keeper.cpp feeds them what the X server reports.
//
// No window manager stacks an unmanaged window, so nothing keeps it above a
// window the manager raises (a focused fullscreen game above all). The program
// watches the stacking itself and raises its windows when something that
// counts went above one of them: a window the manager would manage, or a
// manager's frame (which some managers make unmanaged too). Menus, tooltips
// and screen lockers hold no client and stay above.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace quorix {

// One child of the root window as the server lists it.
struct StackedWindow {
  std::uint32_t id = 0;
  bool viewable = false;
  // Override-redirect: left alone by any window manager.
  bool unmanaged = false;
};

// The program's windows to raise, bottom first so their own order stays, or
// none when nothing that counts lies above any of them. `stack` is bottom to
// top; `ours` the windows kept on top, shown or not. `holds_client` answers
// whether an unmanaged window is a window manager's frame around a client; it
// is asked only about unmanaged windows above one of ours.
std::vector<std::uint32_t> windows_to_raise(const std::vector<StackedWindow>& stack,
                                            const std::vector<std::uint32_t>& ours,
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
