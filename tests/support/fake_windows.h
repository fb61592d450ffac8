// A recording stand-in for the side windows' WindowService: every window call
// and every emission goes into one journal, in order, as a short line
// ("show overlay", "emit * quorix://overlay-mode true"), so tests can read the
// exact order of window operations and events.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/overlay.h"

namespace quorix::testing {

// Keeps an in-memory map from label to Window state and records what is asked of it. Operations
// that change a window, emit or exit pass through note(), which appends one line under the mutex,
// while exists(), visible() and frame() leave no line. The line is written before the outcome is
// decided, so a refused or failing operation is in the journal too. A test sets up windows and
// planned failures through the public fields, runs its code, then compares journal() or events().
// The mutex covers the journal alone; the other fields need the test's own ordering between
// threads.
class FakeWindows : public overlay::WindowService {
 public:
  struct Window {
    bool visible = false;
    bool click_through = false;
    bool focused = false;
    overlay::WindowFrame frame;
    bool visibility_unreadable = false;
    std::string fail_click_through;  // non-empty: set_click_through fails with it
    std::string fail_show;
  };

  // An entry here is what makes a window exist. std::less<> lets a string_view be looked up
  // without building a string.
  std::map<std::string, Window, std::less<>> windows;
  std::map<std::string, std::string, std::less<>> fail_build;  // label -> the shell's text
  // Specs that build() accepted, in order; a refused one is in the journal but not here.
  std::vector<overlay::SideWindowSpec> built;
  int exit_code = -1;

  // A window for each row of the side-window table, as the tests' start-up.
  void add_side_windows() {
    // Indexing creates a default Window for a missing label and leaves an existing one's state
    // alone.
    for (const overlay::SideWindow& w : overlay::side_windows()) windows[std::string(w.label)];
  }

  std::vector<std::string> journal() {
    std::lock_guard<std::mutex> g(m_);
    return journal_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    journal_.clear();
  }
  // The journal's emissions only.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& line : journal())
      if (line.rfind("emit ", 0) == 0) out.push_back(line);
    return out;
  }

  Status build(const overlay::SideWindowSpec& spec) override {
    note("build " + spec.label);
    // A planned refusal returns before built and windows change.
    if (auto it = fail_build.find(spec.label); it != fail_build.end()) return fail(it->second);
    built.push_back(spec);
    windows[spec.label];
    return {};
  }
  bool exists(std::string_view label) override { return windows.find(label) != windows.end(); }
  Status show(std::string_view label) override {
    note("show " + std::string(label));
    Window* w = find(label);
    if (!w) return fail("no such window");
    if (!w->fail_show.empty()) return fail(w->fail_show);
    w->visible = true;
    return {};
  }
  Status hide(std::string_view label) override {
    note("hide " + std::string(label));
    Window* w = find(label);
    if (!w) return fail("no such window");
    w->visible = false;
    return {};
  }
  Status focus(std::string_view label) override {
    note("focus " + std::string(label));
    Window* w = find(label);
    if (!w) return fail("no such window");
    // Focusing one window does not clear the flag on another, so two can read as focused.
    w->focused = true;
    return {};
  }
  std::optional<bool> visible(std::string_view label) override {
    Window* w = find(label);
    // A missing window and an unreadable one give the same answer.
    if (!w || w->visibility_unreadable) return std::nullopt;
    return w->visible;
  }
  Status set_click_through(std::string_view label, bool on) override {
    note("click-through " + std::string(label) + (on ? " on" : " off"));
    Window* w = find(label);
    if (!w) return fail("no such window");
    if (!w->fail_click_through.empty()) return fail(w->fail_click_through);
    w->click_through = on;
    return {};
  }
  overlay::WindowFrame frame(std::string_view label) override {
    Window* w = find(label);
    return w ? w->frame : overlay::WindowFrame{};
  }
  Status destroy(std::string_view label) override {
    note("destroy " + std::string(label));
    auto it = windows.find(label);
    if (it == windows.end()) return fail("no such window");
    windows.erase(it);
    return {};
  }
  void emit_to(std::string_view label, std::string event, nlohmann::json payload) override {
    note("emit " + std::string(label) + " " + event + " " + payload.dump());
  }
  void emit_all(std::string event, nlohmann::json payload) override { note("emit * " + event + " " + payload.dump()); }
  void exit(int code) override {
    note("exit " + std::to_string(code));
    // Unlike a real exit this returns, so the caller's code runs on.
    exit_code = code;
  }

 private:
  // The pointer stays valid while other labels are added, until its own entry is erased.
  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  void note(std::string line) {
    std::lock_guard<std::mutex> g(m_);
    journal_.push_back(std::move(line));
  }
  std::mutex m_;
  std::vector<std::string> journal_;
};

}  // namespace quorix::testing
