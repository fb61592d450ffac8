// The hotkey platform without an operating system: key state a test sets,
// injected strokes recorded batch by batch, and a fake clock.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "hotkeys/hotkeys.h"
#include "support/fake_clock.h"

namespace quorix::testing {

class FakeInput : public InputPlatform {
 public:
  FakeClock clock;

  bool key_down(std::uint32_t vk) override {
    std::lock_guard<std::mutex> g(lock_);
    return down_.contains(vk);
  }
  std::size_t inject(std::span<const KeyStroke> strokes) override {
    std::lock_guard<std::mutex> g(lock_);
    injected_.emplace_back(strokes.begin(), strokes.end());
    return accept_ ? std::min(*accept_, strokes.size()) : strokes.size();
  }
  std::uint64_t now_millis() override { return clock.now(); }

  void set_key(std::uint32_t vk, bool down) {
    std::lock_guard<std::mutex> g(lock_);
    if (down) down_.insert(vk);
    else down_.erase(vk);
  }
  // Makes inject answer that only this many strokes went in.
  void accept_only(std::size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    accept_ = n;
  }
  std::vector<std::vector<KeyStroke>> injected() {
    std::lock_guard<std::mutex> g(lock_);
    return injected_;
  }

 private:
  std::mutex lock_;
  std::set<std::uint32_t> down_;
  std::vector<std::vector<KeyStroke>> injected_;
  std::optional<std::size_t> accept_;
};

}  // namespace quorix::testing
