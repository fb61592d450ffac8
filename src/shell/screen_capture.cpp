#include "shell/screen_capture.h"

#include <fmt/format.h>

#include "context/context.h"

namespace quorix {

ScreenCaptureGate screen_capture_gate(const ScreenCaptureRequest& request) {
  if (!is_app_origin(request.requesting_origin)) {
    return {false, fmt::format("a frame of {} asked; only QUORIX's own pages may share the screen",
                               request.requesting_origin.empty() ? "an unknown origin" : request.requesting_origin)};
  }
  if (!is_app_origin(request.top_frame_url)) {
    return {false, "the request came from inside a page that is not QUORIX's"};
  }
  if (!request.screen_available) return {false, "there is no screen this engine can capture"};
  return {true, ""};
}

bool screen_capture_granted(const ScreenCaptureRequest& now, bool operator_agreed) {
  return operator_agreed && screen_capture_gate(now).ask;
}

}  // namespace quorix
