// Pieces the hotkey files share with each other, with their tests and their
// benchmarks; not part of the subsystem's surface (hotkeys.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "hotkeys/channel.h"
#include "hotkeys/hotkeys.h"
#include "joystick/joystick.h"

namespace quorix {

// ---------------------------------------------------------------------------
// Accelerators and key names

// One keyboard accelerator: a Windows virtual-key code (always below 0x100)
// and the modifiers that must be held with it.
struct ParsedAccelerator {
  std::uint32_t vk = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  bool operator==(const ParsedAccelerator&) const = default;
};

// What typing a key text takes: the modifier keys in the order written
// (neighbouring repeats removed) and the main key.
struct KeyChord {
  std::vector<std::uint16_t> modifiers;
  std::uint16_t key = 0;
  bool operator==(const KeyChord&) const = default;
};

// Reads "Control+Shift+F13"-style texts; nothing for anything it cannot read.
std::optional<ParsedAccelerator> parse_accelerator(std::string_view text);
// The looser reader for keys the program types itself (the Discord mute key).
std::optional<KeyChord> key_name_to_vk(std::string_view text);
// "Mouse4" and "Mouse5" in any ASCII case, trimmed: 4 or 5.
std::optional<std::uint8_t> mouse_button_from_name(std::string_view text);
// One trimmed, non-empty piece of an accelerator to its virtual-key code.
std::optional<std::uint32_t> key_code_from_name(std::string_view piece);

// ---------------------------------------------------------------------------
// Input events

// One key transition as the keyboard capture saw it, with the modifiers held.
struct KeyEvent {
  std::uint32_t vk = 0;
  bool down = false;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  bool operator==(const KeyEvent&) const = default;
};

// One side-button transition: button 4 (Mouse4) or 5 (Mouse5).
struct MouseButtonEvent {
  bool down = false;
  std::uint8_t button = 0;
  bool operator==(const MouseButtonEvent&) const = default;
};

// ---------------------------------------------------------------------------
// Binding tables

struct KeyBind {
  std::string id;
  std::string accelerator;  // as saved, untrimmed
  ParsedAccelerator parsed;
};

struct KeyAction : KeyBind {
  Action action = Action::OverlayInteractive;
};

struct BindTables {
  std::vector<KeyBind> key_binds;
  std::vector<KeyAction> key_actions;
  std::vector<ControllerBind> controller_binds;
  std::vector<ControllerAction> controller_actions;
  std::optional<std::uint32_t> mute_vk;  // the mute key's key alone, modifiers dropped
};

BindTables build_bind_tables(const Config& config);
std::optional<KeyBind> key_bind_entry(std::string_view id, std::string_view accelerator);
std::optional<KeyAction> key_action_entry(const ActionBinding& action);
// Controller entries (ControllerBind, ControllerAction), their builders and
// resolve_controller_binds come from the controller subsystem.

// ---------------------------------------------------------------------------
// Binding lookup (pure; the caller holds the lock of what it passes)

bool modifiers_held(const ParsedAccelerator& required, const KeyEvent& event);

// The most specific entries for a key-down: every entry on the event's key
// whose modifiers are held, keeping those that require the most modifiers.
template <class Entry>
std::vector<const Entry*> find_key_binds(std::span<const Entry> entries, const KeyEvent& event) {
  auto specificity = [](const ParsedAccelerator& p) { return int(p.ctrl) + int(p.alt) + int(p.shift) + int(p.win); };
  auto qualifies = [&](const Entry& e) { return e.parsed.vk == event.vk && modifiers_held(e.parsed, event); };
  int best = -1;
  for (const Entry& e : entries)
    if (qualifies(e) && specificity(e.parsed) > best) best = specificity(e.parsed);
  std::vector<const Entry*> out;
  if (best < 0) return out;
  out.reserve(4);
  for (const Entry& e : entries)
    if (qualifies(e) && specificity(e.parsed) == best) out.push_back(&e);
  return out;
}

std::optional<std::pair<Action, std::string>> key_action_by_id(const BindTables& tables, std::string_view id);
const Binding* find_mouse_binding(const std::vector<Binding>& bindings, std::string_view name);
const ActionBinding* find_mouse_action(const std::vector<ActionBinding>& actions, std::string_view name);
// Presses need the entry resolved to exactly the sending device.
bool controller_entry_fires(const ControllerBind& entry, std::string_view device, std::string_view control);
// Releases and self-test hits also accept the saved device key.
bool controller_entry_matches(const ControllerBind& entry, std::string_view device, std::string_view control);

// ---------------------------------------------------------------------------
// The dispatcher's members

enum class HeldKind : std::uint8_t { Keyboard = 0, Mouse = 1, Controller = 2 };

// Everything the dispatcher lock guards.
struct HeldState {
  std::unordered_map<std::string, HeldKind> held;
  std::unordered_set<std::uint32_t> keys_down;    // physically down, as the key thread saw them
  std::unordered_set<std::string> controls_down;  // "{device}|{control}"
  std::unordered_set<std::string> seen_down;      // the reconcile's sightings
  bool last_any_held = false;                     // tap_mute_key's edge memory
};

// A wake-up that is never lost: a wake given while nobody is parked makes
// the next park return at once.
class Parker {
 public:
  void park();
  void unpark();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// A moment on the input platform's steady clock, written and read without a
// lock. Empty until first stamped: the steady clock's zero is arbitrary (a
// reading soon after boot is small), so no reading can stand for "never".
class SteadyStamp {
 public:
  void stamp(std::uint64_t now) { at_.store(now); }
  // Milliseconds from the stamp to `now`; nothing when never stamped. A stamp
  // another thread made after `now` was read counts as 0.
  std::optional<std::uint64_t> age(std::uint64_t now) const {
    const std::uint64_t at = at_.load();
    if (at == kNever) return std::nullopt;
    return now > at ? now - at : 0;
  }

