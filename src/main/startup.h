// Start-up and shutdown: the setup step, the exit handling, and the places
// where subsystems that land later plug in.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "context/context.h"
#include "main/commands.h"
#include "shell/shell.h"

namespace quorix {

namespace update {
struct InstallerFailure;
}  // namespace update

// Runs once the event loop is up, before any window exists. An error ends the
// program with "Failed to setup app: {}".
Status setup(Shell& shell, const AppContext& context, CommandEnv& env);

// The event loop is ending: last release of held binds, last position save,
// then the input threads let go of the shell before it goes.
void on_exit(CommandEnv& env);

// The tray's menu handler.
void on_tray_menu(CommandEnv& env, const std::string& id);

// The self-update's host over this program's shell and state.
// `installer_failure`: what the installer that started this run could not install.
std::shared_ptr<update::UpdateHost> make_update_host(const AppContext& context, CommandEnv& env,
                                                     std::optional<update::InstallerFailure> installer_failure);

// ---- hooks into the hotkey and side-window subsystems ----

// Releases every held push-to-talk bind (the dispatcher's release_all_binds).
void release_held_binds(CommandEnv& env);
// The comms window committed a new document: its typing report starts over.
void clear_typing_flag(CommandEnv& env);
// The Hotkeys window starts a new document: whatever key test or controller
// capture the old one started ends, whether or not that page stopped it.
void end_key_tests(CommandEnv& env);
// The input threads stop reaching into the shell and the side windows.
void detach_input_from_shell(CommandEnv& env);
// Saves the side windows' geometry and visibility.
void save_side_window_positions(CommandEnv& env);

// ---- the main and Hotkeys windows' close handling ----

// The main window's close request (allowed): every held bind released, then
// the positions saved while the side windows still exist.
void main_window_closing(CommandEnv& env);
// The main window is gone: binds released again, every other window
// destroyed, and the program ends with 0.
void main_window_destroyed(CommandEnv& env);
// The Hotkeys window's close request: refused (the answer is false); the
// window is hidden, then the key test and controller capture end.
bool settings_window_closing(CommandEnv& env);

}  // namespace quorix
