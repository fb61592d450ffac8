// The shell's windows by label: building and watching them on the GUI thread,
// and the window calls any thread makes, which wait for the GUI thread with a
// bound (on_gui).
#include <fmt/format.h>

#include <QApplication>
#include <QRect>
#include <QSize>
#include <QWebEnginePage>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "shell/shell_impl.h"

namespace quorix {
namespace {

Status no_window(std::string_view label) { return fail(fmt::format("there is no {} window", label)); }
Status stopped() { return fail("the window did not answer (the program is busy or stopping)"); }

}  // namespace

Status ShellImpl::build_window(const WindowSpec& spec) {
  if (windows_.find(spec.label)) return fail(fmt::format("a window labelled {} already exists", spec.label));
  if (!scene_note_.empty()) log(std::exchange(scene_note_, {}));
  windows_.add(new WebWindow(*this, profile_, spec), app_.get());
  return Status::success();
}

std::string ShellImpl::window_url(std::string_view label) {
  WebWindow* w = windows_.find(label);
  if (!w) return "";
  // Requested and current URL differ until the first load commits.
  QUrl url = w->page()->url();
  if (url.isEmpty()) url = w->page()->requestedUrl();
  return url.toString().toStdString();
}

void ShellImpl::watch_window(std::string_view label, WindowEvents events) {
  WebWindow* w = windows_.find(label);
  if (!w) return;
  w->set_close_handler(std::move(events.on_close_requested));
  w->set_hide_handler(std::move(events.on_hidden));
  windows_.on_gone(label, std::move(events.on_destroyed));
}

Status ShellImpl::change_window(std::string_view label, std::function<void(WebWindow&)> change) {
  return on_gui<Status>([this, label = std::string(label), change = std::move(change)]() -> Status {
           WebWindow* w = windows_.find(label);
           if (!w) return no_window(label);
           change(*w);
           return Status::success();
         })
      .value_or(stopped());
}

template <class R>
std::optional<R> ShellImpl::read_window(std::string_view label, std::function<R(WebWindow&)> read) {
  return on_gui<std::optional<R>>([this, label = std::string(label), read = std::move(read)]() -> std::optional<R> {
           WebWindow* w = windows_.find(label);
           if (!w) return std::nullopt;
           return read(*w);
         })
      .value_or(std::nullopt);
}

bool ShellImpl::window_exists(std::string_view label) {
  return on_gui<bool>([this, label = std::string(label)] { return windows_.find(label) != nullptr; }).value_or(false);
}

Status ShellImpl::show_window(std::string_view label, bool focus) {
  return change_window(label, [focus](WebWindow& w) {
    if (!focus) w.setAttribute(Qt::WA_ShowWithoutActivating, true);
    w.show();
    w.setAttribute(Qt::WA_ShowWithoutActivating, false);
    // A side window is never given the focus: the game keeps the keyboard.
    if (focus && !w.unmanaged()) {
      w.raise();
      w.activateWindow();
    }
  });
}

Status ShellImpl::hide_window(std::string_view label) {
  return change_window(label, [](WebWindow& w) { w.hide(); });
}

std::optional<bool> ShellImpl::is_visible(std::string_view label) {
  return read_window<bool>(label, [](WebWindow& w) { return w.isVisible(); });
}

Status ShellImpl::unminimize(std::string_view label) {
  return change_window(label, [](WebWindow& w) { w.setWindowState(w.windowState() & ~Qt::WindowMinimized); });
}

Status ShellImpl::set_focus(std::string_view label) {
  return change_window(label, [](WebWindow& w) {
    w.raise();
    if (!w.unmanaged()) w.activateWindow();
  });
}

Status ShellImpl::set_ignore_mouse(std::string_view label, bool ignore) {
  return change_window(label, [ignore](WebWindow& w) { w.set_ignore_mouse(ignore); });
}

std::optional<WindowRect> ShellImpl::window_rect(std::string_view label) {
  return read_window<WindowRect>(label, [](WebWindow& w) {
    QRect g = w.geometry();
    return WindowRect{double(g.x()), double(g.y()), double(g.width()), double(g.height()), w.isVisible()};
  });
}

std::optional<WindowPlacement> ShellImpl::window_placement(std::string_view label) {
  return read_window<WindowPlacement>(label, [](WebWindow& w) {
    // Qt keeps geometry in logical pixels; the window system's own are these
    // times the window's device pixel ratio.
    // An unmanaged window has no frame, and what is saved of it is where the
    // operator put it, not where the screens there are now show it.
    const double scale = w.devicePixelRatioF();
    const QRect outer = w.unmanaged() ? w.place() : w.frameGeometry();
    const QSize inner = w.unmanaged() ? w.place().size() : w.size();
    auto px = [scale](int logical) { return static_cast<int>(std::lround(logical * scale)); };
    return WindowPlacement{scale, px(outer.x()), px(outer.y()), px(inner.width()), px(inner.height())};
  });
}

Status ShellImpl::destroy_window(std::string_view label) {
  return change_window(label, [](WebWindow& w) { w.deleteLater(); });
}

}  // namespace quorix
