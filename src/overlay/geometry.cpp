// Reading the side windows' rectangles back in logical pixels and writing
// them into the live configuration and quorix.json.
#include <fmt/format.h>

#include <cmath>

#include "base/log.h"
#include "overlay/overlay.h"

namespace quorix::overlay {

WindowGeometry capture_geometry(WindowService& windows, std::string_view label, const WindowGeometry& previous) {
  if (!windows.exists(label)) return previous;
  const WindowFrame frame = windows.frame(label);
  // A scale that could not be read, or one no monitor has, stores the
  // physical values as they are.
  double scale = frame.scale.value_or(1.0);
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  WindowGeometry out = previous;
  if (frame.outer_position) {
    out.x = static_cast<double>(frame.outer_position->first) / scale;
    out.y = static_cast<double>(frame.outer_position->second) / scale;
  }
  if (frame.inner_size) {
    out.width = static_cast<double>(frame.inner_size->first) / scale;
    out.height = static_cast<double>(frame.inner_size->second) / scale;
  }
  out.visible = windows.visible(label).value_or(false);
  return out;
}

void save_window_positions(WindowService& windows, LiveConfig& config) {
  const Config before = config.snapshot();
  // No lock is held while the windows are asked: that waits for the GUI thread.
  const WindowGeometry overlay = capture_geometry(windows, kOverlay, before.overlay.geometry);
  const WindowGeometry roster = capture_geometry(windows, kRoster, before.roster);
  const WindowGeometry cam = capture_geometry(windows, kCam, before.cam);

  // Only the three geometries change, on the configuration as it stands when
  // this writer's turn comes, so a preference written meanwhile is kept.
  // Nothing is applied.
  LiveConfig::Writer writer(config);
  Config next = writer.current();
  next.overlay.geometry = overlay;
  next.roster = roster;
  next.cam = cam;
  if (Status s = writer.replace_then_save(std::move(next)); !s)
    log(fmt::format("[quorix] could not save window positions: {}", s.error()));
}

}  // namespace quorix::overlay
