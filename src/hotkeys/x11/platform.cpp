// The hotkey platform on X11: the XInput2 raw-event captures turned into the
// core's key and side-button transitions, with XCB key state and XTest
// injection behind them.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/log.h"
#include "hotkeys/x11/internal.h"
#include "hotkeys/x11/raw_capture.h"
#include "hotkeys/x11/x11_input.h"

namespace quorix {
namespace x11 {
namespace {

// Bit positions of the tracked modifier keys: left and right Shift, Control,
// Alt (0xA0..0xA5), then the two Super keys.
int modifier_bit(std::uint32_t vk) {
  if (vk >= 0xA0 && vk <= 0xA5) return static_cast<int>(vk - 0xA0);
  if (vk == 0x5B) return 6;
  if (vk == 0x5C) return 7;
  return -1;
}

std::uint32_t modifier_mask(std::uint32_t vk) {
  switch (vk) {
    case 0x10:
      return 0b11;
    case 0x11:
      return 0b1100;
    case 0x12:
      return 0b110000;
    default: {
      const int bit = modifier_bit(vk);
      return bit < 0 ? 0 : 1u << bit;
    }
  }
}

std::string no_session(const std::string& why) {
  return fmt::format("{}; global push-to-talk needs an X11 session (Xorg, or XWayland under Wayland)", why);
}

class X11KeyboardCapture final : public KeyboardCapture {
 public:
  X11KeyboardCapture(std::shared_ptr<Shared> shared, std::unique_ptr<RawCapture> raw)
      : shared_(std::move(shared)), raw_(std::move(raw)), xtest_(raw_->conn().xtest_keyboard()) {
    if (!xtest_)
      log("[hook] the X server lists no XTest keyboard -- our own keystrokes are told apart by key and time alone");
    shared_->modifiers.start(query_keymap(raw_->conn()));
  }
  ~X11KeyboardCapture() override { shared_->modifiers.stop(); }

  void run(const std::function<void(const RawKeyEvent&)>& on_key) override {
    std::set<std::uint32_t> down;  // keycodes reported down, ours excluded
    auto on_event = [&](const RawInput& in) {
      const std::uint32_t vk = vk_for_keycode(in.detail);
      const bool ours = (xtest_ == 0 || in.source == xtest_) && shared_->ledger.claim(in.detail, in.down);
      if (!in.down && !ours && shared_->take_drop(vk)) {
        down.erase(in.detail);
        shared_->modifiers.set(vk, false);
        return;
      }
      // The modifiers a key event carries are those held before it, as a
      // low-level hook sees them.
      on_key(RawKeyEvent{vk, in.down, ours});
      shared_->modifiers.set(vk, in.down);
      if (ours) return;
      if (in.down)
        down.insert(in.detail);
      else
        down.erase(in.detail);
    };
    if (raw_->run(on_event, 0, {}) == RawCapture::End::ConnectionLost) {
      // Nothing will deliver these key-ups any more: deliver them now, so no
      // bind stays keyed on a key we can no longer watch.
      for (std::uint32_t keycode : down) {
        const std::uint32_t vk = vk_for_keycode(keycode);
        shared_->modifiers.set(vk, false);
        on_key(RawKeyEvent{vk, false, false});
      }
    }
    shared_->modifiers.stop();
  }

  void remove() override { raw_->remove(); }

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<RawCapture> raw_;
  std::uint16_t xtest_;
};

class X11MouseCapture final : public MouseCapture {
 public:
  static constexpr std::uint32_t kTickMs = 250;

  explicit X11MouseCapture(std::unique_ptr<RawCapture> raw) : raw_(std::move(raw)) {}

  void run(const std::function<void(std::uint8_t, bool)>& on_button, const std::function<void()>& on_tick) override {
    bool held[2] = {false, false};
    auto on_event = [&](const RawInput& in) {
      // X buttons 8 and 9 are the side buttons; 4 to 7 are the wheel.
      if (in.detail != 8 && in.detail != 9) return;
      const std::uint8_t button = in.detail == 8 ? 4 : 5;
      held[button - 4] = in.down;
      on_button(button, in.down);
    };
    if (raw_->run(on_event, kTickMs, on_tick) == RawCapture::End::ConnectionLost) {
      for (std::uint8_t button : {std::uint8_t{4}, std::uint8_t{5}})
        if (held[button - 4]) on_button(button, false);
    }
  }

