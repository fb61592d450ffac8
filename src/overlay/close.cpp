// Close handling: the side windows hide instead of closing, so they can come
// back with their pages intact. (The main and Hotkeys windows' handling is
// start-up's, src/main/hooks.cpp.)
#include <fmt/format.h>

#include "base/log.h"
#include "overlay/overlay.h"

namespace quorix::overlay {

bool close_side_window(WindowService& windows, OverlayMode& mode, std::string_view label, LiveConfig* config) {
  const SideWindow* window = find_side_window(label);
  if (!window || window->close == OnClose::Hide || !config) {
    windows.hide(label);
  } else if (Status s = set_side_window_shown(windows, mode, *window, false); !s) {
    log(fmt::format("[quorix] closing the {} window: {}", label, s.error()));
    windows.hide(label);
  } else {
    save_window_positions(windows, *config);
  }
  return false;
}

}  // namespace quorix::overlay
