// The machine's two clocks, moved only by the test: the steady clock, which
// moves with time alone, and the wall clock, which also moves when an
// operator or time sync sets it. advance() is time passing (both move);
// set_wall() is the wall clock being set (only it moves). A fake platform
// answers each of its clocks from the matching one, so a test can set the
// wall clock and see that no duration changed.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorix::testing {

class FakeClock {
 public:
  explicit FakeClock(std::uint64_t steady_start = 5'000, std::uint64_t wall_start = 1'700'000'000'000)
      : steady_(steady_start), wall_(wall_start) {}
  std::uint64_t steady() const { return steady_.load(); }
  std::uint64_t wall() const { return wall_.load(); }
  void advance(std::uint64_t ms) {
    steady_.fetch_add(ms);
    wall_.fetch_add(ms);
  }
  void set_wall(std::uint64_t ms) { wall_.store(ms); }

 private:
  std::atomic<std::uint64_t> steady_;
  std::atomic<std::uint64_t> wall_;
};

}  // namespace quorix::testing