  void remove() override { raw_->remove(); }

 private:
  std::unique_ptr<RawCapture> raw_;
};

}  // namespace

void ModifierTracker::start(std::span<const std::uint8_t, 32> keymap) {
  std::uint32_t bits = 0;
  for (std::uint32_t keycode = 0; keycode < 256; ++keycode) {
    if (!(keymap[keycode / 8] & (1u << (keycode % 8)))) continue;
    const int bit = modifier_bit(vk_for_keycode(keycode));
    if (bit >= 0) bits |= 1u << bit;
  }
  bits_.store(bits);
  live_.store(true);
}

void ModifierTracker::set(std::uint32_t vk, bool down) {
  const int bit = modifier_bit(vk);
  if (bit < 0) return;
  if (down)
    bits_.fetch_or(1u << bit);
  else
    bits_.fetch_and(~(1u << bit));
}

std::optional<bool> ModifierTracker::held(std::uint32_t vk) const {
  const std::uint32_t mask = modifier_mask(vk);
  if (!mask || !live_.load()) return std::nullopt;
  return (bits_.load() & mask) != 0;
}

bool Shared::take_drop(std::uint32_t vk) {
  std::lock_guard<std::mutex> guard(drop_lock);
  auto it = std::find(drop_key_ups.begin(), drop_key_ups.end(), vk);
  if (it == drop_key_ups.end()) return false;
  drop_key_ups.erase(it);
  return true;
}

}  // namespace x11

X11InputPlatform::X11InputPlatform(std::string display)
    : shared_(std::make_shared<x11::Shared>()), injector_(std::make_unique<x11::Injector>(*shared_)) {
  shared_->display = std::move(display);
}

X11InputPlatform::~X11InputPlatform() = default;

Result<std::unique_ptr<KeyboardCapture>> X11InputPlatform::install_keyboard_capture() {
  auto raw = x11::RawCapture::open(shared_->display, x11::RawCapture::Source::Keys, "keyboard");
  if (!raw) return fail(x11::no_session(raw.error()));
  return std::unique_ptr<KeyboardCapture>(new x11::X11KeyboardCapture(shared_, std::move(*raw)));
}

Result<std::unique_ptr<MouseCapture>> X11InputPlatform::install_mouse_capture() {
  auto raw = x11::RawCapture::open(shared_->display, x11::RawCapture::Source::Buttons, "mouse");
  if (!raw) return fail(x11::no_session(raw.error()));
  return std::unique_ptr<MouseCapture>(new x11::X11MouseCapture(std::move(*raw)));
}

bool X11InputPlatform::key_down(std::uint32_t vk) {
  if (auto held = shared_->modifiers.held(vk)) return *held;
  return x11::thread_key_down(shared_->display, vk);
}

std::size_t X11InputPlatform::inject(std::span<const KeyStroke> strokes) { return injector_->inject(strokes); }

std::uint64_t X11InputPlatform::steady_millis() {
  // CLOCK_MONOTONIC: setting the system clock does not move it.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void X11InputPlatform::sleep_ms(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void X11InputPlatform::drop_next_key_up(std::uint32_t vk) {
  std::lock_guard<std::mutex> guard(shared_->drop_lock);
  shared_->drop_key_ups.push_back(vk);
}

std::unique_ptr<InputPlatform> make_x11_input_platform() {
  auto platform = std::make_unique<X11InputPlatform>();
  // One probe now, so a session without X says so once at start-up rather
  // than only in the capture's failure line.
  if (auto probe = x11::XConn::open(""); !probe)
    log(fmt::format("[boot] {} -- keyboard and Mouse4/Mouse5 hotkeys are off", x11::no_session(probe.error())));
  return platform;
}

}  // namespace quorix
