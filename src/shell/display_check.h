// Whether the windows have a display to open on, asked before Qt is: Qt aborts
// the process when it cannot reach one, and start-up would rather fail with a
// line in the log. No Qt here.
#pragma once

#include "base/result.h"

namespace quorix {

// Fails with a text naming the display and the cause. Another platform than
// X11 (QT_QPA_PLATFORM, or Wayland alone) is left to Qt.
Status check_display();

}  // namespace quorix
