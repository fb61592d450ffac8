// Where the hotkey and side-window subsystems plug into start-up and shutdown.
// Each body calls into its subsystem once that subsystem is part of the build;
// until then there is nothing held, no typing flag and no side window, so
// doing nothing is the correct behaviour.
#include "main/startup.h"

namespace quorix {

void release_held_binds(CommandEnv& env) {
  if (!env.dispatcher) return;
  // release_all_binds(*env.dispatcher);  -- hotkey subsystem
}

void clear_typing_flag(CommandEnv& env) {
  if (!env.dispatcher) return;
  // The previous document may have gone away with a text field focused; the
  // new one reports only changes from false, so the flag must start false too.
  // clear_typing(*env.dispatcher);  -- hotkey subsystem
}

void save_side_window_positions(CommandEnv& env) {
  if (!env.app || !env.dispatcher || !env.dir) return;
  // save_window_positions(*env.app, *env.dispatcher, *env.dir);  -- side-window subsystem
}

void end_hotkey_modes(CommandEnv& env) {
  if (!env.dispatcher) return;
  // set_capture_mode(*env.dispatcher, false); set_self_test(*env.dispatcher, false);  -- hotkey subsystem
}

}  // namespace quorix
