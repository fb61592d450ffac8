// The log lines of refusals a page can cause as often as it likes (an event it
// may not send, a name no event has, a call from the wrong origin or outside
// its window's grant, a call under a document name the page interface never
// makes): a page must not be able to fill the log, nor keep a real refusal
// from being named. The first refusal of each kind is logged as it is,
// whenever in the evening it comes; later ones are counted, and the counts of
// every kind are said together in one line at most once a minute: with the
// next refusal after the minute, or by a wake-up the shell arms only while a
// count waits, so nothing runs while nothing is refused.
//
// A kind is made of the program's own names only (a window's label, an
// operation some grant names, an event the program knows) and, for anything
// else a page sends, of fixed words: so however many names a page invents,
// they are one kind per window and reason, and the kinds stay few. The first
// line may name what the page sent, cut by loggable_name. Should a caller
// ever make kinds without end, those past kKindsRemembered are counted
// together, unnamed, rather than kept.
//
// No Qt: the clock and the wake-up are given, so the tests drive both. One
// thread (the GUI thread) uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorix {

// A name the page chose, for a log line: as it is when it is short and plain,
// else quoted and cut, so a refusal is always one short line.
std::string loggable_name(std::string_view name);

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked to call flush() once `after` has passed; asked again only after that flush.
  using Wake = std::function<void(Clock::duration after)>;

  static constexpr Clock::duration kQuiet = std::chrono::minutes(1);
  static constexpr std::size_t kKindsRemembered = 1024;
  // A count line names this many kinds, the most refused first, and sums the rest.
  static constexpr std::size_t kKindsNamedInACount = 4;

  explicit RefusalLog(std::function<Clock::time_point()> now = Clock::now, Wake wake = {});

  // One refusal. `kind` names what counts as the same refusal and is said in
  // the count line ("[shell] N more refusals of {kind} in the last S s");
  // `first_line` is logged for the first of its kind only.
  void refused(const std::string& kind, std::string_view first_line);
  // Says the counts once their minute has passed; arms the wake-up again while any wait.
  void flush();

 private:
  void say(Clock::time_point now);
  void arm(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  Wake wake_;
  bool armed_ = false;
  // Every kind seen, with its refusals since the last count line.
  std::map<std::string, long, std::less<>> kinds_;
  long held_ = 0;  // the sum of those
  // Where the counts held began: the last count line, or the first refusal of all.
  std::optional<Clock::time_point> since_;
};

}  // namespace quorix
