// The one place a bind becomes held or stops being held. Each change of the
// held-bind map, its page call and its mute-key tap happen in one holding of
// the dispatcher lock, so the page sees holds and releases in map order.
#include <fmt/format.h>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix {
namespace hk {

std::string page_call(std::string_view fn, std::string_view args) {
  return fmt::format("window.QUORIX_APP && window.QUORIX_APP.{}({});", fn, args);
}

std::string net_array(const std::vector<std::string>& nets) {
  // Net ids come from a page-edited configuration: only the JSON writer
  // splices them into script. The page pairs a hold with its release by this
  // exact text, and both are written by this one function.
  try {
    return nlohmann::json(nets).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

BindScript bind_script(Dispatcher& d, std::string_view id, bool press) {
  std::lock_guard<std::mutex> guard(d.config_lock);
  BindScript out;
  out.mute_key = sendable(d.config.discord_mute_key);
  const Binding* binding = nullptr;
  for (const Binding& b : d.config.bindings) {
    if (b.id == id) {
      binding = &b;
      break;
    }
  }
  if (!binding) return out;
  out.found = true;
  std::vector<std::string> nets;
  switch (binding->target.kind) {
    case Target::Kind::Common:
      out.call = page_call(press ? "startCommon" : "stopCommon", "");
      return out;
    case Target::Kind::Active:
      out.call = page_call(press ? "holdActive" : "releaseActive", "");
      return out;
    case Target::Kind::Home:
      if (d.config.home_net) nets.push_back(*d.config.home_net);
      break;
    case Target::Kind::Net:
      nets.push_back(binding->target.id);
      break;
    case Target::Kind::Simtx:
      nets = binding->target.nets;
      break;
  }
  if (press && nets.empty()) return out;
  out.call = page_call(press ? "holdNets" : "releaseNets", net_array(nets));
  return out;
}

TakeResult take_held_bind(HeldState& state, const std::string& id, bool configured) {
  auto it = state.held.find(id);
  if (it == state.held.end()) return TakeResult::NotHeld;
  state.held.erase(it);
  if (configured) return TakeResult::Released;
  // A held bind whose binding left the configuration has no release call of
  // its own: drop every hold rather than leave one open.
  state.held.clear();
  return TakeResult::ClearedAll;
}

void eval_in_main(ShellLink& app, std::string script) { app.eval("main", std::move(script)); }

void release_all_locked(Dispatcher& d, HeldState& state, const std::optional<std::string>& mute_key) {
  state.held.clear();
  eval_in_main(d.app, std::string(kReleaseAllScript));
  tap_mute_key(d.input, state, mute_key);
}

namespace {

// The bridge checks in about once a second; silence longer than this means
// the page is not running.
constexpr std::uint64_t kCheckInSilenceMs = 3000;
// The nobody-signed-in line comes at most once in this long.
constexpr std::uint64_t kNotSignedInWarningEveryMs = 30000;

// Logged before any lock is taken; they never stop the press.
void liveness_warnings(Dispatcher& d) {
  const std::uint64_t now = d.input.steady_millis();
  const std::optional<std::uint64_t> silent = d.last_check_in.age(now);
  if (!silent) {
    if (!d.never_checked_in_warned.exchange(true))
      log("[hotkey] key down dispatched but the comms page has never checked in -- the comms UI is not loaded, so "
          "nothing will transmit");
    return;
  }
  if (*silent > kCheckInSilenceMs) {
    log(
        fmt::format("[hotkey] key down dispatched but the comms page has not checked in for {}ms -- the webview is "
                    "probably suspended while occluded. Transmission may not have started.",
                    *silent));
    return;
  }
  if (!d.signed_in.load()) {
    // The first comes at once.
    const std::optional<std::uint64_t> since = d.last_not_signed_in_warning.age(now);
    if (!since || *since > kNotSignedInWarningEveryMs) {
      d.last_not_signed_in_warning.stamp(now);
      log("[hotkey] key down dispatched but nobody is signed in on the comms page -- nothing will transmit");
    }
  }
}

}  // namespace
}  // namespace hk

void press_bind(Dispatcher& d, const std::string& id, HeldKind kind, std::uint64_t generation) {
  hk::liveness_warnings(d);
  hk::BindScript script = hk::bind_script(d, id, true);
  if (!script.found) return;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.self_test.load() || (d.capture.load() && kind == HeldKind::Controller)) return;
    if (d.generation.load() != generation) {
      log("[hotkey] a press arrived while the bindings were being swapped; dropped rather than left held. Press "
          "again.");
      return;
    }
    if (d.state.held.contains(id)) return;
    d.state.held.emplace(id, kind);
    d.state.seen_down.erase(id);
    if (script.call) hk::eval_in_main(d.app, *script.call);
    hk::tap_mute_key(d.input, d.state, script.mute_key);
  }
  if (kind != HeldKind::Controller) {
    std::lock_guard<std::mutex> guard(d.reconcile_lock);
    if (d.reconcile) d.reconcile->unpark();
  }
  if (!script.call) log(fmt::format("[hotkey] binding '{}' has no net assigned", id));
}

void release_bind(Dispatcher& d, const std::string& id) {
  hk::BindScript script = hk::bind_script(d, id, false);
  hk::TakeResult result;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    result = hk::take_held_bind(d.state, id, script.found);
    if (result == hk::TakeResult::NotHeld) return;
    if (result == hk::TakeResult::Released) {
      if (script.call) hk::eval_in_main(d.app, *script.call);
    } else {
      hk::eval_in_main(d.app, std::string(hk::kReleaseAllScript));
    }
    hk::tap_mute_key(d.input, d.state, script.mute_key);
  }
  if (result == hk::TakeResult::ClearedAll)
    log("[hotkey] released a binding that no longer exists -- released everything instead");
}

void release_all_binds(Dispatcher& d) {
  const auto mute = sendable_mute_key(d);
  std::lock_guard<std::mutex> guard(d.lock);
  hk::release_all_locked(d, d.state, mute);
}

}  // namespace quorix
