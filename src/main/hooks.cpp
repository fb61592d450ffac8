// Where the hotkey and side-window subsystems meet start-up and shutdown.
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "main/startup.h"

namespace quorix {

void release_held_binds(CommandEnv& env) {
  if (env.dispatcher) release_all_binds(*env.dispatcher);
}

void clear_typing_flag(CommandEnv& env) {
  // The previous document may have gone away with a text field focused; the
  // new one reports only changes from false, so the flag must start false too.
  if (env.dispatcher) set_typing(*env.dispatcher, false);
}

void save_side_window_positions(CommandEnv& env) {
  if (!env.app || !env.dispatcher || !env.dir) return;
  // The side windows are not built yet, so there is no geometry to measure;
  // their subsystem writes it here through save_window_positions.
}

void end_hotkey_modes(CommandEnv& env) {
  if (!env.dispatcher) return;
  set_capture_mode(*env.dispatcher, false);
  set_self_test(*env.dispatcher, false);
}

}  // namespace quorix
