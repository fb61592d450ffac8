// A shell that records what the program asks of it: scripts evaluated and
// events emitted, per window label. Window operations answer from a small
// map of known windows. Safe to use from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "main/app.h"

namespace quorix::testing {

struct Emitted {
  std::string label;  // "*" for emit_all
  std::string event;
  nlohmann::json payload;
};

class FakeApp : public AppHandle {
 public:
  std::string package_version() const override { return "0.0.0-test"; }

  void eval(std::string_view label, std::string script) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      evals_.emplace_back(std::string(label), std::move(script));
    }
    cv_.notify_all();
  }
  void emit_to(std::string_view label, std::string event, nlohmann::json payload) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      emitted_.push_back({std::string(label), std::move(event), std::move(payload)});
    }
    cv_.notify_all();
  }
  void emit_all(std::string event, nlohmann::json payload) override { emit_to("*", std::move(event), std::move(payload)); }

  bool window_exists(std::string_view label) override {
    std::lock_guard<std::mutex> g(lock_);
    return windows_.contains(std::string(label));
  }
  Status show_window(std::string_view label, bool) override { return set_visible(label, true); }
  Status hide_window(std::string_view label) override { return set_visible(label, false); }
  std::optional<bool> is_visible(std::string_view label) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  Status unminimize(std::string_view) override { return Status::success(); }
  Status set_focus(std::string_view) override { return Status::success(); }
  Status set_ignore_mouse(std::string_view, bool) override { return Status::success(); }
  std::optional<WindowRect> window_rect(std::string_view) override { return std::nullopt; }
  Status destroy_window(std::string_view label) override {
    std::lock_guard<std::mutex> g(lock_);
    windows_.erase(std::string(label));
    return Status::success();
  }
  void spawn_task(std::function<void()> work) override { work(); }
  Status open_url(const std::string&) override { return Status::success(); }
  void exit(int) override {}

  // Scripts evaluated in one window, in order.
  std::vector<std::string> scripts(const std::string& label = "main") {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& [l, s] : evals_)
      if (l == label) out.push_back(s);
    return out;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard<std::mutex> g(lock_);
    return emitted_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    evals_.clear();
    emitted_.clear();
  }

  // Waits until pred() holds over the records (checked under the lock).
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, timeout, [&] { return pred(evals_, emitted_); });
  }
  bool wait_for_script(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for(
        [&](const auto& evals, const auto&) {
          for (const auto& e : evals)
            if (e.second == script) return true;
          return false;
        },
        timeout);
  }

  void add_window(const std::string& label, bool visible = false) {
    std::lock_guard<std::mutex> g(lock_);
    windows_[label] = visible;
  }

 private:
  Status set_visible(std::string_view label, bool visible) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail("no such window");
    it->second = visible;
    return Status::success();
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> evals_;
  std::vector<Emitted> emitted_;
  std::map<std::string, bool> windows_;
};

}  // namespace quorix::testing
