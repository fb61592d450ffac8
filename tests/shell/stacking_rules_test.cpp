// When the side windows are raised: only when something a window manager put
// on screen (a client or a manager's frame) lies above one of them, all of
// them together in their own order, and never more often than the budget.
#include "shell/stacking_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using quorix::RaiseBudget;
using quorix::StackedWindow;
using quorix::windows_to_raise;
using Ids = std::vector<std::uint32_t>;

// Ours are 1 and 2. 10 to 19 are other windows; unmanaged ones listed in
// `frames` hold a client (a manager's frame), the rest are menus, tooltips or
// lockers.
constexpr StackedWindow shown(std::uint32_t id, bool unmanaged = false) { return {id, true, unmanaged}; }
constexpr StackedWindow hidden(std::uint32_t id, bool unmanaged = false) { return {id, false, unmanaged}; }

TEST(StackingRules, RaisesOnlyWhenAManagedWindowOrAFrameIsAboveAShownSideWindow) {
  const std::set<std::uint32_t> frames = {15};
  struct Case {
    const char* label;
    std::vector<StackedWindow> stack;  // bottom to top
    Ids raise;
  };
  const Case cases[] = {
      {"ours on top already", {shown(10), shown(1), shown(2)}, {}},
      {"a game window above both", {shown(1), shown(2), shown(10)}, {1, 2}},
      {"a game between them: both go up, in their order", {shown(2), shown(10), shown(1)}, {2, 1}},
      {"a manager's frame (unmanaged, holding a client) above", {shown(1), shown(15, true)}, {1}},
      {"a popup menu above stays above", {shown(1), shown(16, true)}, {}},
      {"a hidden window above counts for nothing", {shown(1), hidden(10)}, {}},
      {"our hidden window is not raised", {hidden(2), shown(1), shown(10)}, {1}},
      {"none of ours shown", {hidden(1), hidden(2), shown(10)}, {}},
      {"a menu, then a game over it", {shown(1), shown(16, true), shown(10)}, {1}},
      {"windows below ours only", {shown(10), shown(15, true), shown(1)}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> asked;
    auto holds_client = [&](std::uint32_t id) {
      asked.push_back(id);
      return frames.count(id) > 0;
    };
    EXPECT_EQ(windows_to_raise(c.stack, {1, 2}, holds_client), c.raise) << c.label;
    for (std::uint32_t id : asked) EXPECT_GE(id, 15u) << c.label << ": asked about a managed window " << id;
  }
}

TEST(StackingRules, AsksAboutUnmanagedWindowsAboveOursOnly) {
  std::vector<std::uint32_t> asked;
  auto holds_client = [&](std::uint32_t id) {
    asked.push_back(id);
    return false;
  };
  windows_to_raise({shown(15, true), shown(1), shown(16, true), shown(17, true)}, {1}, holds_client);
  EXPECT_EQ(asked, (Ids{16, 17}));
}

TEST(StackingRules, TheBudgetHoldsBackABurstAndSaysWhenTheNextRaiseMayGo) {
  using namespace std::chrono_literals;
  const auto t0 = RaiseBudget::Clock::time_point{} + 100s;
  RaiseBudget budget(3, 1s);
  EXPECT_TRUE(budget.take(t0));
  EXPECT_TRUE(budget.take(t0 + 100ms));
  EXPECT_LE(budget.next_allowed(), t0 + 200ms) << "one left";
  EXPECT_TRUE(budget.take(t0 + 200ms));
  EXPECT_FALSE(budget.take(t0 + 300ms));
  EXPECT_EQ(budget.next_allowed(), t0 + 1s) << "when the first raise leaves the period";
  EXPECT_FALSE(budget.take(t0 + 999ms));
  EXPECT_TRUE(budget.take(t0 + 1s));
  EXPECT_FALSE(budget.take(t0 + 1s + 50ms));
  EXPECT_TRUE(budget.take(t0 + 1s + 100ms));
}

}  // namespace
