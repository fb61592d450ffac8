// "quorix-joystick-dispatch": device lists re-resolve the controller entries
// and release what moved; control events become presses, releases, actions,
// capture reports and self-test reports.
#include <fmt/format.h>

#include "base/log.h"
#include "hotkeys/internal.h"
#include "joystick/joystick.h"

namespace quorix::hk {
namespace {

// Takes messages off the controller channel one by one and turns them into bind and action calls.
// A device list replaces the known controllers, re-resolves the table entries and releases the
// binds that changed. A control event first updates the set of controls that are down, then goes
// one way: capture, self-test, press or release. What a branch needs is copied out of the tables
// under tables_lock, and the lock is dropped before a bind or action call runs, so no two of the
// locks taken here are ever nested.
bool is_held(Dispatcher& d, const std::string& id) {
  std::lock_guard<std::mutex> guard(d.lock);
  return d.state.held.contains(id);
}

std::vector<std::string> filter_controller_binds(const std::vector<ControllerBind>& binds, std::string_view device,
                                                 std::string_view control) {
  std::vector<std::string> ids;
  for (const ControllerBind& b : binds)
    if (controller_entry_matches(b, device, control)) ids.push_back(b.id);
  return ids;
}

}  // namespace

void handle_controller_devices(Dispatcher& d, std::vector<ControllerDevice> devices) {
  std::vector<std::string> ids;
  // The ids are copied first because `devices` is moved away in the next block.
  for (const ControllerDevice& dev : devices) ids.push_back(dev.id);
  {
    std::lock_guard<std::mutex> guard(d.controllers_lock);
    d.controllers = std::move(devices);
  }
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> guard(d.tables_lock);
    changed = resolve_controller_binds(d.tables.controller_binds, d.tables.controller_actions, ids);
  }
  // A bind whose controller went away or changed is released, held or not.
  for (const std::string& id : changed) {
    // The check decides only whether the release is logged.
    if (is_held(d, id))
      log(fmt::format("[hotkey] controller for bind {} changed while it was held -- released it (fail toward silence)",
                      id));
    release_bind(d, id);
  }
}

