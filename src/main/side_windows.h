// The side windows' WindowService on the desktop shell, and the side windows
// as the hotkey subsystem sees them.
#pragma once

#include <memory>

#include "hotkeys/hotkeys.h"
#include "overlay/overlay.h"
#include "shell/shell.h"

namespace quorix {

// The window looks every side window gets: transparent, frameless, on top,
// no taskbar entry, sized and placed from its saved logical geometry.
WindowSpec side_window_spec(const overlay::SideWindowSpec& side);

std::unique_ptr<overlay::WindowService> make_shell_windows(Shell& shell);

// The side windows as the action hotkeys drive them.
std::unique_ptr<SideWindows> make_hotkey_windows(overlay::WindowService& windows, OverlayMode& mode);

}  // namespace quorix
