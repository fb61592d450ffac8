// Presses and releases one key through XTest on $DISPLAY at a human cadence and
// prints the wall-clock time (CLOCK_REALTIME, nanoseconds) at which each event
// left, one line each: "down <ns>" or "up <ns>". The push-to-talk benchmark
// matches these against the page's own wall-clock stamps.
//   key_injector <keycode> <presses> [hold-ms] [period-ms]     (120 and 300 by default)
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Sleeps until an absolute monotonic time, so the cadence does not drift.
void sleep_until(std::int64_t at_ns) {
  timespec ts{static_cast<time_t>(at_ns / 1000000000LL), static_cast<long>(at_ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: key_injector <keycode> <presses> [hold-ms] [period-ms]\n");
    return 2;
  }
  const long keycode = std::strtol(argv[1], nullptr, 10);
  const long presses = std::strtol(argv[2], nullptr, 10);
  const std::int64_t hold = (argc > 3 ? std::strtol(argv[3], nullptr, 10) : 120) * 1000000LL;
  const std::int64_t period = (argc > 4 ? std::strtol(argv[4], nullptr, 10) : 300) * 1000000LL;
  if (keycode < 8 || keycode > 255 || presses < 0 || hold <= 0 || period <= hold) {
    std::fprintf(stderr, "key_injector: bad arguments\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "key_injector: cannot connect to the X server\n");
    return 1;
  }
  auto send = [&](std::uint8_t type, const char* name) {
    const std::int64_t at = now_ns(CLOCK_REALTIME);
    xcb_test_fake_input(c, type, static_cast<std::uint8_t>(keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    std::printf("%s %lld\n", name, static_cast<long long>(at));
  };
  const std::int64_t start = now_ns(CLOCK_MONOTONIC) + period;
  for (long i = 0; i < presses; ++i) {
    sleep_until(start + i * period);
    send(XCB_KEY_PRESS, "down");
    sleep_until(start + i * period + hold);
    send(XCB_KEY_RELEASE, "up");
  }
  // The last release reaches the server before we leave.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::fflush(stdout);
  xcb_disconnect(c);
  return 0;
}
