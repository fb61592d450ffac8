#include "shell/stacking_rules.h"

#include <algorithm>

namespace quorix {

namespace {

bool overlap(const ScreenRect& a, const ScreenRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

StackPlan restacks(const std::vector<StackedWindow>& stack, const std::vector<std::uint32_t>& ours,
                   const std::function<bool(std::uint32_t)>& holds_client) {
  auto is_ours = [&](std::uint32_t id) { return std::find(ours.begin(), ours.end(), id) != ours.end(); };
  // Only what is on screen matters; a window keeps its place while unmapped.
  std::vector<const StackedWindow*> shown_stack;
  for (const StackedWindow& w : stack)
    if (w.viewable) shown_stack.push_back(&w);

  std::vector<const StackedWindow*> shown;  // ours, bottom first
  const StackedWindow* covering = nullptr;  // the highest window that counts over one of ours
  const StackedWindow* barrier = nullptr;   // the lowest locker, menu or the like over one of ours
  for (const StackedWindow* w : shown_stack) {
    if (is_ours(w->id)) {
      shown.push_back(w);
      continue;
    }
    const bool over_ours =
        std::any_of(shown.begin(), shown.end(), [&](const StackedWindow* o) { return overlap(o->rect, w->rect); });
    if (!over_ours) continue;
    if (!w->unmanaged || (holds_client && holds_client(w->id))) {
      covering = w;
    } else if (!barrier) {
      barrier = w;
    }
  }
  if (!covering) return {};
  // A barrier under the covering window caps the raise: ours go just below it.
  const bool capped = barrier && std::find(shown_stack.begin(), shown_stack.end(), barrier) <
                                     std::find(shown_stack.begin(), shown_stack.end(), covering);
  const StackedWindow* anchor = capped ? barrier : covering;
  StackPlan plan;
  if (capped) plan.cap = barrier->id;

  // Where that puts them; nothing to do when they are there already.
  std::vector<const StackedWindow*> after;
  for (const StackedWindow* w : shown_stack) {
    if (is_ours(w->id)) continue;
    if (w == anchor && capped) after.insert(after.end(), shown.begin(), shown.end());
    after.push_back(w);
    if (w == anchor && !capped) after.insert(after.end(), shown.begin(), shown.end());
  }
  if (after == shown_stack) return plan;

  // Each next to the one placed before it, so their own order stays: upwards
  // from the bottom one above the anchor, downwards from the top one below it.
  std::uint32_t sibling = anchor->id;
  auto place = [&](const StackedWindow* w) {
    plan.moves.push_back({w->id, sibling, !capped});
    sibling = w->id;
  };
  if (capped) {
    std::for_each(shown.rbegin(), shown.rend(), place);
  } else {
    std::for_each(shown.begin(), shown.end(), place);
  }
  return plan;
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
