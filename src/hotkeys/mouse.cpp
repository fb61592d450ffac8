// Side buttons: the capture exists only while a Mouse4/Mouse5 bind or the
// self-test wants it, and retires itself at a tick once nothing does and no
// side button is down. "quorix-mouse-dispatch" turns its events into
// presses, releases, actions and self-test reports.
#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix {
namespace {

constexpr std::uint32_t kVkXButton1 = 5, kVkXButton2 = 6;

void mouse_hook_thread(const std::shared_ptr<Dispatcher>& d) {
  auto installed = d->input.install_mouse_capture();
  if (!installed) {
    {
      std::lock_guard<std::mutex> guard(d->mouse_hook.lock);
      d->mouse_hook.running = false;
    }
    log(fmt::format("[quorix] could not install mouse hook ({}); Mouse4/Mouse5 PTT will not work", installed.error()));
    return;
  }
  MouseCapture& capture = **installed;
  log("[hotkey] mouse hook installed -- a Mouse4/Mouse5 bind or the key self-test needs it");
  bool removed = false;
  auto on_button = [&](std::uint8_t button, bool down) {
    if (button != 4 && button != 5) return;
    (button == 4 ? d->mouse4_down : d->mouse5_down).exchange(down);
    d->mouse_sender.send_with([&] { return MouseButtonEvent{down, button}; });
  };
  auto on_tick = [&] {
    // The decision, the removal and the clearing of `running` share one
    // holding of the lock, so an ensure_mouse_hook that wants the hook either
    // keeps this one or starts the next.
    std::lock_guard<std::mutex> guard(d->mouse_hook.lock);
    if (d->mouse_hook.wanted) return;
    // A flag whose release was never seen is corrected from the live state.
    const bool m4 = d->mouse4_down.load() && d->input.key_down(kVkXButton1);
    const bool m5 = d->mouse5_down.load() && d->input.key_down(kVkXButton2);
    d->mouse4_down.store(m4);
    d->mouse5_down.store(m5);
    if (m4 || m5) return;  // keep it until the button is let go
    capture.remove();
    d->mouse_hook.running = false;
    removed = true;
  };
  capture.run(on_button, on_tick);
  if (removed) {
    log("[hotkey] mouse hook removed -- no Mouse4/Mouse5 bind and no key self-test");
    return;
  }
  std::lock_guard<std::mutex> guard(d->mouse_hook.lock);
  capture.remove();
  d->mouse_hook.running = false;
}

}  // namespace

bool needs_mouse_hook(const Config& config, bool self_test) {
  if (self_test) return true;
  for (const Binding& b : config.bindings)
    if (mouse_button_from_name(b.accelerator)) return true;
  for (const ActionBinding& a : config.actions)
    if (mouse_button_from_name(a.accelerator)) return true;
  return false;
}

void ensure_mouse_hook(Dispatcher& d) {
  bool wanted;
  {
    std::lock_guard<std::mutex> guard(d.config_lock);
    wanted = needs_mouse_hook(d.config, d.self_test.load());
  }
  std::lock_guard<std::mutex> guard(d.mouse_hook.lock);
  d.mouse_hook.wanted = wanted;
  if (!wanted || d.mouse_hook.running) return;
  d.mouse_hook.running = true;
  try {
    spawn_named("quorix-mouse-hook", [self = d.shared_from_this()] { mouse_hook_thread(self); });
  } catch (const std::system_error& e) {
    d.mouse_hook.running = false;
    log(fmt::format("[quorix] could not start the mouse hook thread ({}); Mouse4/Mouse5 PTT will not work", e.what()));
  }
}

namespace hk {

void handle_mouse_event(Dispatcher& d, const MouseButtonEvent& e) {
  const std::string name = fmt::format("Mouse{}", e.button);
  const bool self_test = d.self_test.load();
  // Read before the lookup, as every dispatch thread does (press_bind).
  const std::uint64_t generation = d.generation.load();
  std::optional<std::string> bind_id;
  std::optional<Action> action;
  HotkeyHit hit;
  {
    std::lock_guard<std::mutex> guard(d.config_lock);
    if (const Binding* b = find_mouse_binding(d.config.bindings, name)) {
      bind_id = b->id;
      hit = HotkeyHit{HotkeyHit::Kind::Bind, b->accelerator, std::nullopt, {}};
    } else if (const ActionBinding* a = find_mouse_action(d.config.actions, name)) {
      action = a->action;
      hit = HotkeyHit{HotkeyHit::Kind::Action, a->accelerator, a->action, {}};
    }
  }
  if (self_test) {
    if (auto payload = hotkey_hit_payload(hit, e.down))
      d.app.emit_to("settings", "quorix://ptt-test-hit", std::move(*payload));
    if (bind_id && !e.down) release_bind(d, *bind_id);
    return;
  }
  if (bind_id) {
    if (e.down)
      press_bind(d, *bind_id, HeldKind::Mouse, generation);
    else
      release_bind(d, *bind_id);
  } else if (action && e.down) {
    run_action(d, *action);
  }
}

}  // namespace hk

namespace {

const std::string kMouseStop = "[hotkey] mouse dispatch thread has stopped; Mouse4/Mouse5 PTT is dead";

void mouse_dispatch_loop(Receiver<MouseButtonEvent>& events, const std::shared_ptr<Dispatcher>& d) {
  while (auto e = events.recv()) hk::handle_mouse_event(*d, *e);
}

}  // namespace

void run_mouse_dispatch(Receiver<MouseButtonEvent> events, std::shared_ptr<Dispatcher> d) {
  {
    auto rx = std::move(events);  // dropped before the stop line
    mouse_dispatch_loop(rx, d);
  }
  log(kMouseStop);
}

void start_mouse_dispatch(Receiver<MouseButtonEvent> events, std::shared_ptr<Dispatcher> d) {
  hk::spawn_dispatch("quorix-mouse-dispatch", std::move(events), std::move(d), kMouseStop, mouse_dispatch_loop);
}

}  // namespace quorix
