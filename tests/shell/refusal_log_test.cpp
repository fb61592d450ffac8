// What a page that keeps being refused leaves in the log: the first refusal of
// each kind whenever it comes, then at most one count line a minute for all
// kinds together; and nothing armed while nothing is refused. The clock and
// the wake-up are the test's.
#include "shell/refusal_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/event_route.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using quorix::RefusalLog;
using Clock = RefusalLog::Clock;

// A clock that moves only when told, and the wake-ups asked of the shell.
struct Driven {
  Clock::time_point now = Clock::time_point(1000h);
  std::vector<Clock::duration> wakes;
  RefusalLog refusals{[this] { return now; }, [this](Clock::duration after) { wakes.push_back(after); }};
};

std::vector<std::string> added_since(const quorix::testing::LogCapture& log, size_t before) {
  auto lines = log.lines();
  return {lines.begin() + static_cast<long>(before), lines.end()};
}

TEST(RefusalLog, AFloodOfOneKindIsItsFirstLineAndThenOneCountAMinuteByTheWakeUp) {
  quorix::testing::LogCapture log;
  Driven d;
  // 3,000 in a second.
  for (int i = 0; i < 3000; ++i) {
    d.refusals.refused("invoke from the overlay window: not granted to it",
                       "[shell] refused invoke from the overlay window: not granted to it");
    d.now += 333us;
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[shell] refused invoke from the overlay window: not granted to it"});
  // One wake-up, for when the first line's minute is over.
  ASSERT_EQ(d.wakes.size(), 1u);
  EXPECT_EQ(d.wakes[0], 60s - 333us);

  d.now = Clock::time_point(1000h) + 60s;
  d.refusals.flush();
  EXPECT_EQ(added_since(log, 1),
            std::vector<std::string>{"[shell] 2999 more refusals of invoke from the overlay window: not granted to it "
                                     "in the last 60 s"});
  // Nothing held: nothing armed, and a flush at rest says nothing.
  EXPECT_EQ(d.wakes.size(), 1u);
  d.now += 10min;
  d.refusals.flush();
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(d.wakes.size(), 1u);

  // Refused again long after: not a first line again but a count, said at
  // once since the kind's minute is long over.
  d.refusals.refused("invoke from the overlay window: not granted to it", "first line again");
  EXPECT_EQ(added_since(log, 2),
            std::vector<std::string>{"[shell] 1 more refusal of invoke from the overlay window: not granted to it in "
                                     "the last 600 s"});
  EXPECT_EQ(d.wakes.size(), 1u);
}

TEST(RefusalLog, TheCountIsSaidWithTheFirstRefusalAfterTheMinuteAndAtMostOnceAMinute) {
  quorix::testing::LogCapture log;
  Driven d;
  const Clock::time_point start = d.now;
  auto refuse = [&](Clock::duration at) {
    d.now = start + at;
    d.refusals.refused("kind", "[shell] first");
  };
  refuse(0s);
  refuse(1s);
  refuse(59s);
  EXPECT_EQ(log.lines().size(), 1u);
  refuse(61s);  // the minute is over: the three held are said now
  EXPECT_TRUE(log.has("[shell] 3 more refusals of kind in the last 61 s"));
  refuse(62s);
  refuse(80s);
  EXPECT_EQ(log.lines().size(), 2u);
  // The wake-up armed at 1 s comes late (at 90 s): nothing is due yet, so it
  // says nothing and is armed again for the minute after the last line.
  ASSERT_EQ(d.wakes.size(), 1u);
  d.now = start + 90s;
  d.refusals.flush();
  EXPECT_EQ(log.lines().size(), 2u);
  ASSERT_EQ(d.wakes.size(), 2u);
  EXPECT_EQ(d.wakes[1], 31s);
  d.now = start + 121s;
  d.refusals.flush();
  EXPECT_TRUE(log.has("[shell] 2 more refusals of kind in the last 60 s"));
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(d.wakes.size(), 2u);
}

TEST(RefusalLog, EveryKindHasItsFirstLineWheneverItComesAndTheCountsOfAllKindsAreOneLineAMinute) {
  quorix::testing::LogCapture log;
  Driven d;
  const Clock::time_point start = d.now;
  // Ten minutes of 50 kinds refused once a second each; the shell calls
  // flush when a wake-up it was asked for is due.
  const Clock::time_point none = Clock::time_point::max();
  Clock::time_point due = none;
  auto run_due_wake = [&] {
    if (d.now >= due) {
      due = none;
      d.refusals.flush();
    }
  };
  for (int second = 0; second < 600; ++second) {
    d.now = start + std::chrono::seconds(second);
    run_due_wake();
    for (int k = 0; k < 50; ++k) {
      const size_t asked = d.wakes.size();
      d.refusals.refused("kind " + std::to_string(k), "[shell] first of " + std::to_string(k));
      if (d.wakes.size() > asked) due = d.now + d.wakes.back();
    }
  }
  d.now = start + 600s;
  run_due_wake();
  EXPECT_EQ(due, none) << "a wake-up was left armed";
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 50u + 10u);
  for (size_t k = 0; k < 50; ++k) EXPECT_EQ(lines[k], "[shell] first of " + std::to_string(k));
  // One count line a minute for all fifty: the four most refused by name, the rest summed.
  EXPECT_EQ(lines[50],
            "[shell] 2950 more refusals in the last 60 s: 59 refusals of kind 0; 59 refusals of kind 1; 59 refusals "
            "of kind 10; 59 refusals of kind 11; and 2714 refusals of 46 other kinds");
  for (size_t i = 51; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("[shell] 3000 more refusals in the last 60 s: 60 refusals of kind ", 0), 0u) << lines[i];
  }
  // Hours later, a kind never seen before is named as it comes.
  d.now += 3h;
  d.refusals.refused("event quorix://state from the overlay window", "[shell] refused event quorix://state ...");
  EXPECT_EQ(log.lines().back(), "[shell] refused event quorix://state ...");
}