 private:
  static constexpr std::uint64_t kNever = UINT64_MAX;
  std::atomic<std::uint64_t> at_{kNever};
};

// What the action hotkeys drive before start-up hands the side windows over
// (use_side_windows) and after detach_from_shell takes them away.
class MissingSideWindows : public SideWindows {
 public:
  bool overlay_interactive() override { return false; }
  Status set_overlay_mode(bool) override { return Status::success(); }
  Result<bool> toggle(Action) override { return fail("the side windows are not there (QUORIX is closing)"); }
};

// How the dispatch threads reach the shell: evaluations and events only. The
// threads are never joined, so at exit the link is cut before the shell goes
// and whatever they send after that is dropped.
class ShellLink {
 public:
  explicit ShellLink(AppHandle& app) : app_(&app) {}
  void eval(std::string_view label, std::string script);
  void emit_to(std::string_view label, std::string event, nlohmann::json payload);
  void emit_all(std::string event, nlohmann::json payload);
  void cut();

 private:
  std::mutex lock_;  // held across each call, which only queues
  AppHandle* app_;
};

// The one shared hotkey state. Locks, in the only order they nest: `lock`
// (held state) outside; inside it, only swap_config takes `tables_lock` and
// then `config_lock`, one after the other. `controllers_lock` and
// `reconcile_lock` are always taken alone. The live configuration's writer
// lock (LiveConfig) may be held around any of them, never taken inside one.
// Nothing waits for the GUI thread while holding any of them: AppHandle's
// eval and emit only queue.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(AppHandle& app, InputPlatform& input, Config config, BindTables tables);

  ShellLink app;
  InputPlatform& input;

  // The configuration the dispatcher was handed (make_dispatcher,
  // swap_config): what presses, releases and the mouse hook read. The live
  // configuration that commands read and write is the LiveConfig's.
  std::mutex config_lock;
  Config config;

  std::mutex tables_lock;
  BindTables tables;

  std::mutex lock;
  HeldState state;

  // On the steady clock, so setting the wall clock neither ages nor freshens them.
  SteadyStamp last_check_in;  // the comms page's last webview_ping; empty: never checked in
  SteadyStamp last_not_signed_in_warning;

  std::mutex controllers_lock;
  std::vector<ControllerDevice> controllers;

  std::atomic<std::uint64_t> generation{0};  // bumped by swap_config under `lock`

