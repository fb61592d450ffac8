// Close handling: only the main window ends the program; the Hotkeys and side
// windows hide instead of closing, so they can come back with their pages intact.
#include <fmt/format.h>

#include "base/log.h"
#include "overlay/overlay.h"

namespace quorix::overlay {

bool close_side_window(WindowService& windows, OverlayMode& mode, std::string_view label, Dispatcher* d,
                       const std::optional<std::filesystem::path>& dir) {
  const bool registered = d && dir;
  if (label == kCam) {
    if (!registered) {
      windows.hide(label);
    } else if (Status s = set_cam_visible(windows, *d, *dir, false); !s) {
      log(fmt::format("[quorix] closing the cam window: {}", s.error()));
      windows.hide(label);
    }
  } else if (label == kOverlay) {
    if (!registered) {
      windows.hide(label);
    } else if (Status s = set_overlay_shown(windows, mode, false); !s) {
      log(fmt::format("[quorix] closing the overlay window: {}", s.error()));
      windows.hide(label);
    } else {
      save_window_positions(windows, *d, *dir);
    }
  } else {
    windows.hide(label);
    if (label == "settings" && d) {
      set_capture_mode(*d, false);
      set_self_test(*d, false);
    }
  }
  return false;
}

void main_window_closing(WindowService& windows, Dispatcher* d, const std::optional<std::filesystem::path>& dir) {
  if (!d) return;
  release_all_binds(*d);
  // Saved now, while the side windows still exist; the exit's own save finds
  // none and keeps these.
  if (dir) save_window_positions(windows, *d, *dir);
}

void main_window_destroyed(WindowService& windows, Dispatcher* d) {
  if (d) release_all_binds(*d);
  for (std::string_view label : {std::string_view("settings"), kOverlay, kRoster, kCam}) {
    if (windows.exists(label)) windows.destroy(label);
  }
  windows.exit(0);
}

}  // namespace quorix::overlay
