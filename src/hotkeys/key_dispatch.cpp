// The keyboard capture's core and "quorix-key-dispatch": raw key events
// become key events with modifiers, and key events become presses,
// releases, actions and self-test reports.
#include <fmt/format.h>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix {

// Work is split between two threads. The capture thread adds the modifiers to each key event that
// is not the program's own and queues it through d.key_sender; the dispatch thread takes events
// from the channel one by one. For each, match_key_event updates keys_down under d.lock, then
// copies what the event reaches out of the tables under tables_lock, and apply_key_match acts on
// that copy with neither lock held. The generation travels with the copy, so press_bind can tell
// that the tables were swapped in between.
void keyboard_hook_event(Dispatcher& d, const RawKeyEvent& event) {
  // The program's own mute-key strokes never fire a bind or show in a test.
  if (event.ours) return;
  if (!d.key_input_observed.exchange(true)) log("[hook] keyboard input observed -- hook is live");
  d.key_sender.send_with([&] {
    // Modifiers are read here, not on the dispatch thread, where a queued event could meet keys
    // that have changed since.
    KeyEvent k{event.vk, event.down};
    k.ctrl = d.input.key_down(0x11);
    k.alt = d.input.key_down(0x12);
    k.shift = d.input.key_down(0x10);
    // Windows has no side-neutral code for the Win key, so left and right are both asked.
    k.win = d.input.key_down(0x5B) || d.input.key_down(0x5C);
    return k;
  });
}

void run_keyboard_hook(std::shared_ptr<Dispatcher> d) {
  auto capture = d->input.install_keyboard_capture();
  // A failed install is only logged: it happens on the new thread, while start-up catches just a
  // failed spawn.
  if (!capture) {
    log(fmt::format("[quorix] could not install keyboard hook ({}); keyboard PTT will not work", capture.error()));
    return;
  }
  log("[boot] keyboard hook installed");
  (*capture)->run([&](const RawKeyEvent& e) { keyboard_hook_event(*d, e); });
  (*capture)->remove();
  log("[hook] keyboard hook thread exited -- keyboard PTT is now off");
}

void start_keyboard_hook(std::shared_ptr<Dispatcher> d) {
  spawn_named("", [d] { run_keyboard_hook(d); });
}

namespace hk {
namespace {

// Modifiers are ignored because they may be let go before the key: Ctrl down, F13 down, Ctrl up,
// F13 up must still release Ctrl+F13. A plain F13 bind is then listed too, held or not.
std::vector<std::string> filter_key_binds(const std::vector<KeyBind>& binds, std::uint32_t vk) {
  std::vector<std::string> ids;
  for (const KeyBind& b : binds)
    if (b.parsed.vk == vk) ids.push_back(b.id);
  return ids;
}

// First match in table order; a key-up goes by the key alone.
template <class Entry>
const Entry* first_hit(const std::vector<Entry>& entries, const KeyEvent& e) {
  // The pointer leads into the tables, so it is good only while the caller holds tables_lock.
  for (const Entry& entry : entries)
    if (entry.parsed.vk == e.vk && (!e.down || modifiers_held(entry.parsed, e))) return &entry;
  return nullptr;
}

// Decides only whether a log line is written; the lock is let go again before release_bind runs.
bool is_held(Dispatcher& d, const std::string& id) {
  std::lock_guard<std::mutex> guard(d.lock);
  return d.state.held.contains(id);
}

}  // namespace

KeyMatch match_key_event(Dispatcher& d, const KeyEvent& e) {
  KeyMatch m;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // Done before the mute-key, self-test and typing checks, so keys_down follows the keyboard
    // even for events that go no further.
    if (e.down) {
      // Auto-repeat: a key-down of a key already down reaches nothing.
      if (!d.state.keys_down.insert(e.vk).second) return m;
    } else {
      d.state.keys_down.erase(e.vk);
    }
  }
  // Read before the lookup: a swap after this read drops the press even when
  // it keeps the bind's id (Dispatcher::generation).
  m.generation = d.generation.load();
  std::lock_guard<std::mutex> tables(d.tables_lock);
  const BindTables& t = d.tables;
  // Compares the key alone: with Ctrl+M as mute key, a plain M is dropped as well, down and up.
  if (t.mute_vk && *t.mute_vk == e.vk) return m;
  if (d.self_test.load()) {
    m.mode = KeyMatch::Mode::SelfTest;
    if (const KeyBind* b = first_hit(t.key_binds, e)) {
      m.hit = HotkeyHit{HotkeyHit::Kind::Bind, b->accelerator, std::nullopt, {}};
    } else if (const KeyAction* a = first_hit(t.key_actions, e)) {
      m.hit = HotkeyHit{HotkeyHit::Kind::Action, a->accelerator, a->action, {}};
    }
    // A bind already held when the self-test began still gets its release.
    if (!e.down) m.release_ids = filter_key_binds(t.key_binds, e.vk);
    return m;
  }
  // Stands before the typing check, so a bind pressed before typing began is still released.
  if (!e.down) {
    m.mode = KeyMatch::Mode::Release;
    m.release_ids = filter_key_binds(t.key_binds, e.vk);
    return m;
  }
  if (d.typing.load()) return m;
  m.mode = KeyMatch::Mode::Press;
  // With F13 and Ctrl+F13 both bound and Ctrl held, they score 0 and 1, so only Ctrl+F13 is
  // pressed. Actions are ranked separately below, so one key can fire a bind and an action.
  for (const KeyBind* b : find_key_binds(std::span<const KeyBind>(t.key_binds), e))
    m.binds.emplace_back(b->id, b->accelerator);
  for (const KeyAction* a : find_key_binds(std::span<const KeyAction>(t.key_actions), e))
    if (auto found = key_action_by_id(t, a->id)) m.actions.push_back(std::move(*found));
  return m;
}

