// The table of side windows, building them, restoring them, the overlay mode
// and showing and hiding each window.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "overlay/overlay.h"

namespace quorix::overlay {
namespace {

// A label without a row stands for itself: "roster" is reported as "Roster", an unknown "main" as
// "main".
std::string not_created(std::string_view label) {
  const SideWindow* window = find_side_window(label);
  return fmt::format("{} window was not created at startup.", window ? window->name : label);
}

void set_flag(OverlayMode& mode, bool interactive) {
  std::lock_guard<std::mutex> guard(mode.lock);
  mode.interactive = interactive;
}

// Plainly shows or hides a built window.
Status show_or_hide(WindowService& windows, std::string_view label, bool visible) {
  // A missing window is the only failure reported. The results of show and hide are dropped, so
  // success does not prove that the window changed.
  if (!windows.exists(label)) return fail(not_created(label));
  if (visible)
    windows.show(label);
  else
    windows.hide(label);
  return Status::success();
}

// The cam page's cam-ctl follows its window's visibility.
Status set_cam_shown(WindowService& windows, bool visible) {
  // With no cam window this returns before the event, so nothing is sent to a page that does not
  // exist.
  if (Status s = show_or_hide(windows, kCam, visible); !s) return s;
  // Sent even when the show or hide failed: the page follows the event.
  windows.emit_to(kCam, "quorix://cam-visible", {{"visible", visible}});
  return Status::success();
}

// Row order is both build and restore order. Each geometry entry is a lambda without captures,
// which is what lets it convert to the plain function pointer in SideWindow.
const SideWindow kSideWindows[] = {
    {
        .label = kOverlay,
        .page = "overlay.html",
        .title = "QUORIX Overlay",
        .name = "Overlay",
        .geometry = [](Config& c) -> WindowGeometry& { return c.overlay.geometry; },
        .click_through = true,
        .holds_mode = true,
        .overlay_opacity = true,
        .set_shown = set_overlay_shown,
        .close = OnClose::HideAndSave,
        .toggled_by = Action::OverlayVisible,
        .toggle_command = "toggle_overlay",
        .show_command = "set_overlay_visible",
    },
    {
        .label = kRoster,
        .page = "roster.html",
        .title = "QUORIX Roster",
        .name = "Roster",
        .geometry = [](Config& c) -> WindowGeometry& { return c.roster; },
        .click_through = false,
        .holds_mode = false,
        .overlay_opacity = false,
        .set_shown = nullptr,
        .close = OnClose::Hide,
        .toggled_by = Action::RosterVisible,
        .toggle_command = "toggle_roster",
        .show_command = {},
    },
    {
        .label = kCam,
        .page = "cam.html",
        .title = "QUORIX Cam",
        .name = "Cam",
        .geometry = [](Config& c) -> WindowGeometry& { return c.cam; },
        .click_through = true,
        .holds_mode = false,
        .overlay_opacity = true,
        .set_shown = [](WindowService& windows, OverlayMode&, bool visible) { return set_cam_shown(windows, visible); },
        .close = OnClose::HideAndSave,
        .toggled_by = std::nullopt,
        .toggle_command = {},
        .show_command = "set_cam_visible",
    },
};

}  // namespace

std::span<const SideWindow> side_windows() { return kSideWindows; }

// The result points into the static table, so callers may keep it and must not free it.
const SideWindow* find_side_window(std::string_view label) {
  for (const SideWindow& w : kSideWindows)
    if (w.label == label) return &w;
  return nullptr;
}

// The reference points into config and must not outlive it.
const WindowGeometry& saved_geometry(const SideWindow& window, const Config& config) {
  // The accessor only names a member; it changes nothing.
  return window.geometry(const_cast<Config&>(config));
}

Status prebuild_side_windows(WindowService& windows, OverlayMode& mode, const Config& config) {
  for (const SideWindow& w : kSideWindows) {
    // A window that already exists is skipped whole: it is not hidden, its click-through is not
    // set and the mode is not cleared.
    if (windows.exists(w.label)) continue;
    if (Status s =
            windows.build({std::string(w.label), std::string(w.page), std::string(w.title), saved_geometry(w, config)});
        !s) {
      // Windows built before the failure stay, and a second call would pass over them and try this
      // one again.
      return fail(fmt::format("could not open the {} window: {}", w.title, s.error()));
    }
    windows.hide(w.label);
    if (w.click_through) windows.set_click_through(w.label, true);
    if (w.holds_mode) set_flag(mode, false);
  }
  return Status::success();
}

void restore_side_windows(WindowService& windows, OverlayMode& mode, const Config& config) {
  for (const SideWindow& w : kSideWindows) {
    if (!saved_geometry(w, config).visible) continue;
    // One window that fails does not keep the later rows from being restored.
    if (Status s = set_side_window_shown(windows, mode, w, true); !s) {
      log(fmt::format("[boot] could not restore the {}: {}", w.label, s.error()));
    }
  }
}

bool overlay_interactive(OverlayMode& mode) {
  std::lock_guard<std::mutex> guard(mode.lock);
  return mode.interactive;
}

// The flag's lock is held only to read or write it, never across a window
// operation or an event, so two switches at once end as the later write says.
Status set_overlay_mode(WindowService& windows, OverlayMode& mode, bool interactive) {
  // Without an overlay the flag keeps its value and no event goes out, even though the call
  // succeeds.
  if (!windows.exists(kOverlay)) return Status::success();
  // The window is switched before the flag. If the shell refuses, the flag and the pages still
  // hold the old mode.
  if (Status s = windows.set_click_through(kOverlay, !interactive); !s) {
    return fail(fmt::format("could not change overlay mode: {}", s.error()));
  }
  set_flag(mode, interactive);
  if (interactive) {
    windows.show(kOverlay);
    windows.focus(kOverlay);
    windows.emit_all("quorix://overlay-visible", true);
  }
  for (const SideWindow& w : kSideWindows) {
    // The overlay was switched above, so its own row is left out. In this table only the cam
    // follows; the roster is never click-through. A failure here does not change the result.
    if (!w.holds_mode && w.click_through && windows.exists(w.label)) windows.set_click_through(w.label, !interactive);
  }
  windows.emit_all("quorix://overlay-mode", interactive);
  return Status::success();
}

Status set_overlay_shown(WindowService& windows, OverlayMode& mode, bool visible) {
  if (!windows.exists(kOverlay)) return fail(not_created(kOverlay));
  if (visible) {
    windows.show(kOverlay);
  } else {
    // Interactive mode is dropped first, so that the next show brings the overlay back
    // click-through. overlay_interactive has released the lock by the time set_overlay_mode takes
    // it, which matters because std::mutex cannot be locked twice by one thread.
    if (overlay_interactive(mode)) {
      if (Status s = set_overlay_mode(windows, mode, false); !s) {
        log(fmt::format("[overlay] could not drop pass-through before hiding ({}) -- hiding anyway", s.error()));
      }
    }
    windows.hide(kOverlay);
  }
  // Sent whatever show or hide returned, so pages follow the requested state.
  windows.emit_all("quorix://overlay-visible", visible);
  return Status::success();
}

Status set_side_window_shown(WindowService& windows, OverlayMode& mode, const SideWindow& window, bool visible) {
  if (window.set_shown) return window.set_shown(windows, mode, visible);
  return show_or_hide(windows, window.label, visible);
}

Result<bool> toggle_side_window(WindowService& windows, OverlayMode& mode, const SideWindow& window) {
  // Checked before visibility is read; otherwise a missing window would pass for a hidden one.
  if (!windows.exists(window.label)) return fail(fmt::format("{} window was not created at startup.", window.name));
  // An unreadable visibility becomes false, so next is true and the window is shown.
  const bool next = !windows.visible(window.label).value_or(false);
  if (Status s = set_side_window_shown(windows, mode, window, next); !s) return fail(s.error());
  // This is the state that was asked for; the window is not read again.
  return next;
}

Result<bool> toggle_side_window(WindowService& windows, OverlayMode& mode, std::string_view label) {
  const SideWindow* window = find_side_window(label);
  if (!window) return fail(not_created(label));
  return toggle_side_window(windows, mode, *window);
}

Status set_side_window_visible(WindowService& windows, OverlayMode& mode, LiveConfig& config, const SideWindow& window,
                               bool visible) {
  if (Status s = set_side_window_shown(windows, mode, window, visible); !s) return s;
  // Saving comes after the hide so that the capture records the window as hidden. A failed switch
  // has already returned, and a show saves nothing.
  if (!visible) save_window_positions(windows, config);
  return Status::success();
}

}  // namespace quorix::overlay
