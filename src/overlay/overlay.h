// The overlay, roster and cam windows: building them at start-up, the overlay
// mode (click-through or interactive) and visibility, the cam window's
// visibility, geometry capture and position saving, and close handling.
// Portable: every window operation goes through WindowService, which src/main
// implements over the shell and tests replace with a recording fake. The
// rectangles are saved through the live configuration (LiveConfig).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace quorix {

// Whether the overlay and the cam viewer take mouse input (true) or let it
// through to the game (false). False at every start; never saved.
struct OverlayMode {
  std::mutex lock;
  bool interactive = false;
};

namespace overlay {

inline constexpr std::string_view kOverlay = "overlay";
inline constexpr std::string_view kRoster = "roster";
inline constexpr std::string_view kCam = "cam";

// One side window as start-up builds it. Lengths are logical pixels; the
// window is placed only when both x and y are present.
struct SideWindowSpec {
  std::string label;
  std::string page;
  std::string title;
  WindowGeometry geometry;
};

// Where a window is, in physical pixels (logical × scale). A part the system
// would not report is missing.
struct WindowFrame {
  std::optional<double> scale;
  std::optional<std::pair<std::int32_t, std::int32_t>> outer_position;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size;
};

// What the side windows need of the desktop shell. Window calls made off the
// GUI thread wait for it (with a bound); emissions only queue.
class WindowService {
 public:
  virtual ~WindowService() = default;
  // Builds the window hidden; fails with the shell's own text.
  virtual Status build(const SideWindowSpec& spec) = 0;
  virtual bool exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;  // never takes the focus
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual std::optional<bool> visible(std::string_view label) = 0;
  virtual Status set_click_through(std::string_view label, bool click_through) = 0;
  virtual WindowFrame frame(std::string_view label) = 0;
  virtual Status destroy(std::string_view label) = 0;
  virtual void emit_to(std::string_view label, std::string event, nlohmann::json payload) = 0;
  virtual void emit_all(std::string event, nlohmann::json payload) = 0;
  // Ends the event loop with this code.
  virtual void exit(int code) = 0;
};

// The three windows in build order, each from its saved geometry.
std::vector<SideWindowSpec> side_window_specs(const Config& config);

// Builds "overlay", "roster" and "cam" (a label that already has a window is
// left alone), hides each, makes the overlay and the cam window click-through
// and clears the mode. Stops at the first window that cannot be built.
Status prebuild_side_windows(WindowService& windows, OverlayMode& mode, const Config& config);

// Shows the side windows saved visible: the overlay click-through, the roster,
// then the cam window with its "quorix://cam-visible" event.
void restore_side_windows(WindowService& windows, OverlayMode& mode, const Config& config);

bool overlay_interactive(OverlayMode& mode);

// Switches the overlay and the cam window between click-through and
// interactive; entering interactive also shows and focuses the overlay.
// Without an overlay it does nothing and succeeds.
Status set_overlay_mode(WindowService& windows, OverlayMode& mode, bool interactive);
// Shows (never focusing) or hides the overlay; hiding leaves interactive mode first.
Status set_overlay_shown(WindowService& windows, OverlayMode& mode, bool visible);
Result<bool> toggle_overlay_window(WindowService& windows, OverlayMode& mode);
Result<bool> toggle_roster_window(WindowService& windows);

// Shows or hides the cam window, tells its page, and saves the positions after
// a hide.
Status set_cam_visible(WindowService& windows, LiveConfig& config, bool visible);

// One window's rectangle and visibility in logical pixels; whatever cannot be
// read keeps its previous value (an unreadable visibility reads as hidden).
WindowGeometry capture_geometry(WindowService& windows, std::string_view label, const WindowGeometry& previous);

// Writes the three windows' geometries into the live configuration and saves
// it; a failed save is logged, never returned.
void save_window_positions(WindowService& windows, LiveConfig& config);

// A close request of a side window: always refused (the answer is false), the
// window hidden the way its label asks; any other label is only hidden.
// `config` may be missing while start-up has not registered it.
bool close_side_window(WindowService& windows, OverlayMode& mode, std::string_view label, LiveConfig* config);

}  // namespace overlay
}  // namespace quorix
