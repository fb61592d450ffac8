#include "shell/stacking_rules.h"

#include <algorithm>

namespace quorix {

std::vector<std::uint32_t> windows_to_raise(const std::vector<StackedWindow>& stack,
                                            const std::vector<std::uint32_t>& ours,
                                            const std::function<bool(std::uint32_t)>& holds_client) {
  auto is_ours = [&](std::uint32_t id) { return std::find(ours.begin(), ours.end(), id) != ours.end(); };
  std::vector<std::uint32_t> shown;  // ours on screen, bottom first
  bool covered = false;
  for (const StackedWindow& w : stack) {
    if (!w.viewable) continue;
    if (is_ours(w.id)) {
      shown.push_back(w.id);
    } else if (!shown.empty() && !covered) {
      covered = !w.unmanaged || (holds_client && holds_client(w.id));
    }
  }
  if (!covered) return {};
  return shown;
}

bool RaiseBudget::take(Clock::time_point now) {
  while (!spent_.empty() && now - spent_.front() >= period_) spent_.pop_front();
  if (static_cast<int>(spent_.size()) >= burst_) return false;
  spent_.push_back(now);
  return true;
}

RaiseBudget::Clock::time_point RaiseBudget::next_allowed() const {
  if (static_cast<int>(spent_.size()) < burst_) return Clock::time_point::min();
  return spent_.front() + period_;
}

}  // namespace quorix
