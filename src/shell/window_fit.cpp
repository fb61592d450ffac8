// Keeping the unmanaged windows (the side windows) wholly on the screens
// without losing the place the operator gave them: at every show, and when a
// screen comes, goes, or changes its size, its panels or its scale. No window
// manager moves them, so a monitor unplugged under one, or a place saved under
// another scale, would leave it out of reach. Each window's Placement
// (screen_fit.h) holds where the operator put it and decides where it shows;
// this file gathers the screens from Qt and applies the answer.
//
// A change of scale while the program runs (the desktop's Xft/DPI, a dock to a
// monitor of another scale) leaves each window where it was in device pixels:
// Qt reports a logical rectangle that shrank or grew, and keeps its widget's
// own idea of the place out of step with it until the next configure. The
// window is shown where its Placement says instead, so that neither the window
// nor what is saved of it changes with the scale. A managed window (the main
// and Hotkeys windows) keeps its place and size in device pixels, as the
// window manager keeps every window's, and its ManagedPlacement (screen_fit.h)
// grows it to its smallest size under the new scale, and moves it in to fit,
// only while that scale lasts. Every window's page is told of the new scale
// too (follow_scale).
#include <fmt/format.h>

#include <QBackingStore>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "shell/screen_fit.h"
#include "shell/shell_impl.h"

namespace quorix {
namespace {

ScreenRect rect_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }
QRect qrect_of(const ScreenRect& r) { return {r.x, r.y, r.width, r.height}; }

std::string place_text(const QRect& r) { return fmt::format("{},{} {}x{}", r.x(), r.y(), r.width(), r.height()); }

// Qt's geometry of a screen, like that of a top-level window, is in the
// desktop's logical pixels; an unmanaged window has no frame, so its geometry
// is all of it.
std::vector<ScreenRect> screens_now() {
  std::vector<ScreenRect> screens;
  for (QScreen* s : QGuiApplication::screens()) {
    if (!s->geometry().isEmpty()) screens.push_back(rect_of(s->geometry()));
  }
  return screens;
}

}  // namespace

// Before anything of the window is drawn: its widgets take their size when
// it is first shown, so a size in quorix.json larger than the desk costs no
// more than the desk. Without a saved point Qt places the window when it
// makes it, and that is where the operator's place begins.
void WebWindow::start_placement() {
  winId();
  placement_.emplace(rect_of(geometry()), devicePixelRatioF());
  keep_on_a_screen();
}

void WebWindow::keep_on_a_screen() {
  if (!placement_) return;
  const qreal scale = devicePixelRatioF();
  const Placement::Change change = placement_->fit(screens_now(), scale);
  const QRect given = qrect_of(placement_->given());
  const QRect shown = qrect_of(placement_->shown());
  const QRect from = qrect_of(change.from);
  if (change.rescaled) {
    log(fmt::format("[shell] the scale of the {} window is now {}; it keeps its place {}", label_, scale,
                    place_text(given)));
  }
  if (shown != from && shown == given) {
    log(fmt::format(
        "[shell] the {} window goes back from {} to {}, where it was put: that place is on the screens again", label_,
        place_text(from), place_text(shown)));
  } else if (shown != from) {
    log(fmt::format("[shell] the {} window was not wholly on a screen at {}; moved onto one at {}", label_,
                    place_text(given), place_text(shown)));
  }
  if (shown == geometry() && !change.rescaled) return;
  setGeometry(shown);
  // The widget may already believe it is there while its X window is not:
  // the window's own geometry goes to the X window whatever the widget thinks.
  if (change.rescaled && windowHandle()) windowHandle()->setGeometry(shown);
}

QRect WebWindow::place() const { return placement_ ? qrect_of(placement_->given()) : geometry(); }

void WebWindow::move_for_operator(const QPoint& to) {
  move(to);
  if (placement_) placement_->move(x(), y(), devicePixelRatioF());
}

