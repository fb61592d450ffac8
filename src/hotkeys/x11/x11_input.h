// The X11 input backend of the hotkey platform: global key and side-button
// capture through XInput2 raw events, key state from the X keymap and the
// pointer's buttons, and keystroke injection through XTest, all over XCB.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "hotkeys/hotkeys.h"

namespace quorix {

namespace x11 {
struct Shared;
class Injector;
}  // namespace x11

class X11InputPlatform final : public InputPlatform {
 public:
  // `display` empty: $DISPLAY. Nothing connects yet; each capture, the
  // injector and every thread that asks for key state open their own
  // connection when first needed.
  explicit X11InputPlatform(std::string display = {});
  ~X11InputPlatform() override;

  Result<std::unique_ptr<KeyboardCapture>> install_keyboard_capture() override;
  Result<std::unique_ptr<MouseCapture>> install_mouse_capture() override;
  bool key_down(std::uint32_t vk) override;
  std::size_t inject(std::span<const KeyStroke> strokes) override;
  std::uint64_t steady_millis() override;
  void sleep_ms(std::uint32_t ms) override;

  // For tests: the keyboard capture swallows the next key-up of `vk`, as a
  // capture that missed it would.
  void drop_next_key_up(std::uint32_t vk);

 private:
  std::shared_ptr<x11::Shared> shared_;
  std::unique_ptr<x11::Injector> injector_;
};

// The platform for this session. Without a reachable X display (no DISPLAY,
// or Wayland without XWayland) it logs once that global push-to-talk needs an
// X11 session and hands back a platform whose captures fail to install, so the
// program carries on without global hotkeys.
std::unique_ptr<InputPlatform> make_x11_input_platform();

}  // namespace quorix
