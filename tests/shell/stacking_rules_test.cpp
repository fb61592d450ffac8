// When and how high the side windows are raised: only when something a window
// manager put on screen (a client or a manager's frame) covers one of them, all
// of them together in their own order, just above the highest such window and
// never over a locker, a menu, a tooltip, a notification or a game's popup;
// and never more often than the budget; what caps them is named, for its going
// to start a look again.
#include "shell/stacking_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using quorix::RaiseBudget;
using quorix::Restack;
using quorix::restacks;
using quorix::ScreenRect;
using quorix::StackedWindow;
using Ids = std::vector<std::uint32_t>;
using Moves = std::vector<Restack>;

// Ours are 1 and 2. 10 to 19 are other windows: 10 a game, 11 another managed
// window; unmanaged ones listed in `frames` (15) hold a client (a manager's
// frame); the other unmanaged ones are a locker (16), a menu (17), a
// notification (18) and the game's own popup (19).
constexpr ScreenRect kWhole{0, 0, 1920, 1080};
constexpr ScreenRect kCorner{1700, 900, 200, 150};  // over no side window below
StackedWindow shown(std::uint32_t id, bool unmanaged = false, ScreenRect rect = kWhole) {
  return {id, true, unmanaged, rect};
}
StackedWindow hidden(std::uint32_t id, bool unmanaged = false) { return {id, false, unmanaged, kWhole}; }
StackedWindow game() { return shown(10); }
StackedWindow locker() { return shown(16, true); }
StackedWindow menu() { return shown(17, true, {250, 200, 180, 240}); }
StackedWindow notification() { return shown(18, true, {100, 100, 300, 80}); }
StackedWindow popup() { return shown(19, true, {200, 160, 400, 300}); }
// Ours, the overlay over the menu's corner and the roster beside it.
StackedWindow overlay() { return shown(1, false, {200, 150, 320, 420}); }
StackedWindow roster() { return shown(2, false, {700, 150, 300, 400}); }

Moves above(std::uint32_t anchor) { return {{1, anchor, true}, {2, 1, true}}; }
Moves below(std::uint32_t anchor) { return {{2, anchor, false}, {1, 2, false}}; }

TEST(StackingRules, RaisesJustAboveTheHighestManagedWindowOverOursAndNeverOverALockerOrAMenu) {
  const std::set<std::uint32_t> frames = {15};
  struct Case {
    const char* label;
    std::vector<StackedWindow> stack;  // bottom to top
    Moves moves;
    std::uint32_t cap = 0;  // the window that holds ours under the covering one
  };
  const Case cases[] = {
      {"ours on top already", {game(), overlay(), roster()}, {}},
      {"a game window above both: just above it", {overlay(), roster(), game()}, above(10)},
      {"a game between them: both above it, in their order", {roster(), game(), overlay()},
       {{2, 10, true}, {1, 2, true}}},
      {"a manager's frame (unmanaged, holding a client) above", {overlay(), shown(15, true)}, {{1, 15, true}}},
      {"a popup menu above stays above", {overlay(), menu()}, {}},
      {"a hidden window above counts for nothing", {overlay(), hidden(10)}, {}},
      {"our hidden window is not raised", {hidden(2), overlay(), game()}, {{1, 10, true}}},
      {"none of ours shown", {hidden(1), hidden(2), game()}, {}},
      {"windows below ours only", {game(), shown(15, true), overlay()}, {}},
      {"a managed window above, but over none of ours", {overlay(), roster(), shown(11, false, kCorner)}, {}},
      {"a game raised over ours, a locker and a menu over it: just above the game, under both",
       {overlay(), roster(), game(), locker(), menu()}, above(10)},
      {"the game's own popup over it stays above ours", {overlay(), roster(), game(), popup()}, above(10)},
      {"a notification over the game stays above ours", {overlay(), roster(), game(), notification()}, above(10)},
      {"a game raised over a locker: ours stay under the locker", {overlay(), roster(), locker(), game()}, {}, 16},
      {"a game raised over a menu over the overlay: ours stay under the menu", {overlay(), roster(), menu(), game()},
       {},
       17},
      {"a game raised over a notification over the overlay: ours stay under it",
       {overlay(), roster(), notification(), game()},
       {},
       18},
      {"a game raised over a locker, the roster above the locker: down under it",
       {overlay(), locker(), roster(), game()}, below(16), 16},
      {"a locker and a notification under the game: the lower one caps",
       {overlay(), roster(), notification(), locker(), game()},
       {},
       18},
      {"the two highest managed windows: above the higher one", {overlay(), roster(), game(), shown(11)}, above(11)},
      {"a menu over no side window does not cap the raise", {overlay(), roster(), shown(17, true, kCorner), game()},
       above(10)},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> asked;
    auto holds_client = [&](std::uint32_t id) {
      asked.push_back(id);
      return frames.count(id) > 0;
    };
    const quorix::StackPlan plan = restacks(c.stack, {1, 2}, holds_client);
    EXPECT_EQ(plan.moves, c.moves) << c.label;
    EXPECT_EQ(plan.cap, c.cap) << c.label;
    for (std::uint32_t id : asked) EXPECT_GE(id, 15u) << c.label << ": asked about a managed window " << id;
    EXPECT_EQ(std::set<std::uint32_t>(asked.begin(), asked.end()).size(), asked.size()) << c.label << ": asked twice";
  }
}

// The moves carried out on the stack as the server would: a second look finds
// nothing left to do, and lockers, menus and popups are still above ours.
TEST(StackingRules, OneRestackSettlesTheStack) {
  auto apply = [](std::vector<StackedWindow> stack, const Moves& moves) {
    for (const Restack& m : moves) {
      auto at = [&](std::uint32_t id) {
        return std::find_if(stack.begin(), stack.end(), [id](const StackedWindow& w) { return w.id == id; });
      };
      StackedWindow w = *at(m.window);
      stack.erase(at(m.window));
      auto sibling = at(m.sibling);
      stack.insert(m.above ? sibling + 1 : sibling, w);
    }
    return stack;
  };
  auto no_frames = [](std::uint32_t) { return false; };
  const std::vector<std::vector<StackedWindow>> stacks = {
      {overlay(), roster(), game(), locker(), menu()},
      {overlay(), game(), roster(), popup()},
      {overlay(), locker(), roster(), game()},
      {overlay(), notification(), roster(), game()},
  };
  for (const auto& stack : stacks) {
    const auto after = apply(stack, restacks(stack, {1, 2}, no_frames).moves);
    EXPECT_EQ(restacks(after, {1, 2}, no_frames).moves, Moves{});
    auto index = [&](std::uint32_t id) {
      return std::find_if(after.begin(), after.end(), [id](const StackedWindow& w) { return w.id == id; }) -
             after.begin();
    };
    EXPECT_LT(index(1), index(2)) << "ours keep their order";
    for (const StackedWindow& w : stack) {
      if (w.unmanaged) {
        EXPECT_GT(index(w.id), index(2)) << w.id << " stays above ours";
      }
    }
  }
}

TEST(StackingRules, AsksAboutUnmanagedWindowsAboveOursOnly) {
  std::vector<std::uint32_t> asked;
  auto holds_client = [&](std::uint32_t id) {
    asked.push_back(id);
    return false;
  };
  restacks({shown(15, true), shown(1), shown(16, true), shown(17, true)}, {1}, holds_client);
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