TEST(RefusalLog, KindsPastTheTableAreCountedTogetherUnnamed) {
  quorix::testing::LogCapture log;
  Driven d;
  const size_t kinds = RefusalLog::kKindsRemembered + 500;
  for (size_t i = 0; i < kinds; ++i)
    d.refusals.refused("kind " + std::to_string(i), "[shell] first of " + std::to_string(i));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), RefusalLog::kKindsRemembered);
  EXPECT_EQ(lines.back(), "[shell] first of " + std::to_string(RefusalLog::kKindsRemembered - 1));
  d.now += 60s;
  d.refusals.flush();
  EXPECT_EQ(log.lines().back(), "[shell] 500 more refusals of other kinds (each not logged) in the last 60 s");
}

TEST(RefusalLog, ARefusedEventKeepsItsFirstLineAndEachWindowAndEventIsItsOwnKind) {
  quorix::testing::LogCapture log;
  quorix::AppContext context;
  context.event_grants = quorix::default_event_grants(
      {{"overlay", "overlay.html"}, {"roster", "roster.html"}, {"cam", "cam.html"}});
  Driven d;
  auto send = [&](const char* window, const char* page, const char* event) {
    auto answer = quorix::route_page_event(
        context, quorix::PageEvent{window, page, event, ""}, nlohmann::json(),
        [](const quorix::PageEvent&, nlohmann::json) { FAIL() << "delivered"; }, d.refusals);
    EXPECT_FALSE(answer.ok());
  };
  for (int i = 0; i < 1000; ++i) {
    send("overlay", "overlay.html", "quorix://state");
    send("roster", "roster.html", "quorix://state");
    send("overlay", "overlay.html", "quorix://update");
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[shell] refused event quorix://state from the overlay window (overlay.html): not its to send",
                "[shell] refused event quorix://state from the roster window (roster.html): not its to send",
                "[shell] refused event quorix://update from the overlay window (overlay.html): not its to send",
            }));
  EXPECT_EQ(d.wakes.size(), 1u);
  d.now += 60s;
  d.refusals.flush();
  EXPECT_EQ(log.lines().back(),
            "[shell] 2997 more refusals in the last 60 s: 999 refusals of event quorix://state from the overlay "
            "window; 999 refusals of event quorix://state from the roster window; 999 refusals of event "
            "quorix://update from the overlay window");
  EXPECT_EQ(log.lines().size(), 4u);
}

TEST(RefusalLog, NothingIsArmedWhileNothingIsRefused) {
  Driven d;
  d.now += 1h;
  d.refusals.flush();
  EXPECT_TRUE(d.wakes.empty());
  // One refusal alone is its first line: nothing held, nothing armed.
  quorix::testing::LogCapture log;
  d.refusals.refused("kind", "[shell] first");
  EXPECT_TRUE(d.wakes.empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[shell] first"});
}

}  // namespace
