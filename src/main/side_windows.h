// The side windows' WindowService on the desktop shell.
#pragma once

#include <memory>

#include "overlay/overlay.h"
#include "shell/shell.h"

namespace quorix {

// The window looks every side window gets: transparent, frameless, on top,
// no taskbar entry, sized and placed from its saved logical geometry.
WindowSpec side_window_spec(const overlay::SideWindowSpec& side);

std::unique_ptr<overlay::WindowService> make_shell_windows(Shell& shell);

}  // namespace quorix
