// Pieces the hotkey files share with each other and with their tests; not
// part of the subsystem's surface.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "hotkeys/hotkeys.h"

namespace quorix::hk {

inline constexpr std::string_view kReleaseAllScript = "window.QUORIX_APP && window.QUORIX_APP.releaseAll();";

// A bind's page call for one direction, and the mute key read with it.
struct BindScript {
  bool found = false;
  std::optional<std::string> call;  // absent only for a press with no net
  std::optional<std::string> mute_key;
};

enum class TakeResult : std::uint8_t { NotHeld = 0, Released = 1, ClearedAll = 2 };

// Takes and releases d.config_lock itself.
BindScript bind_script(Dispatcher& d, std::string_view id, bool press);
// "window.QUORIX_APP && window.QUORIX_APP.{fn}({args});"
std::string page_call(std::string_view fn, std::string_view args);
// The compact JSON array text of a bind's nets; "[]" when it cannot be written.
std::string net_array(const std::vector<std::string>& nets);

// The caller holds d.lock for these.
TakeResult take_held_bind(HeldState& state, const std::string& id, bool configured);
void release_all_locked(Dispatcher& d, HeldState& state, const std::optional<std::string>& mute_key);
void tap_mute_key(InputPlatform& input, HeldState& state, const std::optional<std::string>& mute_key);

// Hands a script to the comms window; never waits.
void eval_in_main(ShellLink& app, std::string script);

// The strokes of one mute-key tap: the chord's modifiers the operator does not
// already hold, down in order; the key down and up; those modifiers up in
// reverse order.
std::vector<KeyStroke> mute_key_strokes(const KeyChord& chord, const std::vector<std::uint16_t>& held_modifiers);
// The side-neutral modifier codes (17 Ctrl, 16 Shift, 18 Alt, 91 Win) that
// the physically-down keys hold, in that order.
std::vector<std::uint16_t> held_modifiers(const std::unordered_set<std::uint32_t>& keys_down);

// Trimmed and non-empty, else absent.
std::optional<std::string> sendable(const std::optional<std::string>& mute_key);

// "OverlayInteractive", ... as log lines print actions.
std::string_view action_log_name(Action action);

// What a self-test event matched.
struct HotkeyHit {
  enum class Kind : std::uint8_t { None, Bind, Action, Controller };
  Kind kind = Kind::None;
  std::string accelerator;
  std::optional<Action> action;
  std::string label;  // controller hits only
};
// The "quorix://ptt-test-hit" payload; nothing for an unmatched release.
std::optional<nlohmann::json> hotkey_hit_payload(const HotkeyHit& hit, bool down);

// One key event, split where the tables lock is let go: match_key_event
// updates the down-key set and copies out what the event reaches (with the
// generation read before the lookup); apply_key_match presses, releases,
// runs actions and reports, holding no lock.
struct KeyMatch {
  enum class Mode : std::uint8_t { Dropped, Release, Press, SelfTest };
  Mode mode = Mode::Dropped;
  std::uint64_t generation = 0;
  std::vector<std::pair<std::string, std::string>> binds;  // id, accelerator
  std::vector<std::pair<Action, std::string>> actions;     // action, accelerator
  std::vector<std::string> release_ids;
  HotkeyHit hit;
};
KeyMatch match_key_event(Dispatcher& d, const KeyEvent& event);
void apply_key_match(Dispatcher& d, const KeyEvent& event, const KeyMatch& match);
inline void handle_key_event(Dispatcher& d, const KeyEvent& event) {
  apply_key_match(d, event, match_key_event(d, event));
}

void handle_mouse_event(Dispatcher& d, const MouseButtonEvent& event);

// The controller channel's two kinds of message.
void handle_controller_devices(Dispatcher& d, std::vector<ControllerDevice> devices);
void handle_controller_control(Dispatcher& d, const std::string& device, const std::string& control, bool pressed,
                               bool device_gone);

enum class ReconcileNext : std::uint8_t { Park, Sleep };
// One poll of the release reconcile; says whether to park or sleep after it.
ReconcileNext reconcile_poll(Dispatcher& d);
inline constexpr std::uint32_t kReconcilePollMs = 250;

template <class Rx, class Handle>
inline void spawn_dispatch(std::string name, Rx events, std::shared_ptr<Dispatcher> d, std::string stop_line,
                           Handle handle) {
  // std::function needs a copyable closure; the receiver travels in a holder
  // and is moved into the body, so it is dropped before the stop line.
  auto holder = std::make_shared<Rx>(std::move(events));
  spawn_named(
      std::move(name),
      [holder, d, stop_line, handle] {
        {
          Rx rx = std::move(*holder);
          handle(rx, d);
        }
        log(stop_line);
      },
      [stop_line] { log(stop_line); });
}

}  // namespace quorix::hk
