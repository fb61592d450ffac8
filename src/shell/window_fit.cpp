// Keeping the unmanaged windows (the side windows) wholly on the screens: at
// every show, and when a screen comes, goes, or changes its size, its panels
// or its scale. No window manager moves them, so a monitor unplugged under one,
// or a place saved under another scale, would leave it out of reach; the rule
// of where a window goes is screen_fit.cpp's.
//
// A change of scale while the program runs (the desktop's Xft/DPI, a dock to a
// monitor of another scale) leaves each window where it was in device pixels:
// Qt reports a logical rectangle that shrank or grew, and keeps its widget's
// own idea of the place out of step with it until the next configure. The
// window goes back to the logical place it was given instead, so that neither
// the window nor what is saved of it changes with the scale. Every window's
// page is told of the new scale too (follow_scale).
#include <fmt/format.h>

#include <QBackingStore>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "base/log.h"
#include "shell/screen_fit.h"
#include "shell/shell_impl.h"

namespace quorix {
namespace {

ScreenRect rect_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

std::string place_text(const QRect& r) { return fmt::format("{},{} {}x{}", r.x(), r.y(), r.width(), r.height()); }

// Whether the scale is no longer the one the window was given its place at.
bool rescaled(qreal scale, qreal placed_scale) { return placed_scale > 0 && !qFuzzyCompare(scale, placed_scale); }

}  // namespace

// Qt's geometry of a top-level window is its place in the desktop's logical
// pixels, the same space as the screens' geometry; an unmanaged window has no
// frame, so this is all of it.
void WebWindow::keep_on_a_screen() {
  std::vector<ScreenRect> screens;
  for (QScreen* s : QGuiApplication::screens()) {
    if (!s->geometry().isEmpty()) screens.push_back(rect_of(s->geometry()));
  }
  const qreal scale = devicePixelRatioF();
  const bool new_scale = rescaled(scale, placed_scale_);
  const QRect now = new_scale ? placed_ : geometry();
  // Moved since the last fit (or never fitted): where it is now is where the
  // operator, the page or the saved place wants it.
  if (!fitted_ || now != *fitted_) wanted_ = now;
  const std::optional<ScreenRect> to = refit(rect_of(now), rect_of(wanted_), screens);
  const QRect target = to ? QRect(to->x, to->y, to->width, to->height) : now;
  if (new_scale) {
    log(fmt::format("[shell] the scale of the {} window is now {}; it keeps its place {}", label_, scale,
                    place_text(now)));
  }
  if (to && target == wanted_) {
    log(fmt::format("[shell] the {} window goes back from {} to {}, where it was left: that screen is there again",
                    label_, place_text(now), place_text(target)));
  } else if (to) {
    log(fmt::format("[shell] the {} window was not wholly on a screen at {}; moved onto one at {}", label_,
                    place_text(now), place_text(target)));
  }
  placed_scale_ = scale;
  placed_ = target;
  if (to) fitted_ = target;
  if (!to && !new_scale) return;
  setGeometry(target);
  // The widget may already believe it is there while its X window is not:
  // the window's own geometry goes to the X window whatever the widget thinks.
  if (new_scale && windowHandle()) windowHandle()->setGeometry(target);
  // After the show or the screen change in hand has finished.
  if (to && on_fitted_) QTimer::singleShot(0, this, [this] { on_fitted_(); });
}

QRect WebWindow::place() const {
  return unmanaged_ && rescaled(devicePixelRatioF(), placed_scale_) ? placed_ : geometry();
}

// The place the window was given, by the operator, the page or a fit, under
// the scale it was given at; what a new scale does to it is not kept.
void WebWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (unmanaged_ && !rescaled(devicePixelRatioF(), placed_scale_)) placed_ = geometry();
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (unmanaged_ && !rescaled(devicePixelRatioF(), placed_scale_)) placed_ = geometry();
}

// Qt tells a window's widgets of a new device pixel ratio when the window
// goes to another screen, but not when the screen it is on changes its scale
// (Qt 6.4 on X): its widgets keep their size in logical pixels and get no
// event, so the window's backing store keeps its size in the old device
// pixels, and the engine's view its drawing surface and the page its old
// ratio. The page then fills only part of the window beside whatever was
// there, or is drawn past its edges, until something resizes it. So each
// window follows a new scale itself:
// - a managed window keeps its size on the screen, as the desktop's other
//   windows do: Qt is told where the server has it, as a window manager's
//   configure would, and takes its new logical size, which resizes
//   everything in it;
// - then every window's widgets are resized to the size they have, which
//   makes the engine's view take its surface and the page's ratio anew (an
//   unmanaged window keeps its logical size, so nothing else would), and the
//   backing store takes its size in the new device pixels.
void WebWindow::follow_scale() {
  const qreal scale = devicePixelRatioF();
  if (qFuzzyCompare(scale, told_scale_)) return;
  told_scale_ = scale;
  if (!unmanaged_ && windowHandle() && windowHandle()->handle()) tell_position();
  QList<QWidget*> widgets = findChildren<QWidget*>();
  widgets.prepend(this);
  for (QWidget* w : widgets) {
    QResizeEvent same(w->size(), w->size());
    QCoreApplication::sendEvent(w, &same);
  }
  if (backingStore()) backingStore()->resize(size());
  update();
}

// A reconfiguration (a monitor added or removed, a mode or scale set) reaches
// Qt as several notifications within a few milliseconds; the windows are
// fitted once they have settled, not at each step between.
void ShellImpl::watch_screens() {
  screens_changed_ = new QTimer(app_.get());
  screens_changed_->setSingleShot(true);
  screens_changed_->setInterval(200);
  QObject::connect(screens_changed_, &QTimer::timeout, app_.get(), [this] {
    windows_.for_each([](WebWindow& w) {
      if (w.unmanaged()) w.keep_on_a_screen();
      w.follow_scale();
    });
  });
  auto changed = [this] { screens_changed_->start(); };
  auto watch = [this, changed](QScreen* s) {
    QObject::connect(s, &QScreen::geometryChanged, screens_changed_, changed);
    QObject::connect(s, &QScreen::availableGeometryChanged, screens_changed_, changed);
    // A new scale: the logical size of the screen, and of the windows, changes.
    QObject::connect(s, &QScreen::logicalDotsPerInchChanged, screens_changed_, changed);
    QObject::connect(s, &QScreen::physicalDotsPerInchChanged, screens_changed_, changed);
  };
  for (QScreen* s : QGuiApplication::screens()) watch(s);
  QObject::connect(app_.get(), &QGuiApplication::screenAdded, screens_changed_, [watch, changed](QScreen* s) {
    watch(s);
    changed();
  });
  QObject::connect(app_.get(), &QGuiApplication::screenRemoved, screens_changed_, changed);
  QObject::connect(app_.get(), &QGuiApplication::primaryScreenChanged, screens_changed_, changed);
}

}  // namespace quorix