void apply_key_match(Dispatcher& d, const KeyEvent& e, const KeyMatch& m) {
  switch (m.mode) {
    case KeyMatch::Mode::Dropped:
      return;
    case KeyMatch::Mode::Release:
      for (const std::string& id : m.release_ids) {
        if (is_held(d, id)) log(fmt::format("[hotkey] bind {} released vk={}", id, e.vk));
        release_bind(d, id);
      }
      return;
    case KeyMatch::Mode::Press:
      for (const auto& [id, accelerator] : m.binds) {
        log(fmt::format("[hotkey] bind {} ({}) matched vk={} down=true typing={}", id, accelerator, e.vk,
                        d.typing.load()));
        press_bind(d, id, HeldKind::Keyboard, m.generation);
      }
      for (const auto& [action, accelerator] : m.actions) {
        log(fmt::format("[hotkey] action {} ({}) matched vk={}", action_log_name(action), accelerator, e.vk));
        run_action(d, action);
      }
      return;
    case KeyMatch::Mode::SelfTest:
      if (auto payload = hotkey_hit_payload(m.hit, e.down))
        d.app.emit_to("settings", "quorix://ptt-test-hit", std::move(*payload));
      for (const std::string& id : m.release_ids) release_bind(d, id);
      return;
  }
}

}  // namespace hk

namespace {

const std::string kKeyStop =
    "[hotkey] key dispatch thread has stopped; keyboard PTT is dead (channel closed, or it panicked -- a [panic] line "
    "above says which)";

void key_dispatch_loop(Receiver<KeyEvent>& events, const std::shared_ptr<Dispatcher>& d) {
  bool first = true;
  while (auto e = events.recv()) {
    if (first) {
      log("[hotkey] dispatcher received its first key event");
      first = false;
    }
    hk::handle_key_event(*d, *e);
  }
}

}  // namespace

void run_key_dispatch(Receiver<KeyEvent> events, std::shared_ptr<Dispatcher> d) {
  {
    auto rx = std::move(events);  // dropped before the stop line
    key_dispatch_loop(rx, d);
  }
  log(kKeyStop);
}

void start_key_dispatch(Receiver<KeyEvent> events, std::shared_ptr<Dispatcher> d) {
  // Passes the bare loop, not run_key_dispatch, since spawn_dispatch logs the stop line itself.
  hk::spawn_dispatch("quorix-key-dispatch", std::move(events), std::move(d), kKeyStop, key_dispatch_loop);
}

}  // namespace quorix
