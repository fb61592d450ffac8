// Global hotkeys and push-to-talk, as the rest of the program reaches them:
// the one Dispatcher (built at start-up, its input threads started, cut off
// from the shell at exit), the commands that act on it, the configuration
// swap, binding warnings, the side windows the action hotkeys drive, and the
// input platform a backend implements. Portable: every operating-system call
// goes through InputPlatform, which the X11 backend implements and tests fake.
// The subsystem's own pieces, the Dispatcher's members among them, are in
// internal.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app.h"
#include "base/result.h"
#include "config/config.h"

namespace quorix {

// ---------------------------------------------------------------------------
// The input platform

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

  // Milliseconds on the steady clock: it moves only forward, with time
  // itself, whatever the wall clock is set to, so the difference of two
  // readings is a true duration. Its zero is arbitrary. Every duration the
  // hotkey core measures (the check-in's age, a warning's throttle) is read
  // here; the core means no wall time, so it has no wall clock.
  virtual std::uint64_t steady_millis() = 0;

  // The reconcile thread's pause between polls.
  virtual void sleep_ms(std::uint32_t ms) = 0;
};

// ---------------------------------------------------------------------------
// The side windows the action hotkeys drive

// Implemented by start-up over the side-window subsystem. The dispatch
// threads call it; it may wait for the GUI thread, so no hotkey lock is held
// around a call.
class SideWindows {
 public:
  virtual ~SideWindows() = default;
  virtual bool overlay_interactive() = 0;
  virtual Status set_overlay_mode(bool interactive) = 0;
  // Shows or hides the side window `action` toggles; answers whether it is
  // shown now.
  virtual Result<bool> toggle(Action action) = 0;
};

// ---------------------------------------------------------------------------
// The dispatcher

// The one shared hotkey state: the configuration it was handed, the binding
// tables built from it, what is held, the check-in and the connected
// controllers. Its members and locks are in internal.h.
class Dispatcher;

// Builds the tables from the configuration and the Dispatcher around them.
std::shared_ptr<Dispatcher> make_dispatcher(AppHandle& app, InputPlatform& input, Config config);

// The action hotkeys drive `windows` from now on, until detach_from_shell.
void use_side_windows(Dispatcher& d, SideWindows& windows);

// Starts "quorix-release-reconcile", the keyboard capture thread and
// "quorix-key-dispatch", the mouse capture when a bind or the self-test wants
// it, "quorix-mouse-dispatch", the controller input thread and
// "quorix-joystick-dispatch", in that order, so no press is lost: each
// producer's channel is in its slot before the producer starts. A thread that
// cannot start fails the call with the system's text; start-up then stops.
// `start_controller_input` starts the controller backend's thread (the hidraw
// backend's, src/joystick/hidraw/), which sends into controller_event_sender().
Status start_input_threads(const std::shared_ptr<Dispatcher>& d, void (*start_controller_input)());

// At exit, while the shell still exists: ends the self-test and controller
// capture, and cuts the input threads off from the shell and the side windows,
// which go before those threads do.
void detach_from_shell(Dispatcher& d);

// ---------------------------------------------------------------------------
// Commands and the configuration swap

void release_all_binds(Dispatcher& d);
void set_typing(Dispatcher& d, bool typing);
void webview_ping(Dispatcher& d, bool signed_in);
void set_self_test(Dispatcher& d, bool on);
void set_capture_mode(Dispatcher& d, bool on);
// The `joystick_devices` answer: [{"id", "name"}, ...] in list order.
nlohmann::json joystick_devices(Dispatcher& d);

// `can_bind`: a side button, a controller control or a keyboard accelerator.
bool can_bind(std::string_view accelerator);

// One text naming what in the configuration will not work, or nothing.
std::optional<std::string> binding_warnings(const Config& config);

// Applies a saved configuration: releases everything held, rebuilds and
// resolves the tables, swaps the configuration, bumps the generation, then
// follows the mouse hook to the new binds. Configuration writers call it while
// their LiveConfig::Writer is alive; it takes the dispatcher's locks inside
// the writer lock, never the other way round.
void swap_config(Dispatcher& d, Config config);

}  // namespace quorix
