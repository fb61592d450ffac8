// The side windows (overlay, roster, cam): the one table of what each is,
// building them at start-up, the overlay mode (click-through or interactive),
// showing and hiding them, geometry capture and position saving, and close
// handling. Portable: every window operation goes through WindowService,
// which src/main implements over the shell and tests replace with a recording
// fake. The rectangles are saved through the live configuration (LiveConfig).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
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

// ---- the table of side windows

// How a side window answers its close request (its close button, Alt+F4).
enum class OnClose : std::uint8_t {
  Hide,         // only hidden; the hidden state reaches quorix.json with the next position save
  HideAndSave,  // hidden through its own show-and-hide switch, then every position saved
};

// One side window: everything the program knows of it. Start-up builds,
// watches and restores the windows from these rows; the commands, the action
// hotkeys, position saving, close handling and the window grants read them.
// A new side window is one row and its page (and, for its rectangle, a Config
// member with its row in the configuration's field table).
struct SideWindow {
  std::string_view label;
  std::string_view page;
  std::string_view title;  // its title bar, and how a failed start-up build names it
  std::string_view name;   // how refusals name it: "{name} window was not created at startup."
  // The configuration member its rectangle and visibility are kept in.
  WindowGeometry& (*geometry)(Config& config);
  bool click_through;    // click-through from start-up on; interactive only while the overlay is
  bool holds_mode;       // the overlay mode is this window's: its build clears the mode
  bool overlay_opacity;  // its page is drawn at the overlay's opacity
  // Its show-and-hide switch when showing or hiding it must tell someone
  // (fails only when the window is missing); null: it is only shown or hidden.
  Status (*set_shown)(WindowService& windows, OverlayMode& mode, bool visible);
  OnClose close;
  std::optional<Action> toggled_by;  // the action hotkey that shows and hides it
  // The page commands made from the row (empty: none). Toggle: no arguments,
  // answers whether it is shown now. Show: {visible}, and a hide saves every
  // position.
  std::string_view toggle_command;
  std::string_view show_command;
};

// The side windows in build order.
std::span<const SideWindow> side_windows();
// The row of `label`; null for any other window.
const SideWindow* find_side_window(std::string_view label);
// The row's geometry in a configuration that is only read.
const WindowGeometry& saved_geometry(const SideWindow& window, const Config& config);

// ---- start-up

// Builds each side window (a label that already has a window is left alone),
// hides it, makes it click-through where its row says so, and clears the mode
// with the overlay's build. Stops at the first window that cannot be built.
Status prebuild_side_windows(WindowService& windows, OverlayMode& mode, const Config& config);

// Shows, in build order, each side window saved visible, through its own
// switch (the overlay stays click-through); one that is missing is logged.
void restore_side_windows(WindowService& windows, OverlayMode& mode, const Config& config);

// ---- the overlay mode, showing and hiding

bool overlay_interactive(OverlayMode& mode);

// Switches the overlay, and every window whose row follows it, between
// click-through and interactive; entering interactive also shows and focuses
// the overlay. Without an overlay it does nothing and succeeds.
Status set_overlay_mode(WindowService& windows, OverlayMode& mode, bool interactive);
// Shows (never focusing) or hides the overlay; hiding leaves interactive mode first.
Status set_overlay_shown(WindowService& windows, OverlayMode& mode, bool visible);
// Shows or hides one side window through its switch, else plainly.
Status set_side_window_shown(WindowService& windows, OverlayMode& mode, const SideWindow& window, bool visible);
// Shows a hidden side window or hides a shown one; answers whether it is
// shown now. An unreadable visibility counts as hidden.
Result<bool> toggle_side_window(WindowService& windows, OverlayMode& mode, const SideWindow& window);
Result<bool> toggle_side_window(WindowService& windows, OverlayMode& mode, std::string_view label);

// Shows or hides one side window through its switch and, after a hide, saves
// every position.
Status set_side_window_visible(WindowService& windows, OverlayMode& mode, LiveConfig& config, const SideWindow& window,
                               bool visible);

// One window's rectangle and visibility in logical pixels; whatever cannot be
// read keeps its previous value (an unreadable visibility reads as hidden).
WindowGeometry capture_geometry(WindowService& windows, std::string_view label, const WindowGeometry& previous);

// Writes every side window's geometry into the live configuration and saves
// it; a failed save is logged, never returned.
void save_window_positions(WindowService& windows, LiveConfig& config);

// A close request of a side window: always refused (the answer is false), the
// window hidden the way its row asks; any other label is only hidden.
// `config` may be missing while start-up has not registered it, and then the
// window is only hidden.
bool close_side_window(WindowService& windows, OverlayMode& mode, std::string_view label, LiveConfig* config);

}  // namespace overlay
}  // namespace quorix