void handle_controller_control(Dispatcher& d, const std::string& device, const std::string& control, bool pressed,
                               bool device_gone) {
  bool capture;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // Read once, so a press or release is not split between capture and normal handling if the
    // mode changes meanwhile.
    capture = d.capture.load();
    // The device id is part of the key, so the same control on two controllers counts as two.
    std::string key = device + "|" + control;
    if (pressed) {
      // A repeated report of a control already down reaches nothing.
      if (!d.state.controls_down.insert(std::move(key)).second) return;
    } else {
      // Unlike a repeated press, a release goes on even when its control was not in the set, so a
      // bind can still be let go.
      d.state.controls_down.erase(key);
    }
  }

  // A press during capture is only reported to the settings window; it starts no bind and runs no
  // action. The name stays empty if the device is not in the current list.
  if (capture && pressed) {
    std::string name;
    {
      std::lock_guard<std::mutex> guard(d.controllers_lock);
      for (const ControllerDevice& dev : d.controllers) {
        if (dev.id == device) {
          name = dev.name;
          break;
        }
      }
    }
    nlohmann::json payload = {{"accelerator", control},
                              {"device", {{"id", device}, {"name", name}}},
                              {"label", control_label(name, control)}};
    d.app.emit_to("settings", "quorix://joy-capture", std::move(payload));
    return;
  }
  // A release during capture still ends matching binds, so one pressed before capture began does
  // not stay held.
  if (capture) {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> guard(d.tables_lock);
      ids = filter_controller_binds(d.tables.controller_binds, device, control);
    }
    for (const std::string& id : ids) release_bind(d, id);
    return;
  }

  // Read before the lookup, as every dispatch thread does (press_bind).
  const std::uint64_t generation = d.generation.load();
  std::unique_lock<std::mutex> tables(d.tables_lock);
  const BindTables& t = d.tables;
  // The self-test reports a control instead of acting on it. The first matching bind is taken, and
  // actions are searched only when no bind matched, so one event gives at most one report.
  if (d.self_test.load()) {
    HotkeyHit hit;
    for (const ControllerBind& b : t.controller_binds) {
      if (controller_entry_matches(b, device, control)) {
        hit = HotkeyHit{HotkeyHit::Kind::Controller, b.control, std::nullopt, control_label(b.device_name, b.control)};
        break;
      }
    }
    if (hit.kind == HotkeyHit::Kind::None) {
      for (const ControllerAction& a : t.controller_actions) {
        if (controller_entry_matches(a, device, control)) {
          hit = HotkeyHit{HotkeyHit::Kind::Controller, a.control, a.action, control_label(a.device_name, a.control)};
          break;
        }
      }
    }
    std::vector<std::string> ids;
    // Releases still reach the binds, so one held when the self-test began can end.
    if (!pressed) ids = filter_controller_binds(t.controller_binds, device, control);
    tables.unlock();
    if (auto payload = hotkey_hit_payload(hit, pressed))
      d.app.emit_to("settings", "quorix://ptt-test-hit", std::move(*payload));
    for (const std::string& id : ids) release_bind(d, id);
    return;
  }

  if (pressed) {
    // Ids and names are copied because the table entries may be replaced once the lock is dropped.
    std::vector<std::pair<std::string, std::string>> binds;
    std::vector<std::pair<Action, std::string>> actions;
    // A press asks controller_entry_fires, a release controller_entry_matches. Whatever fires must
    // also match on release, or its bind would stay held.
    for (const ControllerBind& b : t.controller_binds)
      if (controller_entry_fires(b, device, control)) binds.emplace_back(b.id, b.control);
    for (const ControllerAction& a : t.controller_actions)
      if (controller_entry_fires(a, device, control)) actions.emplace_back(a.action, a.control);
    tables.unlock();
    for (const auto& [id, name] : binds) {
      log(fmt::format("[hotkey] bind {} ({}) matched a controller control down=true typing={}", id, name,
                      d.typing.load()));
      press_bind(d, id, HeldKind::Controller, generation);
    }
    for (const auto& [action, name] : actions) {
      log(fmt::format("[hotkey] action {} ({}) matched a controller control", action_log_name(action), name));
      // run_action may wait for the GUI thread, so it must not run under tables_lock.
      run_action(d, action);
    }
    return;
  }

  // Only binds are looked up: an action is done at the press and has nothing to release.
  const auto ids = filter_controller_binds(t.controller_binds, device, control);
  tables.unlock();
  for (const std::string& id : ids) {
    if (is_held(d, id)) log(fmt::format("[hotkey] bind {} released{}", id, device_gone ? " (device went away)" : ""));
    release_bind(d, id);
  }
}

}  // namespace quorix::hk

namespace quorix {
namespace {

const std::string kControllerStop = "[hotkey] controller dispatch thread has stopped; joystick binds are dead";

void controller_dispatch_loop(ControllerReceiver& messages, const std::shared_ptr<Dispatcher>& d) {
  while (auto message = messages.recv()) {
    if (auto* list = std::get_if<ControllerMessage::Devices>(&message->kind)) {
      hk::handle_controller_devices(*d, std::move(list->devices));
    } else {
      // Whatever is not a device list is taken to be a control event; a third kind of message
      // would make std::get throw and needs its own branch.
      const auto& c = std::get<ControllerMessage::Control>(message->kind);
      hk::handle_controller_control(*d, c.device, c.control, c.pressed, c.device_gone);
    }
  }
}

}  // namespace

void run_controller_dispatch(ControllerReceiver messages, std::shared_ptr<Dispatcher> d) {
  {
    auto rx = std::move(messages);  // dropped before the stop line
    controller_dispatch_loop(rx, d);
  }
  log(kControllerStop);
}

void start_controller_dispatch(ControllerReceiver messages, std::shared_ptr<Dispatcher> d) {
  hk::spawn_dispatch("quorix-joystick-dispatch", std::move(messages), std::move(d), kControllerStop,
                     controller_dispatch_loop);
}

}  // namespace quorix
