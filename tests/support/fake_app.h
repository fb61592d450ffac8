// A recording stand-in for the desktop shell: evaluations, events and window
// operations are kept in order for tests to read; tasks run on a thread.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/app.h"

namespace quorix::testing {

// Stands in for the shell behind AppHandle and keeps all its state in memory. Script evaluations
// and events go into two lists under one mutex, which tests read as copies, while window calls
// look up a label in a map that the test fills beforehand and change the flags found there. Tasks
// run on real threads, so a test calls join_tasks() before it reads what they recorded.
class FakeApp : public AppHandle {
 public:
  struct Emitted {
    std::string label;  // empty: to every window
    std::string event;
    nlohmann::json payload;
  };
  struct Window {
    bool visible = false;
    bool ignore_mouse = false;
    bool focused = false;
    WindowRect rect;
    std::string fail_show;  // non-empty: show fails with this text
  };

  ~FakeApp() override {
    // A std::thread destroyed while still joinable ends the program, so tasks nobody joined are
    // waited for here.
    for (auto& t : tasks_) t.join();
  }

  std::string version = "0.1.45";
  // The transparent std::less<> lets find() take a string_view label without building a string.
  std::map<std::string, Window, std::less<>> windows;
  std::vector<std::string> opened_urls;
  // Non-empty: open_url fails with this text and records no URL.
  std::string fail_open;
  // Stays -1 until exit() is called.
  int exit_code = -1;

  std::vector<std::pair<std::string, std::string>> evals() {
    std::lock_guard<std::mutex> g(m_);
    return evals_;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard<std::mutex> g(m_);
    return emitted_;
  }
  // Empties the two recordings only; windows, opened URLs and the exit code stay as they are.
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    evals_.clear();
    emitted_.clear();
  }
  // Waits without holding m_, so running tasks can still record. Clearing the list afterwards
  // keeps the destructor from joining the same threads again, which would throw.
  void join_tasks() {
    for (auto& t : tasks_) t.join();
    tasks_.clear();
  }

  std::string package_version() const override { return version; }
  void eval(std::string_view label, std::string script) override {
    std::lock_guard<std::mutex> g(m_);
    evals_.emplace_back(std::string(label), std::move(script));
  }
  void emit_to(std::string_view label, std::string event, nlohmann::json payload) override {
    std::lock_guard<std::mutex> g(m_);
    emitted_.push_back({std::string(label), std::move(event), std::move(payload)});
  }
  void emit_all(std::string event, nlohmann::json payload) override {
    std::lock_guard<std::mutex> g(m_);
    emitted_.push_back({"", std::move(event), std::move(payload)});
  }
  bool window_exists(std::string_view label) override { return windows.find(label) != windows.end(); }
  Status show_window(std::string_view label, bool focus) override {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no such window");
    // Checked before any flag changes, so a failed show leaves the window as it was.
    if (!it->second.fail_show.empty()) return fail(it->second.fail_show);
    it->second.visible = true;
    // Showing without focus never takes focus away: a window already focused stays so when focus
    // is false.
    it->second.focused = it->second.focused || focus;
    return {};
  }
  Status hide_window(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no such window");
    it->second.visible = false;
    return {};
  }
  std::optional<bool> is_visible(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.visible;
  }
  Status unminimize(std::string_view label) override { return window_exists(label) ? Status() : fail("no window"); }
  Status set_focus(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no such window");
    it->second.focused = true;
    return {};
  }
  Status set_ignore_mouse(std::string_view label, bool ignore) override {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no such window");
    it->second.ignore_mouse = ignore;
    return {};
  }
  std::optional<WindowRect> window_rect(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    WindowRect r = it->second.rect;
    // The window's own flag overrides the one stored in rect, so a test sets visibility in one
    // place.
    r.visible = it->second.visible;
    return r;
  }
  Status destroy_window(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no such window");
    windows.erase(it);
    return {};
  }
  void spawn_task(std::function<void()> work) override { tasks_.emplace_back(std::move(work)); }
  Status open_url(const std::string& url) override {
    if (!fail_open.empty()) return fail(fail_open);
    opened_urls.push_back(url);
    return {};
  }
  // Only records the code and returns, so the caller carries on.
  void exit(int code) override { exit_code = code; }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> evals_;
  std::vector<Emitted> emitted_;
  std::vector<std::thread> tasks_;
};

}  // namespace quorix::testing