void WebWindow::resize_for_operator(const QRect& to) {
  setGeometry(to);
  if (placement_) placement_->resize(rect_of(geometry()), devicePixelRatioF());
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
//   everything in it; then it is shown at its size under the new scale
//   (keep_size);
// - then every window's widgets are resized to the size they have, which
//   makes the engine's view take its surface and the page's ratio anew (an
//   unmanaged window keeps its logical size, so nothing else would), and the
//   backing store takes its size in the new device pixels.
void WebWindow::follow_scale() {
  const qreal scale = devicePixelRatioF();
  if (qFuzzyCompare(scale, told_scale_)) return;
  told_scale_ = scale;
  rounding_refits_ = 0;
  if (!unmanaged_ && windowHandle() && windowHandle()->handle()) {
    following_scale_ = true;
    scale_followed_->start();
    // Qt would grow a window whose size under the new scale is below its
    // smallest on its own, and the window manager would take that for the
    // operator's resize: the smallest size holds the window's size until the
    // fit has run.
    if (managed_) {
      const ScreenRect& at = managed_->reported();
      const QSize now(static_cast<int>(at.width / scale), static_cast<int>(at.height / scale));
      if (minimumSize() != minimumSize().boundedTo(now)) setMinimumSize(minimumSize().boundedTo(now));
    }
    tell_position();
    fit_after_configure_ = true;
  }
  QList<QWidget*> widgets = findChildren<QWidget*>();
  widgets.prepend(this);
  for (QWidget* w : widgets) {
    QResizeEvent same(w->size(), w->size());
    QCoreApplication::sendEvent(w, &same);
  }
  if (backingStore()) backingStore()->resize(size());
  update();
}

// Qt (6.6 and later) tells each window of its new ratio in an event of its
// own, which can come after the screen's signals that start the fit: the fit
// then waits for it too, or it would find the window's ratio unchanged.
bool WebWindow::event(QEvent* event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
  if (event->type() == QEvent::DevicePixelRatioChange) shell_.screens_settling();
#endif
  // Restored from a maximised or full-screen state: what the manager reports
  // until the window is shown as the scale there is now has it is the
  // manager's, not the operator's.
  constexpr Qt::WindowStates kManagerSized = Qt::WindowMaximized | Qt::WindowFullScreen;
  if (event->type() == QEvent::WindowStateChange && managed_ &&
      (static_cast<QWindowStateChangeEvent*>(event)->oldState() & kManagerSized) && !(windowState() & kManagerSized)) {
    restore();
  }
  return QWidget::event(event);
}

namespace {

// A screen's logical geometry keeps its corner in device pixels (Qt scales
// about each screen's own corner); the rest of it is multiplied by the scale.
ScreenRect device_rect(const QRect& logical, const QScreen& screen, qreal scale) {
  const QPoint o = screen.geometry().topLeft();
  auto px = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
  return {o.x() + px(logical.x() - o.x()), o.y() + px(logical.y() - o.y()), px(logical.width()), px(logical.height())};
}

QRect logical_rect(const ScreenRect& px, const QScreen& screen, qreal scale) {
  const QPoint o = screen.geometry().topLeft();
  auto lo = [scale](int v) { return static_cast<int>(std::lround(v / scale)); };
  return {o.x() + lo(px.x - o.x()), o.y() + lo(px.y - o.y()), lo(px.width), lo(px.height)};
}

// The screen a point in device pixels is on, else the window's own.
QScreen* screen_at_px(int x, int y, qreal scale, QScreen* fallback) {
  for (QScreen* s : QGuiApplication::screens()) {
    const ScreenRect r = device_rect(s->geometry(), *s, scale);
    if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) return s;
  }
  return fallback;
}

std::string at_text(const ScreenRect& r) { return fmt::format("{},{}", r.x, r.y); }

}  // namespace

