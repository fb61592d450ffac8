// Global hotkeys and push-to-talk dispatch: accelerators and key names, the
// binding tables, the shared Dispatcher, press and release into the comms
// page, the Discord mute-key tap, binding warnings and the configuration swap.
// Portable: every operating-system call goes through InputPlatform, which the
// X11 backend implements and tests fake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

#include "base/app.h"
#include "base/result.h"
#include "config/config.h"
#include "hotkeys/channel.h"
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
// Input events and the platform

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

// One injected key event.
struct KeyStroke {
  std::uint16_t vk = 0;
  bool up = false;
  bool operator==(const KeyStroke&) const = default;
};

// A key transition as the keyboard capture delivers it. `ours` marks a
// keystroke the program injected itself.
struct RawKeyEvent {
  std::uint32_t vk = 0;
  bool down = false;
  bool ours = false;
};

// A listen-only capture of every key of the desktop, pumped on the thread
// that installed it. Events are passed on to other programs unchanged.
class KeyboardCapture {
 public:
  virtual ~KeyboardCapture() = default;
  // Calls on_key for each transition, in delivery order, until the platform
  // ends the loop.
  virtual void run(const std::function<void(const RawKeyEvent&)>& on_key) = 0;
  virtual void remove() = 0;  // idempotent
};

// The same for the two side buttons, with a tick every 250 ms.
class MouseCapture {
 public:
  virtual ~MouseCapture() = default;
  // Calls on_button(4 or 5, down) for each side-button transition and
  // on_tick every 250 ms (never, when no timer could be set). Returns after a
  // tick that called remove(), or when the platform ends the loop.
  virtual void run(const std::function<void(std::uint8_t, bool)>& on_button, const std::function<void()>& on_tick) = 0;
  virtual void remove() = 0;  // idempotent
};

// The operating-system side of hotkeys. Implemented by the X11 backend;
// tests use a fake.
class InputPlatform {
 public:
  virtual ~InputPlatform() = default;

  // Install a capture on the calling thread, or answer why it could not be.
  virtual Result<std::unique_ptr<KeyboardCapture>> install_keyboard_capture() = 0;
  virtual Result<std::unique_ptr<MouseCapture>> install_mouse_capture() = 0;

  // Physical state of a key right now. Side buttons are asked as the virtual
  // keys 5 (Mouse4) and 6 (Mouse5).
  virtual bool key_down(std::uint32_t vk) = 0;

  // Types the strokes as one uninterrupted batch, each marked as the
  // program's own so the keyboard capture leaves it out. Answers how many
  // strokes went in.
  virtual std::size_t inject(std::span<const KeyStroke> strokes) = 0;

  // Wall-clock milliseconds since 1970; 0 at or before 1970.
  virtual std::uint64_t now_millis() = 0;

  // The reconcile thread's pause between polls.
  virtual void sleep_ms(std::uint32_t ms) = 0;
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
// The dispatcher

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

// The side windows the action hotkeys drive; the overlay subsystem provides
// them. Until it does, MissingSideWindows answers as if none were built.
class SideWindows {
 public:
  virtual ~SideWindows() = default;
  virtual bool overlay_interactive() = 0;
  virtual Status set_overlay_mode(bool interactive) = 0;
  virtual Result<bool> toggle_overlay() = 0;
  virtual Result<bool> toggle_roster() = 0;
};

class MissingSideWindows : public SideWindows {
 public:
  bool overlay_interactive() override { return false; }
  Status set_overlay_mode(bool) override { return Status::success(); }
  Result<bool> toggle_overlay() override { return fail("Overlay window was not created at startup."); }
  Result<bool> toggle_roster() override { return fail("Roster window was not created at startup."); }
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
// `reconcile_lock` are always taken alone. Nothing waits for the GUI thread
// while holding any of them: AppHandle's eval and emit only queue.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(AppHandle& app, InputPlatform& input, Config config, BindTables tables);

  ShellLink app;
  InputPlatform& input;

  std::mutex config_lock;
  Config config;

  std::mutex tables_lock;
  BindTables tables;

  std::mutex lock;
  HeldState state;

  std::atomic<std::uint64_t> last_check_in{0};  // 0: the comms page never checked in
  std::atomic<std::uint64_t> last_not_signed_in_warning{0};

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

  // The overlay subsystem installs its windows here at start-up.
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

// At exit, while the shell still exists: ends the self-test and controller
// capture, and cuts the input threads off from the shell and the side windows,
// which go before those threads do.
void detach_from_shell(Dispatcher& d);

// Builds the tables from the configuration and the Dispatcher around them.
std::shared_ptr<Dispatcher> make_dispatcher(AppHandle& app, InputPlatform& input, Config config);

Config config_snapshot(Dispatcher& d);
std::optional<std::string> sendable_mute_key(Dispatcher& d);
// The caller holds d.lock for both.
std::vector<std::string> held_binds_of_kind(const HeldState& state, HeldKind kind);
std::vector<std::pair<std::string, HeldKind>> held_binds_snapshot(const HeldState& state);

std::vector<ControllerDevice> connected_controllers(Dispatcher& d);
// The `joystick_devices` answer: [{"id", "name"}, ...] in list order.
nlohmann::json joystick_devices(Dispatcher& d);

// ---------------------------------------------------------------------------
// Press and release

// A dispatch thread reads d.generation before it looks the bind up and
// passes that value here: a swap anywhere after that read drops the press.
void press_bind(Dispatcher& d, const std::string& id, HeldKind kind, std::uint64_t generation);
void release_bind(Dispatcher& d, const std::string& id);
void release_all_binds(Dispatcher& d);

// ---------------------------------------------------------------------------
// Commands and the configuration swap

void set_typing(Dispatcher& d, bool typing);
void webview_ping(Dispatcher& d, bool signed_in);
void set_self_test(Dispatcher& d, bool on);
void set_capture_mode(Dispatcher& d, bool on);

// `can_bind`: a side button, a controller control or a keyboard accelerator.
bool can_bind(std::string_view accelerator);

// One text naming what in the configuration will not work, or nothing.
std::optional<std::string> binding_warnings(const Config& config);

// Applies a saved configuration: releases everything held, rebuilds and
// resolves the tables, swaps the configuration, bumps the generation, then
// follows the mouse hook to the new binds.
void swap_config(Dispatcher& d, Config config);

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

// Starts "quorix-release-reconcile", the keyboard capture thread and
// "quorix-key-dispatch", the mouse capture when a bind or the self-test wants
// it, "quorix-mouse-dispatch", the controller input thread and
// "quorix-joystick-dispatch", in that order, so no press is lost: each
// producer's channel is in its slot before the producer starts. A thread that
// cannot start fails the call with the system's text; start-up then stops.
Status start_input_threads(const std::shared_ptr<Dispatcher>& d);

}  // namespace quorix
