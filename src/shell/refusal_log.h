// The log lines of refusals a page can cause as often as it likes (an event it
// may not send, a call from the wrong origin or outside its window's grant):
// a page must not be able to fill the log. The first refusal of each kind is
// logged as it is; later ones of that kind are counted and said in one line at
// most once a minute: with the next one after the minute, or by a wake-up the
// shell arms only while a count waits, so nothing runs while nothing is
// refused. Kinds beyond kKindsRemembered are counted together, so a page
// inventing names cannot grow the table or the log either.
//
// No Qt: the clock and the wake-up are given, so the tests drive both. One
// thread (the GUI thread) uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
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
  static constexpr std::size_t kKindsRemembered = 256;

  explicit RefusalLog(std::function<Clock::time_point()> now = Clock::now, Wake wake = {});

  // One refusal. `kind` names what counts as the same refusal and is said in
  // the count line ("[shell] N more refusals of {kind} in the last S s");
  // `first_line` is logged for the first of its kind only.
  void refused(const std::string& kind, std::string_view first_line);
  // Says every count whose minute has passed; arms the wake-up again for the rest.
  void flush();

 private:
  struct Kind {
    Clock::time_point said;  // when this kind last had a line
    long held = 0;           // refusals since then, not yet said
  };
  void say(const std::string& kind, Kind& k, Clock::time_point now);
  void arm(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  Wake wake_;
  bool armed_ = false;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace quorix
