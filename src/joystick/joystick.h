// Game-controller input: control names and labels, HID report decoding,
// controller identities, the controller channel, and the controller entries
// of the binding tables. Portable; the hidraw backend is src/joystick/hidraw/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace quorix {

// ---------------------------------------------------------------------------
// Controls and their names

// One direction of a hat switch. The numeric values and this order (up,
// right, down, left) are also the order in which hat directions are released
// and pressed.
enum class HatDirection : std::uint8_t { Up = 0, Right = 1, Down = 2, Left = 3 };

struct JoyButton {
  std::uint16_t number = 0;  // the button's HID usage on the Button page
  bool operator==(const JoyButton&) const = default;
};

struct JoyHat {
  std::uint8_t number = 0;  // 1-based position of the hat on its controller
  HatDirection direction = HatDirection::Up;
  bool operator==(const JoyHat&) const = default;
};

// One control: a button, or one direction of one hat.
using JoyControl = std::variant<JoyButton, JoyHat>;

// Buttons 1..256 and hats 1..16 are what a bind can use; control_name writes
// any number, parse_control_name reads back only these ranges.
inline constexpr unsigned kMaxBindableButton = 256;
inline constexpr unsigned kMaxBindableHat = 16;

// The most controls (buttons and hat directions) one controller holds at
// once, and so the most changes one of its reports makes. A game on Windows
// sees at most 128 buttons of a device (DirectInput's limit), so that is the
// most a controller is built with; pads have a few dozen. Presses beyond it
// are ignored; releases of what is held always go through.
inline constexpr unsigned kMaxHeldControls = 128;

// The canonical name: "JoyButton7", "JoyHat2Left".
std::string control_name(const JoyControl& control);

// Reads a control name in any ASCII letter case, trimmed of white space, with
// leading zeros (and for buttons a leading "+") allowed. Absent for anything
// else, including numbers outside the bindable ranges.
std::optional<JoyControl> parse_control_name(std::string_view text);

// A short label for people: "button 5", "hat up", "hat 2 left", preceded by
// "{device} — " when the trimmed device name is not empty. A text that is not
// a control name comes back unchanged.
std::string control_label(std::string_view device_name, std::string_view control);

// ---------------------------------------------------------------------------
// Controller identities

// A connected controller as the dispatcher lists it. In JSON: "id", "name".
struct ControllerDevice {
  std::string id;    // "hid:VID_12AB:PID_34CD:..." or "dev:..."
  std::string name;
  bool operator==(const ControllerDevice&) const = default;
};

struct ControllerIdentity {
  std::string id;
  std::string name;
  bool operator==(const ControllerIdentity&) const = default;
};

// The identifier for a device interface path ("\\?\HID#VID_12AB&PID_34CD#...").
// Absent when the path is empty after trimming. Pure.
std::optional<std::string> controller_identifier(std::string_view device_name);

// "VID_12AB:PID_34CD" of a "hid:" identifier; absent for anything else.
std::optional<std::string> vid_pid_of(std::string_view identifier);

// "Controller 12AB:34CD", or "Controller" when the identifier has no pair.
std::string fallback_controller_name(std::string_view identifier);

// Product-string names already read, by identifier. It only grows; fallback
// names are never stored, so those devices are asked again next time.
class ControllerNameCache {
 public:
  std::optional<std::string> find(std::string_view identifier) const;
  void add(std::string identifier, std::string name);

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The process-wide name cache.
ControllerNameCache& controller_name_cache();

// Identifier and name of one device. `read_product_string` is only called on
// a cache miss and must not be called with any lock held by the caller that
// the cache could wait on (it takes none itself).
std::optional<ControllerIdentity> controller_identity(
    std::string_view device_name, const std::function<std::optional<std::string>()>& read_product_string,
    ControllerNameCache& cache = controller_name_cache());

// ---------------------------------------------------------------------------
// The controller channel

struct ControllerMessage {
  // The whole list of connected controllers, never a difference.
  struct Devices {
    std::vector<ControllerDevice> devices;
    bool operator==(const Devices&) const = default;
  };
  // One control of one controller changed state.
  struct Control {
    std::string device;   // the same identifier the Devices lists carry
    std::string control;  // canonical control name
    bool pressed = false;
    bool device_gone = false;  // only on releases sent for an unplugged controller
    bool operator==(const Control&) const = default;
  };
  std::variant<Devices, Control> kind;
  bool operator==(const ControllerMessage&) const = default;
};

namespace joy_detail {
struct ChannelState;
}

// The sending end: send never waits. Move-only; when it is destroyed the
// receiver learns that no sender is left once the queue is drained.
class ControllerSender {
 public:
  ControllerSender() = default;
  explicit ControllerSender(std::shared_ptr<joy_detail::ChannelState> state);
  ControllerSender(ControllerSender&&) noexcept = default;
  ControllerSender& operator=(ControllerSender&& other) noexcept;
  ~ControllerSender();
  // False when the receiving end no longer exists (the message is dropped).
  // True also for a message the channel's bound keeps out (see
  // make_controller_channel).
  bool send(ControllerMessage message) const;

