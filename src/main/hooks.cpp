// Where the hotkey and side-window subsystems meet start-up and shutdown.
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "main/startup.h"
#include "overlay/overlay.h"

namespace quorix {

void release_held_binds(CommandEnv& env) {
  if (env.dispatcher) release_all_binds(*env.dispatcher);
}

void clear_typing_flag(CommandEnv& env) {
  // The previous document may have gone away with a text field focused; the
  // new one reports only changes from false, so the flag must start false too.
  if (env.dispatcher) set_typing(*env.dispatcher, false);
}

void detach_input_from_shell(CommandEnv& env) {
  if (env.dispatcher) detach_from_shell(*env.dispatcher);
}

void end_key_tests(CommandEnv& env) {
  if (!env.dispatcher) return;
  set_capture_mode(*env.dispatcher, false);
  set_self_test(*env.dispatcher, false);
}

void save_side_window_positions(CommandEnv& env) {
  if (!env.side_windows || !env.dispatcher || !env.dir) return;
  overlay::save_window_positions(*env.side_windows, *env.dispatcher, *env.dir);
}

}  // namespace quorix
