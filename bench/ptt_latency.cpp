// Push-to-talk latency on X11: from the moment another client injects F13
// through XTest to the moment the hotkey core evaluates its hold call (capture
// thread, key channel, dispatch thread, press), next to the server's own
// delivery time to a bare XInput2 raw listener in the same run. Needs an X
// server: run it as `xvfb-run -a build/bench/ptt_latency [presses]`.
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "hotkeys/hotkeys.h"
#include "hotkeys/x11/x11_input.h"
#include "joystick/hidraw/hidraw.h"
#include "support/fake_app.h"

namespace {

using namespace quorix;
using Clock = std::chrono::steady_clock;

// The typist injects this keycode and the listener filters on it, while the core binds the name
// F13, so the server's keymap has to join the two.
constexpr std::uint8_t kF13 = 191;
// eval compares both scripts byte for byte with what it receives, so they have to follow the
// dispatcher's wording and the net id set in main; otherwise the waits run out.
const std::string kHold = "window.QUORIX_APP && window.QUORIX_APP.holdNets([\"n1\"]);";
const std::string kRelease = "window.QUORIX_APP && window.QUORIX_APP.releaseNets([\"n1\"]);";

// Stamps each page call as it is handed to the shell.
class StampingApp : public testing::FakeApp {
 public:
  void eval(std::string_view label, std::string script) override {
    // Taken before the lock, so that time spent waiting for the mutex does not count as latency.
    const auto at = Clock::now();
    {
      std::lock_guard<std::mutex> g(lock_);
      if (script == kHold) holds_.push_back(at);
      if (script == kRelease) ++releases_;
    }
    cv_.notify_all();
    FakeApp::eval(label, std::move(script));
  }
  bool wait(std::size_t holds, std::size_t releases) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return holds_.size() >= holds && releases_ >= releases; });
  }
  Clock::time_point hold(std::size_t i) {
    // Locked because a push_back on another thread may move the vector's storage; i must be below
    // a count that wait has confirmed.
    std::lock_guard<std::mutex> g(lock_);
    return holds_[i];
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> holds_;
  std::size_t releases_ = 0;
};

// A bare raw-key listener on its own thread: the server's delivery time.
class Listener {
 public:
  Listener() : c_(xcb_connect(nullptr, nullptr)) {
    const auto* ext = xcb_get_extension_data(c_, &xcb_input_id);
    xi_ = ext ? ext->major_opcode : 0;
    std::free(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
    // The server reads the mask words straight after the header, so both sit in one struct, with a
    // mask length of 1 for the single word.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    xcb_input_xi_select_events(c_, xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root, 1, &mask.head);
    // The reply itself is not used: its arrival shows that the server has processed the selection
    // before it, so later presses are reported.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] {
      while (xcb_generic_event_t* e = xcb_wait_for_event(c_)) {
        const auto at = Clock::now();
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(e);
        // Extension events share one response type, so the opcode and event type have to match
        // too; 0x7f drops the bit that marks an event sent by a client.
        if ((e->response_type & 0x7f) == XCB_GE_GENERIC && raw->extension == xi_ &&
            raw->event_type == XCB_INPUT_RAW_KEY_PRESS && raw->detail == kF13) {
          std::lock_guard<std::mutex> g(lock_);
          seen_.push_back(at);
          cv_.notify_all();
        }
        std::free(e);
      }
    });
  }
  bool wait(std::size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
  }
  Clock::time_point at(std::size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return seen_[i];
  }
  void detach() { thread_.detach(); }

 private:
  xcb_connection_t* c_;
  std::uint8_t xi_ = 0;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> seen_;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Nearest rank: for 500 values, p 0.50 gives 0.50 * 499 + 0.5 = index 250, and p 0.99 gives
  // 494.51, cut to index 494.
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t presses = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  xcb_connection_t* typist = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(typist)) {
    std::fprintf(stderr, "ptt_latency needs an X server: run it under xvfb-run -a\n");
    return 1;
  }

  // The program's side lives for the rest of the process, as at run time.
  auto* app = new StampingApp();
  auto* platform = new X11InputPlatform();
  Binding bind;
  bind.id = "b1";
  bind.accelerator = "F13";
  bind.target.kind = Target::Kind::Net;
  bind.target.id = "n1";
  Config config;
  config.bindings = {bind};
  auto d = make_dispatcher(*app, *platform, config);
  webview_ping(*d, true);
  if (Status started = start_input_threads(d, start_controller_input); !started) {
    std::fprintf(stderr, "input threads: %s\n", started.error().c_str());
    return 1;
  }
  Listener listener;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the capture install

  auto send = [&](std::uint8_t type) {
    xcb_test_fake_input(typist, type, kF13, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // xcb only buffers a request; without the flush the press could stay in this process until the
    // wait gives up.
    xcb_flush(typist);
  };
  std::vector<double> core_us, server_us;
  for (std::size_t i = 0; i < presses; ++i) {
    const auto sent = Clock::now();
    send(XCB_KEY_PRESS);
    // At i = 0 this waits for one hold and no release, at i = 1 for two holds and the one release
    // already confirmed. Both sides must have stamped press i before hold(i) and at(i) are read.
    if (!app->wait(i + 1, i) || !listener.wait(i + 1)) {
      std::fprintf(stderr, "press %zu was not seen within 5 s\n", i);
      return 1;
    }
    core_us.push_back(std::chrono::duration<double, std::micro>(app->hold(i) - sent).count());
    server_us.push_back(std::chrono::duration<double, std::micro>(listener.at(i) - sent).count());
    send(XCB_KEY_RELEASE);
    // The next press is sent only once the core has let go of this one, so samples do not overlap.
    if (!app->wait(i + 1, i + 1)) {
      std::fprintf(stderr, "release %zu was not seen within 5 s\n", i);
      return 1;
    }
  }
  listener.detach();

  const double core50 = percentile(core_us, 0.50), core99 = percentile(core_us, 0.99);
  const double x50 = percentile(server_us, 0.50), x99 = percentile(server_us, 0.99);
  std::printf("presses: %zu\n", presses);
  std::printf("%-38s p50 %8.1f us   p99 %8.1f us\n", "XTest -> bare XI2 listener (server)", x50, x99);
  std::printf("%-38s p50 %8.1f us   p99 %8.1f us\n", "XTest -> core hold call evaluated", core50, core99);
  // A ratio of percentiles, not a percentile of the ratios per press: 300 us against 100 us prints
  // 3.00x.
  std::printf("%-38s p50 %8.2fx     p99 %8.2fx\n", "ratio core / server", core50 / x50, core99 / x99);
  // _Exit does not flush stdio buffers, so output to a pipe or file would be lost without this.
  std::fflush(stdout);
  std::_Exit(0);  // the input threads run for the life of the process
}
