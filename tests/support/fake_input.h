// The hotkey platform without an operating system: key state a test sets,
// injected strokes recorded batch by batch, a fake clock (time passes only in
// sleep_ms and when the test says), and captures that a test drives step by
// step. Each drive call hands one event to the capture thread and returns once
// that thread has handled it, so tests need no sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "hotkeys/hotkeys.h"
#include "support/fake_clock.h"

namespace quorix::testing {

class FakeInput : public InputPlatform {
 public:
  FakeClock clock;

  // ---- platform ----
  bool key_down(std::uint32_t vk) override {
    std::lock_guard<std::mutex> g(lock_);
    return down_.contains(vk);
  }
  std::size_t inject(std::span<const KeyStroke> strokes) override {
    std::lock_guard<std::mutex> g(lock_);
    injected_.emplace_back(strokes.begin(), strokes.end());
    return accept_ ? std::min(*accept_, strokes.size()) : strokes.size();
  }
  std::uint64_t steady_millis() override { return clock.steady(); }
  void sleep_ms(std::uint32_t ms) override {
    clock.advance(ms);
    {
      std::lock_guard<std::mutex> g(lock_);
      ++sleeps_;
    }
    cv_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // keep polling threads from spinning
  }

  Result<std::unique_ptr<KeyboardCapture>> install_keyboard_capture() override {
    std::lock_guard<std::mutex> g(lock_);
    if (keyboard_install_error_) return fail(*keyboard_install_error_);
    return std::unique_ptr<KeyboardCapture>(new Keyboard(*this));
  }
  Result<std::unique_ptr<MouseCapture>> install_mouse_capture() override {
    std::lock_guard<std::mutex> g(lock_);
    ++mouse_installs_;
    if (mouse_install_error_) {
      auto error = *mouse_install_error_;
      mouse_install_error_.reset();
      cv_.notify_all();
      return fail(error);
    }
    ++mouse_live_;
    cv_.notify_all();
    return std::unique_ptr<MouseCapture>(new Mouse(*this));
  }

  // ---- test controls ----
  void set_key(std::uint32_t vk, bool down) {
    std::lock_guard<std::mutex> g(lock_);
    if (down) down_.insert(vk);
    else down_.erase(vk);
  }
  void accept_only(std::size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    accept_ = n;
  }
  std::vector<std::vector<KeyStroke>> injected() {
    std::lock_guard<std::mutex> g(lock_);
    return injected_;
  }
  int sleeps() {
    std::lock_guard<std::mutex> g(lock_);
    return sleeps_;
  }
  void fail_keyboard_install(std::string error) {
    std::lock_guard<std::mutex> g(lock_);
    keyboard_install_error_ = std::move(error);
  }
  void fail_next_mouse_install(std::string error) {
    std::lock_guard<std::mutex> g(lock_);
    mouse_install_error_ = std::move(error);
  }
  // Mouse captures installed so far (failed attempts included), and live now.
  int mouse_installs() {
    std::lock_guard<std::mutex> g(lock_);
    return mouse_installs_;
  }
  int mouse_live() {
    std::lock_guard<std::mutex> g(lock_);
    return mouse_live_;
  }
  // Polls pred (which may take any lock: none of ours is held) for a while.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }
  bool wait_mouse_live(int n) { return wait_until([&] { return mouse_live() == n; }); }
  bool wait_mouse_installs(int n) { return wait_until([&] { return mouse_installs() == n; }); }
  bool wait_sleeps(int n) { return wait_until([&] { return sleeps() >= n; }); }

  // Each returns false when no capture took the event in time.
  bool key(std::uint32_t vk, bool down, bool ours = false) { return drive(keyboard_, {Cmd::Key, vk, down, ours}); }
  bool end_keyboard() { return drive(keyboard_, {Cmd::Quit}); }
  bool button(std::uint8_t b, bool down) { return drive(mouse_, {Cmd::Button, b, down}); }
  bool tick() { return drive(mouse_, {Cmd::Tick}); }
  bool end_mouse() { return drive(mouse_, {Cmd::Quit}); }

 private:
  struct Cmd {
    enum Kind { Key, Button, Tick, Quit } kind;
    std::uint32_t code = 0;
    bool down = false;
    bool ours = false;
  };
  struct Queue {
    std::deque<Cmd> pending;
    std::uint64_t sent = 0, done = 0;
    int readers = 0;
  };

  bool drive(Queue& q, Cmd cmd) {
    std::unique_lock<std::mutex> g(lock_);
    if (!cv_.wait_for(g, std::chrono::seconds(5), [&] { return q.readers > 0; })) return false;
    q.pending.push_back(cmd);
    const std::uint64_t mine = ++q.sent;
    cv_.notify_all();
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return q.done >= mine; });
  }
  // Runs commands until a quit (or, for the mouse, a tick that removed it).
  template <class Handle>
  void pump(Queue& q, Handle handle) {
    std::unique_lock<std::mutex> g(lock_);
    ++q.readers;
    cv_.notify_all();
    bool go = true;
    while (go) {
      cv_.wait(g, [&] { return !q.pending.empty(); });
      Cmd cmd = q.pending.front();
      q.pending.pop_front();
      g.unlock();
      go = handle(cmd);
      g.lock();
      if (!go) --q.readers;
      ++q.done;
      cv_.notify_all();
    }
  }

  class Keyboard : public KeyboardCapture {
   public:
    explicit Keyboard(FakeInput& in) : in_(in) {}
    void run(const std::function<void(const RawKeyEvent&)>& on_key) override {
      in_.pump(in_.keyboard_, [&](const Cmd& c) {
        if (c.kind == Cmd::Quit) return false;
        on_key(RawKeyEvent{c.code, c.down, c.ours});
        return true;
      });
    }
    void remove() override {}

   private:
    FakeInput& in_;
  };

  class Mouse : public MouseCapture {
   public:
    explicit Mouse(FakeInput& in) : in_(in) {}
    ~Mouse() override { remove(); }
    void run(const std::function<void(std::uint8_t, bool)>& on_button, const std::function<void()>& on_tick) override {
      in_.pump(in_.mouse_, [&](const Cmd& c) {
        if (c.kind == Cmd::Quit) return false;
        if (c.kind == Cmd::Button) on_button(static_cast<std::uint8_t>(c.code), c.down);
        if (c.kind == Cmd::Tick) on_tick();
        return !removed_;
      });
    }
    void remove() override {
      if (removed_) return;
      removed_ = true;
      std::lock_guard<std::mutex> g(in_.lock_);
      --in_.mouse_live_;
      in_.cv_.notify_all();
    }

   private:
    FakeInput& in_;
    bool removed_ = false;
  };

  std::mutex lock_;
  std::condition_variable cv_;
  std::set<std::uint32_t> down_;
  std::vector<std::vector<KeyStroke>> injected_;
  std::optional<std::size_t> accept_;
  int sleeps_ = 0;
  std::optional<std::string> keyboard_install_error_, mouse_install_error_;
  int mouse_installs_ = 0, mouse_live_ = 0;
  Queue keyboard_, mouse_;
};

}  // namespace quorix::testing
