// Start-up of the input threads: channels into their slots, then the threads
// in order (reconcile, keyboard, key dispatch, mouse, mouse dispatch,
// controller input, joystick dispatch).
#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix {

Status start_input_threads(const std::shared_ptr<Dispatcher>& d, void (*start_controller_input)()) {
  // The reconcile runs before the first press can ask for it.
  try {
    start_reconcile(d);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  auto [key_tx, key_rx] = make_channel<KeyEvent>();
  d->key_sender.put(std::move(key_tx));
  try {
    start_keyboard_hook(d);
  } catch (const std::system_error& e) {
    return fail(fmt::format("failed to spawn thread: {}", e.what()));
  }
  try {
    start_key_dispatch(std::move(key_rx), d);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  auto [mouse_tx, mouse_rx] = make_channel<MouseButtonEvent>();
  d->mouse_sender.put(std::move(mouse_tx));
  ensure_mouse_hook(*d);
  bool wanted;
  {
    std::lock_guard<std::mutex> guard(d->config_lock);
    wanted = needs_mouse_hook(d->config, false);
  }
  if (!wanted) log("[boot] no Mouse4/Mouse5 bind -- mouse hook not installed (it installs itself when one is saved)");
  try {
    start_mouse_dispatch(std::move(mouse_rx), d);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }

  auto [controller_tx, controller_rx] = make_controller_channel();
  controller_event_sender().fill(std::move(controller_tx));
  try {
    start_controller_input();
  } catch (const std::system_error& e) {
    return fail(fmt::format("failed to spawn thread: {}", e.what()));
  }
  try {
    start_controller_dispatch(std::move(controller_rx), d);
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return Status::success();
}

}  // namespace quorix
