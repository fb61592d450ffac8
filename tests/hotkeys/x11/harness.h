// What the X11 backend tests drive it with: a separate client that types and
// clicks through XTest (the server counts that as another program's input), a
// bare XInput2 raw listener as the server's own view of what was delivered, a
// private Xvfb that a test may kill, and a recorder that runs a capture on its
// own thread.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hotkeys/hotkeys.h"
#include "support/fake_app.h"

namespace quorix::testing {

// The longest a test waits for one event (a key seen, a page call, a log line):
// what a machine at many times its CPUs' load still meets. Only a fault runs
// it out, and the failed assertion names the step.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// X keycodes (evdev + 8) and buttons the tests use.
inline constexpr std::uint8_t kKcF13 = 191, kKcControlL = 37, kKcControlR = 105, kKcShiftL = 50, kKcAltL = 64,
                              kKcSuperR = 134, kKcA = 38;

class XClient {
 public:
  explicit XClient(const std::string& display = {}) {
    c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XClient() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }

  void key(std::uint8_t keycode, bool down) { fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode); }
  void button(std::uint8_t button, bool down) { fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button); }
  void tap(std::uint8_t keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  // Returns once the server has handled every request sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// A plain raw-key listener, independent of the code under test.
class RawKeyListener {
 public:
  struct Seen {
    std::uint32_t keycode;
    bool down;
    std::chrono::steady_clock::time_point at;
  };
  explicit RawKeyListener(const std::string& display = {}) : client_(display) {
    xi_ = xcb_get_extension_data(client_.get(), &xcb_input_id)->major_opcode;
    std::free(
        xcb_input_xi_query_version_reply(client_.get(), xcb_input_xi_query_version(client_.get(), 2, 2), nullptr));
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    xcb_input_xi_select_events(client_.get(), client_.root(), 1, &mask.head);
    client_.sync();
  }
  // The next raw key event, or false after the timeout.
  bool next(Seen& out, std::chrono::milliseconds timeout = kPatience) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      xcb_generic_event_t* e = xcb_poll_for_event(client_.get());
      if (!e) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      const auto at = std::chrono::steady_clock::now();
      auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(e);
      const bool ours = (e->response_type & 0x7f) == XCB_GE_GENERIC && raw->extension == xi_ &&
                        (raw->event_type == XCB_INPUT_RAW_KEY_PRESS || raw->event_type == XCB_INPUT_RAW_KEY_RELEASE);
      if (ours) out = {raw->detail, raw->event_type == XCB_INPUT_RAW_KEY_PRESS, at};
      std::free(e);
      if (ours) return true;
    }
    return false;
  }

 private:
  XClient client_;
  std::uint8_t xi_ = 0;
};

// Xvfb resets itself whenever its last client leaves and refuses connections
// meanwhile; one connection held for the whole run keeps the tests' server up.
inline XClient keep_server_up;

// An Xvfb of the test's own, on a free display, that the test may kill.
class OwnXvfb {
 public:
  OwnXvfb() {
    // A display number nobody uses, spread by process id so that tests side by
    // side rarely meet (a number freed by a killed server is not soon taken
    // again). Another server can still take it between the look and the start:
    // only a server of ours that says it is ready counts (it writes its number
    // once it accepts connections; one that finds the number taken exits), so a
    // test never ends up on another test's server.
    int n = 40 + static_cast<int>(::getpid() % 400);
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt, ++n) {
      while (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0 ||
             ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)
        ++n;
      const std::string display = ":" + std::to_string(n);
      if (start(display)) display_ = display;
    }
  }
  ~OwnXvfb() { kill(); }
  const std::string& display() const { return display_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Starts Xvfb on `display`; true once it says it accepts connections there.
  bool start(const std::string& display) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
               "640x480x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch = 0;
      if (::read(fds[0], &ch, 1) != 1 || ch == '\n') break;  // end of file: it exited
      said += ch;
    }
    ::close(fds[0]);
    if (!said.empty() && ":" + said == display) return true;
    kill();
    return false;
  }

  pid_t pid_ = -1;
  std::string display_;
};

// Runs a capture on its own thread and keeps what it reported.
template <class Event>
class Recorder {
 public:
  void push(Event e) {
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  // Waits for the next recorded event.
  bool next(Event& out, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> g(lock_);
    if (!cv_.wait_for(g, timeout, [&] { return !events_.empty(); })) return false;
    out = events_.front();
    events_.pop_front();
    return true;
  }
  void start(std::function<void()> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = true;
      }
      cv_.notify_all();
    });
  }
  bool wait_ended(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, timeout, [&] { return ended_; });
  }
  ~Recorder() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool ended_ = false;
  std::thread thread_;
};

// The recording shell, with a wait for a page call in "main".
class WaitingApp : public FakeApp {
 public:
  void eval(std::string_view label, std::string script) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (label == "main") main_.push_back(script);
    }
    cv_.notify_all();
    FakeApp::eval(label, std::move(script));
  }
  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> g(lock_);
    return main_;
  }
  void clear_scripts() {
    std::lock_guard<std::mutex> g(lock_);
    main_.clear();
  }
  bool wait_for_script(const std::string& script, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, timeout, [&] { return std::find(main_.begin(), main_.end(), script) != main_.end(); });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> main_;
};

struct ButtonSeen {
  std::uint8_t button;
  bool down;
  bool operator==(const ButtonSeen&) const = default;
};

}  // namespace quorix::testing
