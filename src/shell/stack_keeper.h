// Keeps the program's unmanaged windows above the managed ones, on an X
// connection of its own (plain XCB: Qt's connection would hand the root
// window's structure events to its own handlers, which re-read the screens on
// each). Private to src/shell; the shell watches fd() and calls on_events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shell/stacking_rules.h"

struct xcb_connection_t;

namespace quorix {

class StackKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  // Nothing when no X display answers.
  static std::unique_ptr<StackKeeper> open();
  ~StackKeeper();
  StackKeeper(const StackKeeper&) = delete;
  StackKeeper& operator=(const StackKeeper&) = delete;

  int fd() const;
  // A window to keep on top whenever it is shown; and no longer.
  void keep(std::uint32_t window);
  void drop(std::uint32_t window);

  // Reads every event that has come and, if one could have put a window above
  // a kept one (or `check_anyway`), checks the stacking and restacks the kept
  // windows as the stacking rules say. Answers when to come back if the raise
  // budget held a restack back.
  std::optional<Clock::time_point> on_events(Clock::time_point now, bool check_anyway = false);

  // For the log: stacking events read, stackings checked, raises made.
  struct Counts {
    std::uint64_t events = 0, checks = 0, raises = 0;
  };
  Counts counts() const { return counts_; }

 private:
  explicit StackKeeper(xcb_connection_t* c);
  bool read_events();
  std::optional<Clock::time_point> check(Clock::time_point now);
  bool holds_client(std::uint32_t window, int depth);

  xcb_connection_t* c_;
  std::uint32_t root_ = 0;
  std::uint32_t wm_state_ = 0;
  std::vector<std::uint32_t> kept_;
  std::vector<std::uint32_t> shown_;  // the kept windows mapped now
  // The locker, menu or notification that held them under a covering window
  // at the last check: its unmap or destroy restacks nothing itself, but
  // leaves them under that window, so it starts a check.
  std::uint32_t cap_ = 0;
  RaiseBudget budget_;
  Counts counts_;
};

}  // namespace quorix
