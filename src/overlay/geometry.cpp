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

void save_window_positions(WindowService& windows, Dispatcher& d, const std::filesystem::path& dir) {
  const Config before = config_snapshot(d);
  // No lock is held while the windows are asked: that waits for the GUI thread.
  const WindowGeometry overlay = capture_geometry(windows, kOverlay, before.overlay.geometry);
  const WindowGeometry roster = capture_geometry(windows, kRoster, before.roster);
  const WindowGeometry cam = capture_geometry(windows, kCam, before.cam);

  // Like every other writer of quorix.json, hold the writer lock from the
  // copy to the save, so a preference written meanwhile is not saved over
  // with an older copy. Only the three geometries change; nothing is applied.
  std::lock_guard<std::mutex> writer(config_writer_lock());
  Config copy;
  {
    std::lock_guard<std::mutex> guard(d.config_lock);
    d.config.overlay.geometry = overlay;
    d.config.roster = roster;
    d.config.cam = cam;
    copy = d.config;
  }
  if (Status s = save(dir, copy); !s) log(fmt::format("[quorix] could not save window positions: {}", s.error()));
}

}  // namespace quorix::overlay