  std::mutex reconcile_lock;
  std::shared_ptr<Parker> reconcile;

  std::atomic<bool> signed_in{false};
  std::atomic<bool> never_checked_in_warned{false};
  std::atomic<bool> typing{false};
  std::atomic<bool> self_test{false};  // exchanged only under `lock`
  std::atomic<bool> capture{false};    // exchanged only under `lock`

  // Start-up hands the side windows over here (use_side_windows).
  std::atomic<SideWindows*> side_windows;
  void forget_side_windows();  // back to MissingSideWindows

  // Input plumbing. Like the Dispatcher there is one of each per process;
  // none of their locks nests with a lock above.
  SenderSlot<KeyEvent> key_sender;
  std::atomic<bool> key_input_observed{false};
  SenderSlot<MouseButtonEvent> mouse_sender;
  struct MouseHook {
    std::mutex lock;
    bool wanted = false;   // the latest needs_mouse_hook
    bool running = false;  // a hook thread exists (starting, installed or draining)
  } mouse_hook;
  std::atomic<bool> mouse4_down{false};
  std::atomic<bool> mouse5_down{false};

 private:
  MissingSideWindows missing_windows_;
};

Config config_snapshot(Dispatcher& d);
std::optional<std::string> sendable_mute_key(Dispatcher& d);
// The caller holds d.lock for both.
std::vector<std::string> held_binds_of_kind(const HeldState& state, HeldKind kind);
// The held keyboard and side-button binds by id, what the reconcile can check
// against key state; controller holds are left out, as key state cannot show
// a controller's buttons.
std::vector<std::pair<std::string, HeldKind>> held_key_and_mouse_binds(const HeldState& state);

std::vector<ControllerDevice> connected_controllers(Dispatcher& d);

// ---------------------------------------------------------------------------
// Press and release

// A dispatch thread reads d.generation before it looks the bind up and
// passes that value here: a swap anywhere after that read drops the press.
void press_bind(Dispatcher& d, const std::string& id, HeldKind kind, std::uint64_t generation);
void release_bind(Dispatcher& d, const std::string& id);

// ---------------------------------------------------------------------------
// The mouse hook and the action hotkeys

// Whether the side-button capture is wanted, and the call that starts its
// thread when it is (a thread no longer wanted retires itself at a tick).
bool needs_mouse_hook(const Config& config, bool self_test);
void ensure_mouse_hook(Dispatcher& d);

// Performs one action hotkey.
void run_action(Dispatcher& d, Action action);

// ---------------------------------------------------------------------------
// Input threads. Each start_* spawns the named thread running the matching
// run_* body; a thread that cannot start throws std::system_error. A body
// that fails logs the panic line and then its stop line; the process goes on.

// The keyboard capture (thread without a name): forwards every key event that
// is not the program's own to d.key_sender with the held modifiers.
void run_keyboard_hook(std::shared_ptr<Dispatcher> d);
void start_keyboard_hook(std::shared_ptr<Dispatcher> d);
// The capture's per-event work, for the backend-independent part.
void keyboard_hook_event(Dispatcher& d, const RawKeyEvent& event);

// "quorix-key-dispatch"
void run_key_dispatch(Receiver<KeyEvent> events, std::shared_ptr<Dispatcher> d);
void start_key_dispatch(Receiver<KeyEvent> events, std::shared_ptr<Dispatcher> d);
// "quorix-mouse-dispatch"
void run_mouse_dispatch(Receiver<MouseButtonEvent> events, std::shared_ptr<Dispatcher> d);
void start_mouse_dispatch(Receiver<MouseButtonEvent> events, std::shared_ptr<Dispatcher> d);
// "quorix-joystick-dispatch"
void run_controller_dispatch(ControllerReceiver messages, std::shared_ptr<Dispatcher> d);
void start_controller_dispatch(ControllerReceiver messages, std::shared_ptr<Dispatcher> d);
// "quorix-release-reconcile": never returns.
void run_reconcile(std::shared_ptr<Dispatcher> d);
void start_reconcile(std::shared_ptr<Dispatcher> d);

}  // namespace quorix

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