// A managed window keeps the place and size the operator gave it in the
// screen's pixels, as the window manager keeps every window's, and its
// smallest size in logical pixels, which a scale multiplies: a scale under
// which its size is below its smallest shows it larger while it lasts, moved
// in where its frame would leave the screen, and the scale coming back brings
// its own place and size back, never more than its screen holds. (Left to Qt,
// the window manager would be told the smallest size under the new scale and
// grow the window to it for good, and move it to fit.) The window manager's
// frame stays out of the room, so the whole window fits. The Hotkeys window is
// first shown in the middle of its screen, and that is its place until the
// operator moves it.
void WebWindow::keep_size() {
  if (!managed_ || !isVisible()) return;
  const qreal scale = devicePixelRatioF();
  const ScreenRect given = managed_->given();
  QScreen* screen = screen_at_px(given.x + given.width / 2, given.y + given.height / 2, scale, this->screen());
  if (!screen) return;
  const ScreenRect area = device_rect(screen->availableGeometry(), *screen, scale);
  const QMargins m = frame_px();
  const FrameMargins frame{m.left(), m.top(), m.right(), m.bottom()};
  const PixelSize minimum{minimum_.width(), minimum_.height()};
  if (keep_on_screen_ && !shown_before_) {
    managed_->fit(minimum, area, frame, scale);
    const ScreenRect& s = managed_->shown();
    managed_->move(area.x + (area.width - s.width - frame.left - frame.right) / 2 + frame.left,
                   area.y + (area.height - s.height - frame.top - frame.bottom) / 2 + frame.top);
  }
  shown_before_ = true;
  managed_->fit(minimum, area, frame, scale);
  if (following_scale_) scale_followed_->start();
  set_geometry_for_fit();
}

// The smallest size comes down before the resize and goes up once the window
// has its new size, so that at no step is the window below it: Qt would grow
// it, and the window manager too, on a size nobody asked for. The place and
// size go to the X server in its own pixels: Qt's are logical, and under a
// scale such as 1.5 would move the window a pixel at every change.
void WebWindow::set_geometry_for_fit() {
  const QSize smallest(managed_->smallest().width, managed_->smallest().height);
  // A maximised or full-screen window is the window manager's to size, and
  // has no smallest size (see reported).
  if (in_managed_state()) {
    setMinimumSize(0, 0);
    return;
  }
  if (minimumSize() != minimumSize().boundedTo(smallest)) setMinimumSize(minimumSize().boundedTo(smallest));
  const qreal scale = devicePixelRatioF();
  const ScreenRect to = managed_->shown();
  const ScreenRect now = managed_->reported();
  const ScreenRect given = managed_->given();
  const bool sized = to.width != now.width || to.height != now.height;
  if (sized && to.width == given.width && to.height == given.height) {
    log(fmt::format("[shell] the {} window is back at its own size, {}x{}", label_, given.width, given.height));
  } else if (sized) {
    const bool grown = to.width > given.width || to.height > given.height;
    const bool shrunk = to.width < given.width || to.height < given.height;
    log(fmt::format("[shell] the {} window is shown at {}x{} under the scale {} ({}); its own size, kept, is {}x{}",
                    label_, to.width, to.height, scale,
                    grown && shrunk ? "its smallest size there, as far as its screen holds it"
                    : grown         ? "its smallest size there"
                                    : "as large as its screen holds it",
                    given.width, given.height));
  }
  const bool handled = windowHandle() && windowHandle()->handle();
  const bool moved = to.x != now.x || to.y != now.y;
  if (handled && moved && to.x == given.x && to.y == given.y) {
    log(fmt::format("[shell] the {} window goes back from {} to its own place, {}", label_, at_text(now),
                    at_text(given)));
  } else if (handled && moved) {
    log(
        fmt::format("[shell] the {} window is shown at {} under the scale {}, for its frame to stay on its screen; "
                    "its own place, kept, is {}",
                    label_, at_text(to), scale, at_text(given)));
  }
  if (!handled || !mapped_) {
    // Made here when it is first shown, or mapped here: Qt tells the window
    // manager the place and size to map it at, in its own logical pixels.
    QScreen* screen = screen_at_px(to.x, to.y, scale, this->screen());
    if (screen) setGeometry(logical_rect(to, *screen, scale));
    ManagedPlacement::Report made;
    made.at = to;
    made.answer = true;
    managed_->take(made);
  } else if (to != now) {
    // The window manager holds the window to the smallest size Qt last gave it
    // in the server's pixels, which Qt may not have given again under the new
    // scale yet: none while the fit is asked.
    setMinimumSize(0, 0);
    const std::uint32_t sequence = ask_geometry(to);
    if (!asked_) asked_from_ = sequence;
    asked_ = to;
    return;  // the smallest size goes up with the answer
  }
  if (minimumSize() != smallest) setMinimumSize(smallest);
}

