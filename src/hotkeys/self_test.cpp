// The push-to-talk self-test and controller capture switches, and the
// self-test report.
#include <fmt/format.h>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix {

void set_self_test(Dispatcher& d, bool on) {
  const auto mute = sendable_mute_key(d);
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.self_test.exchange(on) == on) return;
    hk::release_all_locked(d, d.state, mute);
  }
  log(fmt::format("[hotkey] PTT self-test {}", on ? "started" : "stopped"));
  ensure_mouse_hook(d);
}

void set_capture_mode(Dispatcher& d, bool on) {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.capture.exchange(on) == on) return;
    if (on) ids = held_binds_of_kind(d.state, HeldKind::Controller);
  }
  for (const std::string& id : ids) release_bind(d, id);
}

namespace hk {

std::optional<nlohmann::json> hotkey_hit_payload(const HotkeyHit& hit, bool down) {
  // nlohmann's objects keep their keys in byte order, as the page expects.
  nlohmann::json out = nlohmann::json::object();
  if (hit.kind == HotkeyHit::Kind::None) {
    if (!down) return std::nullopt;
    out["down"] = true;
    out["matched"] = false;
    return out;
  }
  out["accelerator"] = hit.accelerator;
  if (hit.action) out["action"] = std::string(action_name(*hit.action));
  out["down"] = down;
  if (hit.kind == HotkeyHit::Kind::Controller) out["label"] = hit.label;
  out["matched"] = true;
  return out;
}

}  // namespace hk
}  // namespace quorix
