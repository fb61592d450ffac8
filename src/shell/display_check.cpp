// The display probe: one XCB connection, opened and closed again.
#include "shell/display_check.h"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace quorix {

Status check_display() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string platform = env("QT_QPA_PLATFORM");
  // Platforms such as "offscreen" or "wayland" need no X server, so only an empty value or one
  // starting with "xcb" is probed.
  if (!platform.empty() && platform.rfind("xcb", 0) != 0) return Status::success();
  std::string display = env("DISPLAY");
  if (display.empty()) {
    // Wayland is accepted without a connection attempt, and only when no platform was forced.
    if (platform.empty() && !env("WAYLAND_DISPLAY").empty()) return Status::success();
    return fail("no display to open windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  // xcb_connect does not return null on failure, so the error is read from the connection, which
  // must be released either way.
  int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error) return fail(fmt::format("cannot open the display {} (is an X server running there?)", display));
  return Status::success();
}

}  // namespace quorix