// The manager restores a window in steps (its place, its size, its frame),
// more or fewer of them and in another order under load: the window is fitted
// at once, and again, with the frame it has then, once the manager's reports
// have been quiet for a while.
void WebWindow::restore() {
  restored_->start();
  QTimer::singleShot(0, this, [this] { keep_size(); });
}

// The window manager's report of the size a fit asked for is its answer,
// wherever it put the window; a report while the window is mapped, maximised
// or full screen, or on its way back from that state until it is fitted
// again, is the manager's too; and so is Qt's rounding of the window's
// logical size while a change of scale is followed. Any other change is the
// operator's (a drag of the frame or its edge, a manager's move or resize on
// their behalf). Qt keeps only the last of the configures it has not read
// yet, so an answer is known by its size, not by coming first. A report the
// server sent before it read the fit's request is not its answer, however
// alike (under load the manager's report of the window's map came after the
// fit that followed it, and the answer then looked like the operator's move);
// nor is it the operator's, as the fit is about to put the window elsewhere.
void WebWindow::reported(const ScreenRect& at, std::uint32_t sequence) {
  if (!managed_) return;
  const bool before_ask = asked_ && sent_before(sequence, asked_from_);
  const bool answer =
      mapping_ || before_ask || (asked_ && asked_->width == at.width && asked_->height == at.height);
  const bool state = in_managed_state();
  // A manager restores a maximised or full-screen window to the size it had
  // before, which a change of scale meanwhile can put below its smallest size
  // (Qt tells the manager the smallest size under a new scale at once), and
  // xfwm4 then refuses the restore and keeps the window maximised. So the
  // window has no smallest size in that state; the fit after the restore
  // gives it its size under the scale there is then, and its smallest again.
  if (state && !managed_state_) setMinimumSize(0, 0);
  if (managed_state_ && !state) restore();
  const QSize qt = windowHandle() ? windowHandle()->size() : size();
  const ManagedPlacement::Meaning meaning = managed_->take({.at = at,
                                                            .managed_state = state || managed_state_ || restored_->isActive(),
                                                            .answer = answer,
                                                            .following_scale = following_scale_,
                                                            .qt_logical = {qt.width(), qt.height()},
                                                            .scale = devicePixelRatioF()});
  managed_state_ = state;
  if (following_scale_) scale_followed_->start();
  switch (meaning) {
    case ManagedPlacement::Meaning::Forced:
      if (restored_->isActive()) restored_->start();
      if (answer && asked_ && !before_ask) {
        asked_.reset();
        // Once Qt has read the answer too.
        QTimer::singleShot(0, this,
                           [this] { setMinimumSize(managed_->smallest().width, managed_->smallest().height); });
      }
      break;
    case ManagedPlacement::Meaning::Rounding:
      // After a change of scale Qt sets a window back to its size in logical
      // pixels, which can be a pixel off the server's: the window is shown at
      // its size again (a few times at most, should Qt keep at it).
      if (rounding_refits_ < 2) {
        ++rounding_refits_;
        QTimer::singleShot(0, this, [this] { keep_size(); });
      }
      break;
    case ManagedPlacement::Meaning::Resized:
      asked_.reset();
      rounding_refits_ = 0;
      resize_settled_->start();
      break;
    case ManagedPlacement::Meaning::Moved:
      asked_.reset();
      break;
    case ManagedPlacement::Meaning::Same:
      break;
  }
}

void ShellImpl::screens_settling() {
  if (screens_changed_) screens_changed_->start();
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
      w.keep_on_a_screen();
      w.follow_scale();
    });
  });
  auto changed = [this] { screens_settling(); };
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
