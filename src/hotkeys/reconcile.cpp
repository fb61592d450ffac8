// "quorix-release-reconcile": releases a keyboard or mouse bind whose key it
// saw down and later sees up while the bind is still held, for key-ups the
// capture never delivered. It only releases, never presses.
#include <fmt/format.h>

#include <map>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix {
namespace hk {
namespace {

constexpr std::uint32_t kVkXButton1 = 5, kVkXButton2 = 6;

struct Candidate {
  std::string id;
  std::uint32_t vk;
  HeldKind kind;
  bool found;
};

}  // namespace

ReconcileNext reconcile_poll(Dispatcher& d) {
  std::vector<std::pair<std::string, HeldKind>> snapshot;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    snapshot = held_key_and_mouse_binds(d.state);
  }
  if (snapshot.empty()) return ReconcileNext::Park;

  std::unordered_map<std::string, std::uint32_t> key_index;
  {
    std::lock_guard<std::mutex> guard(d.tables_lock);
    for (const KeyBind& b : d.tables.key_binds) key_index[b.id] = b.parsed.vk;  // a later entry wins
  }

  // Everything the check needs is prepared before the dispatcher lock, so the
  // dispatch threads wait on it only for the check-and-release.
  std::vector<Candidate> candidates;
  std::unordered_map<std::string, std::optional<std::string>> calls;
  std::optional<std::string> mute;
  for (const auto& [id, kind] : snapshot) {
    std::optional<std::uint32_t> vk;
    if (kind == HeldKind::Keyboard) {
      if (auto it = key_index.find(id); it != key_index.end()) vk = it->second;
    } else if (kind == HeldKind::Mouse) {
      std::lock_guard<std::mutex> guard(d.config_lock);
      for (const Binding& b : d.config.bindings) {
        if (b.id != id) continue;
        if (auto button = mouse_button_from_name(b.accelerator)) vk = *button == 4 ? kVkXButton1 : kVkXButton2;
        break;
      }
    }
    if (!vk) continue;
    BindScript script = bind_script(d, id, false);
    mute = script.mute_key;
    candidates.push_back({id, *vk, kind, script.found});
    calls[id] = std::move(script.call);
  }
  if (candidates.empty()) return ReconcileNext::Sleep;

  std::vector<std::pair<std::string, TakeResult>> released;
  bool nothing_held = false;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    HeldState& s = d.state;
    for (const Candidate& c : candidates) {
      auto it = s.held.find(c.id);
      if (it == s.held.end() || it->second != c.kind) continue;
      if (d.input.key_down(c.vk)) {
        s.seen_down.insert(c.id);
        continue;
      }
      // A bind whose key was never seen down is not released: its key-down
      // may still be on its way, or the key is one the state cannot show.
      if (s.seen_down.erase(c.id) == 0) continue;
      // The next key-down of this key is a new press, not an auto-repeat.
      if (c.kind == HeldKind::Keyboard) s.keys_down.erase(c.vk);
      const TakeResult r = take_held_bind(s, c.id, c.found);
      released.emplace_back(c.id, r);
      if (r == TakeResult::ClearedAll) break;
    }
    for (const auto& [id, r] : released) {
      if (r == TakeResult::Released) {
        if (const auto& call = calls[id]) eval_in_main(d.app, *call);
      } else if (r == TakeResult::ClearedAll) {
        eval_in_main(d.app, std::string(kReleaseAllScript));
      }
    }
    if (!released.empty()) tap_mute_key(d.input, s, mute);
    nothing_held = held_key_and_mouse_binds(s).empty();
  }
  for (const auto& [id, r] : released)
    log(fmt::format("[hotkey] release of bind {} never arrived (its key is up) -- released it (fail toward silence)",
                    id));
  if (!released.empty())
    log("[hotkey] a key-up the input hook should have delivered was missing -- the hook may be stalled or removed "
        "(antivirus, LowLevelHooksTimeout), or the key was let go on another desktop");
  return nothing_held ? ReconcileNext::Park : ReconcileNext::Sleep;
}

}  // namespace hk

void run_reconcile(std::shared_ptr<Dispatcher> d) {
  auto parker = std::make_shared<Parker>();
  {
    std::lock_guard<std::mutex> guard(d->reconcile_lock);
    d->reconcile = parker;
  }
  while (true) {
    if (hk::reconcile_poll(*d) == hk::ReconcileNext::Park) {
      parker->park();
    } else {
      d->input.sleep_ms(hk::kReconcilePollMs);
    }
  }
}

void start_reconcile(std::shared_ptr<Dispatcher> d) {
  spawn_named("quorix-release-reconcile", [d] { run_reconcile(d); });
}

}  // namespace quorix
