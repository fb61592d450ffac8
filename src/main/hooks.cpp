// Where the hotkey and side-window subsystems meet start-up, the main and
// Hotkeys windows' close handling, and shutdown.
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
  if (!env.side_windows || !env.config) return;
  overlay::save_window_positions(*env.side_windows, *env.config);
}

void main_window_closing(CommandEnv& env) {
  release_held_binds(env);
  // Saved now, while the side windows still exist; the exit's own save finds
  // none and keeps these.
  save_side_window_positions(env);
}

void main_window_destroyed(CommandEnv& env) {
  release_held_binds(env);
  if (!env.side_windows) return;
  overlay::WindowService& windows = *env.side_windows;
  if (windows.exists("settings")) windows.destroy("settings");
  for (const overlay::SideWindow& w : overlay::side_windows()) {
    if (windows.exists(w.label)) windows.destroy(w.label);
  }
  windows.exit(0);
}

bool settings_window_closing(CommandEnv& env) {
  if (env.side_windows) env.side_windows->hide("settings");
  end_key_tests(env);
  return false;
}

}  // namespace quorix