 private:
  void close();
  std::shared_ptr<joy_detail::ChannelState> state_;
};

class ControllerReceiver {
 public:
  ControllerReceiver() = default;
  explicit ControllerReceiver(std::shared_ptr<joy_detail::ChannelState> state);
  ControllerReceiver(ControllerReceiver&&) noexcept = default;
  ControllerReceiver& operator=(ControllerReceiver&&) noexcept = default;
  ~ControllerReceiver();
  // Blocks for the next message; absent once no sender is left and the queue
  // is empty.
  std::optional<ControllerMessage> recv();
  // As recv, but absent also when nothing arrived within `timeout`.
  std::optional<ControllerMessage> recv_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<joy_detail::ChannelState> state_;
};

// The most control messages one controller has waiting in the channel. A
// person pressing ten controls a second takes close to a minute to queue that
// many, so only a stalled dispatcher or a flooding device gets there.
inline constexpr std::size_t kMaxControllerBacklog = 1024;

// A first-in first-out channel with one sender and one receiver. Device lists
// always go in. A controller's press is dropped while it has
// kMaxControllerBacklog control messages waiting or kMaxHeldControls controls
// held; its release goes in exactly when its press did, so a controller never
// has more than kMaxControllerBacklog + kMaxHeldControls messages waiting and
// nothing that reached the dispatcher stays held there. The first drop from a
// controller is logged.
std::pair<ControllerSender, ControllerReceiver> make_controller_channel();

// A slot that holds the sending end behind its own lock.
class ControllerSenderSlot {
 public:
  // Puts the sender in, dropping one that was there.
  void fill(ControllerSender sender);
  // Sends under the slot's lock; dropped silently when the slot is empty or
  // the receiver is gone.
  void send(ControllerMessage message);

 private:
  std::mutex lock_;
  std::optional<ControllerSender> sender_;
};

// The process-wide slot that the controller input thread sends through.
ControllerSenderSlot& controller_event_sender();
void send_controller_message(ControllerMessage message);

// ---------------------------------------------------------------------------
// Controller entries of the binding tables

// A controller push-to-talk entry.
struct ControllerBind {
  std::string id;
  std::string control;      // canonical control name
  std::string device_key;   // the saved device id in canonical form
  std::string device_name;  // the saved device name, as saved
  // The connected controller this entry is tied to now; absent when built
  // and whenever no connected controller is chosen.
  std::optional<std::string> resolved_device;
  bool operator==(const ControllerBind&) const = default;
};

// A controller action hotkey: the same fields plus its action.
struct ControllerAction : ControllerBind {
  Action action = Action::OverlayInteractive;
  bool operator==(const ControllerAction&) const = default;
};

// The saved device id trimmed, "hid:"/"dev:" prefix lower-cased and the rest
// upper-cased (ASCII only); without either prefix, all of it upper-cased.
std::string controller_device_key(std::string_view saved_id);

// Absent unless the accelerator is a control name and a device with a
// non-blank id is saved with it.
std::optional<ControllerBind> controller_bind_entry(std::string_view id, std::string_view accelerator,
                                                    const std::optional<BindDevice>& device);
std::optional<ControllerAction> controller_action_entry(const ActionBinding& action);

// Ties every entry to a connected controller: its own identifier when that
// is connected, else the one unclaimed connected controller of the same
// vendor-product pair when exactly one saved controller of that pair is
// unresolved; otherwise none. Entries sharing an id share one resolution.
// Returns the ids whose resolved device changed (binds first, then actions,
// in table order). The caller holds the binding-tables lock.
std::vector<std::string> resolve_controller_binds(std::vector<ControllerBind>& binds,
                                                  std::vector<ControllerAction>& actions,
                                                  const std::vector<std::string>& connected);

}  // namespace quorix
