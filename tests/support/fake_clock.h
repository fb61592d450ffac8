// The steady clock, moved only by the test: advance() is time passing. The
// hotkey core has no other clock (InputPlatform::steady_millis), so a core
// that measured a duration on any other clock misses every boundary a test
// steps this one to.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorix::testing {

class FakeClock {
 public:
  explicit FakeClock(std::uint64_t steady_start = 5'000) : steady_(steady_start) {}
  std::uint64_t steady() const { return steady_.load(); }
  void advance(std::uint64_t ms) { steady_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> steady_;
};

}  // namespace quorix::testing
