// A wall clock that moves only when a test moves it.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorix::testing {

class FakeClock {
 public:
  explicit FakeClock(std::uint64_t start = 1'700'000'000'000) : now_(start) {}
  std::uint64_t now() const { return now_.load(); }
  void set(std::uint64_t ms) { now_.store(ms); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace quorix::testing
