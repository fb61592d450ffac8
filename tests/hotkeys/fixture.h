// A dispatcher over the fake shell and fake input, with helpers the hotkey
// tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "hotkeys/hotkeys.h"
#include "hotkeys/internal.h"
#include "support/fake_app.h"
#include "support/fake_input.h"
#include "support/log_capture.h"

namespace quorix::testing {

inline std::string page(const std::string& fn, const std::string& args = "") {
  return "window.QUORIX_APP && window.QUORIX_APP." + fn + "(" + args + ");";
}
inline const std::string kReleaseAll = page("releaseAll");

inline Target net(std::string id) {
  Target t;
  t.kind = Target::Kind::Net;
  t.id = std::move(id);
  return t;
}
inline Binding bind(std::string id, std::string accelerator, Target t = net("n"),
                    std::optional<BindDevice> device = std::nullopt) {
  return Binding{std::move(id), std::move(accelerator), std::move(t), std::move(device)};
}
inline ActionBinding action(std::string id, std::string accelerator, Action a,
                            std::optional<BindDevice> device = std::nullopt) {
  return ActionBinding{std::move(id), std::move(accelerator), a, std::move(device)};
}

// Events are built from accelerator-style modifier letters: c a s w.
inline KeyEvent key_event(std::uint32_t vk, bool down, std::string_view mods = "") {
  KeyEvent e{vk, down};
  for (char m : mods) {
    if (m == 'c') e.ctrl = true;
    if (m == 'a') e.alt = true;
    if (m == 's') e.shift = true;
    if (m == 'w') e.win = true;
  }
  return e;
}

// The shared recording shell, with the views these tests read.
class ShellRecorder : public FakeApp {
 public:
  // Scripts evaluated in one window, in order.
  std::vector<std::string> scripts(const std::string& label = "main") {
    std::vector<std::string> out;
    for (auto& [l, s] : evals())
      if (l == label) out.push_back(s);
    return out;
  }
  bool wait_for_script(const std::string& script) {
    for (int i = 0; i < 2500; ++i) {
      for (auto& [l, s] : evals())
        if (l == "main" && s == script) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

// Heap-held so that a thread still parked at the end of a test never
// outlives what it points at.
struct Rig {
  LogCapture logs;
  ShellRecorder app;
  FakeInput input;
  std::shared_ptr<Dispatcher> d;

  explicit Rig(Config c = {}) {
    d = make_dispatcher(app, input, std::move(c));
    webview_ping(*d, true);
  }
  bool held(const std::string& id) {
    std::lock_guard<std::mutex> g(d->lock);
    return d->state.held.contains(id);
  }
  std::vector<std::string> held_ids() {
    std::lock_guard<std::mutex> g(d->lock);
    std::vector<std::string> out;
    for (auto& [id, k] : d->state.held) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  void press(const std::string& id, HeldKind kind = HeldKind::Keyboard) {
    press_bind(*d, id, kind, d->generation.load());
  }
  std::vector<nlohmann::json> emitted(const std::string& event) {
    std::vector<nlohmann::json> out;
    for (auto& e : app.emitted())
      if (e.event == event) {
        EXPECT_EQ(e.label, "settings");
        out.push_back(e.payload);
      }
    return out;
  }
};

// Deletes a heap-held rig once no thread holds its dispatcher any more. While
// a thread still holds it (one that by design never ends) the rig stays for
// the life of the process, where that thread's stack keeps it reachable.
inline void delete_rig_once_unheld(Rig* rig) {
  if (!rig->input.wait_until([&] { return rig->d.use_count() == 1; })) return;
  std::atomic_thread_fence(std::memory_order_acquire);  // the last holder's writes are done
  delete rig;
}

}  // namespace quorix::testing
