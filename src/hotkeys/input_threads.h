// The start-up of the hotkey input threads, in the one order that loses no
// press: the reconcile first, each producer's channel in its slot before the
// producer starts, each dispatch thread right after its producer.
#pragma once

#include <memory>

#include "hotkeys/hotkeys.h"
#include "main/result.h"

namespace quorix {

// Starts "quorix-release-reconcile", the keyboard capture thread and
// "quorix-key-dispatch", the mouse capture when a bind or the self-test wants
// it, "quorix-mouse-dispatch", the controller input thread and
// "quorix-joystick-dispatch". A thread that cannot start fails the call
// with the system's text; start-up then stops. Called once, by the setup
// step, after the Dispatcher is registered and before any window exists.
Status start_input_threads(const std::shared_ptr<Dispatcher>& d);

}  // namespace quorix
