// Close handling: the side windows hide instead of closing, so they can come
// back with their pages intact. (The main and Hotkeys windows' handling is
// start-up's, src/main/hooks.cpp.)
#include <fmt/format.h>

#include "base/log.h"
#include "overlay/overlay.h"

namespace quorix::overlay {

bool close_side_window(WindowService& windows, OverlayMode& mode, std::string_view label, LiveConfig* config) {
  if (label == kCam) {
    if (!config) {
      windows.hide(label);
    } else if (Status s = set_cam_visible(windows, *config, false); !s) {
      log(fmt::format("[quorix] closing the cam window: {}", s.error()));
      windows.hide(label);
    }
  } else if (label == kOverlay) {
    if (!config) {
      windows.hide(label);
    } else if (Status s = set_overlay_shown(windows, mode, false); !s) {
      log(fmt::format("[quorix] closing the overlay window: {}", s.error()));
      windows.hide(label);
    } else {
      save_window_positions(windows, *config);
    }
  } else {
    windows.hide(label);
  }
  return false;
}

}  // namespace quorix::overlay
