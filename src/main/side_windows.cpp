// The side windows' WindowService over the shell: builds with the side-window
// looks, and answers geometry in physical pixels.
#include "main/side_windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quorix {
namespace {

// Qt places and sizes windows in whole logical pixels. The readers already
// hold a saved rectangle to the configuration's ranges; these bounds are the
// same, for a rectangle that never went through them.
int whole_pixels(double logical) {
  // A NaN would pass through the clamp and have no meaningful rounding, so it is caught first. An
  // infinity also becomes 0 here, not the nearest limit.
  if (!std::isfinite(logical)) return 0;
  // Clamped before rounding, so a huge saved value cannot overflow the cast. Halves round away
  // from zero: 100.5 gives 101 and -100.5 gives -101.
  return static_cast<int>(std::lround(std::clamp(logical, -kWindowCoordinateLimit, kWindowCoordinateLimit)));
}

// Keeps no window state of its own: each call goes to the shell by label, so the answers reflect
// the shell's windows at that moment. The shell is borrowed and must exist for as long as calls
// are made.
class ShellWindows final : public overlay::WindowService {
 public:
  explicit ShellWindows(Shell& shell) : shell_(shell) {}

  Status build(const overlay::SideWindowSpec& spec) override { return shell_.build_window(side_window_spec(spec)); }
  bool exists(std::string_view label) override { return shell_.window_exists(label); }
  Status show(std::string_view label) override { return shell_.show_window(label, false); }
  Status hide(std::string_view label) override { return shell_.hide_window(label); }
  Status focus(std::string_view label) override { return shell_.set_focus(label); }
  std::optional<bool> visible(std::string_view label) override { return shell_.is_visible(label); }
  Status set_click_through(std::string_view label, bool click_through) override {
    return shell_.set_ignore_mouse(label, click_through);
  }
  overlay::WindowFrame frame(std::string_view label) override {
    // Without a placement from the shell, the frame goes back as default-constructed, with neither
    // position nor size filled in.
    overlay::WindowFrame out;
    if (auto p = shell_.window_placement(label)) {
      out.scale = p->scale;
      out.outer_position = std::make_pair(std::int32_t(p->x), std::int32_t(p->y));
      // A negative length leaves the size unset while position and scale still count. Cast to
      // unsigned, -1 would read as 4294967295.
      if (p->width >= 0 && p->height >= 0) {
        out.inner_size = std::make_pair(std::uint32_t(p->width), std::uint32_t(p->height));
      }
    }
    return out;
  }
  Status destroy(std::string_view label) override { return shell_.destroy_window(label); }
  void emit_to(std::string_view label, std::string event, nlohmann::json payload) override {
    shell_.emit_to(label, std::move(event), std::move(payload));
  }
  void emit_all(std::string event, nlohmann::json payload) override {
    shell_.emit_all(std::move(event), std::move(payload));
  }
  void exit(int code) override { shell_.exit(code); }

 private:
  Shell& shell_;
};

// Setup hands this to the dispatcher before the side windows are built, so it looks nothing up
// until a hotkey calls it.
class HotkeyWindows final : public SideWindows {
 public:
  HotkeyWindows(overlay::WindowService& windows, OverlayMode& mode) : windows_(windows), mode_(mode) {}
  bool overlay_interactive() override { return overlay::overlay_interactive(mode_); }
  Status set_overlay_mode(bool interactive) override { return overlay::set_overlay_mode(windows_, mode_, interactive); }
  Result<bool> toggle(Action action) override {
    // The table's toggled_by ties an action to its window; the first matching row wins.
    for (const overlay::SideWindow& w : overlay::side_windows()) {
      if (w.toggled_by == action) return overlay::toggle_side_window(windows_, mode_, w);
    }
    return fail(fmt::format("no side window is shown or hidden by {}", action_name(action)));
  }

 private:
  overlay::WindowService& windows_;
  OverlayMode& mode_;
};

}  // namespace

WindowSpec side_window_spec(const overlay::SideWindowSpec& side) {
  WindowSpec spec;
  spec.label = side.label;
  spec.page = side.page;
  spec.title = side.title;
  constexpr int kMinLength = static_cast<int>(kWindowLengthMin);
  // The minimum is applied after rounding, so a zero, negative or non-finite length still gives a
  // window of at least kMinLength.
  spec.width = std::max(kMinLength, whole_pixels(side.geometry.width));
  spec.height = std::max(kMinLength, whole_pixels(side.geometry.height));
  // A position counts only as a pair; with one coordinate missing, both keep the WindowSpec
  // defaults.
  if (side.geometry.x && side.geometry.y) {
    spec.x = whole_pixels(*side.geometry.x);
    spec.y = whole_pixels(*side.geometry.y);
  }
  // Built hidden, so nothing flashes before start-up hides it.
  spec.visible = false;
  spec.transparent = true;
  spec.decorated = false;
  spec.unmanaged = true;
  return spec;
}

std::unique_ptr<overlay::WindowService> make_shell_windows(Shell& shell) {
  return std::make_unique<ShellWindows>(shell);
}

std::unique_ptr<SideWindows> make_hotkey_windows(overlay::WindowService& windows, OverlayMode& mode) {
  return std::make_unique<HotkeyWindows>(windows, mode);
}

}  // namespace quorix
