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
  std::vector<WindowGeometry> captured;
  for (const SideWindow& w : side_windows())
    captured.push_back(capture_geometry(windows, w.label, saved_geometry(w, before)));

  // Only the geometries change, on the configuration as it stands when this
  // writer's turn comes, so a preference written meanwhile is kept. Nothing
  // is applied.
  LiveConfig::Writer writer(config);
  Config next = writer.current();
  for (size_t i = 0; i < side_windows().size(); ++i) side_windows()[i].geometry(next) = captured[i];
  if (Status s = writer.replace_then_save(std::move(next)); !s)
    log(fmt::format("[quorix] could not save window positions: {}", s.error()));
}

}  // namespace quorix::overlay
