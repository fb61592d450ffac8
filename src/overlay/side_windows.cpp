// Building the side windows, restoring them, the overlay mode and visibility,
// the roster toggle and the cam window's visibility.
#include <fmt/format.h>

#include "base/log.h"
#include "overlay/overlay.h"

namespace quorix::overlay {
namespace {

constexpr const char* kOverlayMissing = "Overlay window was not created at startup.";
constexpr const char* kRosterMissing = "Roster window was not created at startup.";
constexpr const char* kCamMissing = "Cam window was not created at startup.";

void set_flag(OverlayMode& mode, bool interactive) {
  std::lock_guard<std::mutex> guard(mode.lock);
  mode.interactive = interactive;
}

}  // namespace

std::vector<SideWindowSpec> side_window_specs(const Config& config) {
  return {
      {std::string(kOverlay), "overlay.html", "QUORIX Overlay", config.overlay.geometry},
      {std::string(kRoster), "roster.html", "QUORIX Roster", config.roster},
      {std::string(kCam), "cam.html", "QUORIX Cam", config.cam},
  };
}

Status prebuild_side_windows(WindowService& windows, OverlayMode& mode, const Config& config) {
  for (const SideWindowSpec& spec : side_window_specs(config)) {
    if (windows.exists(spec.label)) continue;
    if (Status s = windows.build(spec); !s) {
      return fail(fmt::format("could not open the {} window: {}", spec.title, s.error()));
    }
    windows.hide(spec.label);
    if (spec.label != kRoster) windows.set_click_through(spec.label, true);
    if (spec.label == kOverlay) set_flag(mode, false);
  }
  return Status::success();
}

void restore_side_windows(WindowService& windows, OverlayMode& mode, const Config& config) {
  if (config.overlay.geometry.visible) {
    if (Status s = set_overlay_shown(windows, mode, true); !s) {
      log(fmt::format("[boot] could not restore the overlay: {}", s.error()));
    }
  }
  if (config.roster.visible && windows.exists(kRoster)) windows.show(kRoster);
  if (config.cam.visible && windows.exists(kCam)) {
    windows.show(kCam);
    windows.emit_to(kCam, "quorix://cam-visible", {{"visible", true}});
  }
}

bool overlay_interactive(OverlayMode& mode) {
  std::lock_guard<std::mutex> guard(mode.lock);
  return mode.interactive;
}

// The flag's lock is held only to read or write it, never across a window
// operation or an event, so two switches at once end as the later write says.
Status set_overlay_mode(WindowService& windows, OverlayMode& mode, bool interactive) {
  if (!windows.exists(kOverlay)) return Status::success();
  if (Status s = windows.set_click_through(kOverlay, !interactive); !s) {
    return fail(fmt::format("could not change overlay mode: {}", s.error()));
  }
  set_flag(mode, interactive);
  if (interactive) {
    windows.show(kOverlay);
    windows.focus(kOverlay);
    windows.emit_all("quorix://overlay-visible", true);
  }
  if (windows.exists(kCam)) windows.set_click_through(kCam, !interactive);
  windows.emit_all("quorix://overlay-mode", interactive);
  return Status::success();
}

Status set_overlay_shown(WindowService& windows, OverlayMode& mode, bool visible) {
  if (!windows.exists(kOverlay)) return fail(kOverlayMissing);
  if (visible) {
    windows.show(kOverlay);
  } else {
    if (overlay_interactive(mode)) {
      if (Status s = set_overlay_mode(windows, mode, false); !s) {
        log(fmt::format("[overlay] could not drop pass-through before hiding ({}) -- hiding anyway", s.error()));
      }
    }
    windows.hide(kOverlay);
  }
  windows.emit_all("quorix://overlay-visible", visible);
  return Status::success();
}

Result<bool> toggle_overlay_window(WindowService& windows, OverlayMode& mode) {
  if (!windows.exists(kOverlay)) return fail(kOverlayMissing);
  const bool next = !windows.visible(kOverlay).value_or(false);
  if (Status s = set_overlay_shown(windows, mode, next); !s) return fail(s.error());
  return next;
}

Result<bool> toggle_roster_window(WindowService& windows) {
  if (!windows.exists(kRoster)) return fail(kRosterMissing);
  if (windows.visible(kRoster).value_or(false)) {
    windows.hide(kRoster);
    return false;
  }
  windows.show(kRoster);
  return true;
}

Status set_cam_visible(WindowService& windows, LiveConfig& config, bool visible) {
  if (!windows.exists(kCam)) return fail(kCamMissing);
  if (visible)
    windows.show(kCam);
  else
    windows.hide(kCam);
  // Sent even when the show or hide failed: the page's cam-ctl follows it.
  windows.emit_to(kCam, "quorix://cam-visible", {{"visible", visible}});
  if (!visible) save_window_positions(windows, config);
  return Status::success();
}

}  // namespace quorix::overlay
