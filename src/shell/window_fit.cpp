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
#include <vector>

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
  // The screens changed under the same scale (a monitor unplugged, docked or
  // set to another mode): a managed window is fitted to them, as the side
  // windows are.
  if (qFuzzyCompare(scale, told_scale_)) {
    keep_size();
    return;
  }
  told_scale_ = scale;
  if (!unmanaged_ && windowHandle() && windowHandle()->handle()) {
    following_scale_ = true;
    scale_followed_->start();
    // Qt would grow a window whose size under the new scale is below its
    // smallest on its own, and the window manager would take that for the
    // operator's resize: the smallest size holds the window's size until the
    // fit has run.
    if (managed_) {
      read_link(true);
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
  // Qt can see the manager's state go before a report of the restore comes.
  constexpr Qt::WindowStates kManagerSized = Qt::WindowMaximized | Qt::WindowFullScreen;
  if (event->type() == QEvent::WindowStateChange && managed_ &&
      (static_cast<QWindowStateChangeEvent*>(event)->oldState() & kManagerSized) && !(windowState() & kManagerSized)) {
    managed_->leave_managed_state();
    if (managed_->restoring()) restored_->start();
  }
  // Qt has learnt the window's size: the smallest size can come back.
  if (event->type() == QEvent::Resize && smallest_due_) QTimer::singleShot(0, this, [this] { put_smallest_back(); });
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
  read_link(true);
  // One exchange at a time: this fit follows once the open one is over.
  if (managed_->asking()) {
    managed_->want_refit();
    return;
  }
  const qreal scale = devicePixelRatioF();
  const ScreenRect given = managed_->given();
  QScreen* screen = screen_at_px(given.x + given.width / 2, given.y + given.height / 2, scale, this->screen());
  if (!screen) return;
  const ScreenRect area = device_rect(screen->availableGeometry(), *screen, scale);
  std::vector<ScreenRect> screens;
  for (QScreen* s : QGuiApplication::screens()) screens.push_back(device_rect(s->availableGeometry(), *s, scale));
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
  managed_->fit(minimum, area, frame, scale, screens);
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
  if (mapped_ && moved && to.x == given.x && to.y == given.y) {
    log(fmt::format("[shell] the {} window goes back from {} to its own place, {}", label_, at_text(now),
                    at_text(given)));
  } else if (mapped_ && moved) {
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
    managed_->map(to);
  } else if (link_ && to != now) {
    // The window manager holds the window to the smallest size Qt last gave it
    // in the server's pixels, which Qt may not have given again under the new
    // scale yet: none while the fit is asked.
    setMinimumSize(0, 0);
    smallest_due_ = false;
    managed_->ask(link_->ask(to));
    answer_due_->start();
    return;  // the smallest size comes back at the exchange's end
  }
  // Mapped where the fit wants it: the manager's placing is over.
  if (mapped_) managed_->placed();
  if (minimumSize() != smallest) setMinimumSize(smallest);
}

void WebWindow::exchange_over() {
  answer_due_->stop();
  const bool theirs = managed_->moved_meanwhile();
  if (managed_->take_refit()) {
    if (theirs) {
      log(fmt::format("[shell] the {} window was moved or resized while its fit was asked: fitted again from there",
                      label_));
    }
    keep_size();
  }
  if (managed_->asking()) return;
  smallest_due_ = true;
  put_smallest_back();
}

void WebWindow::put_smallest_back() {
  if (!smallest_due_ || !managed_ || managed_->asking()) return;
  if (in_managed_state()) {
    smallest_due_ = false;
    return;  // none while maximised or full screen (see reported)
  }
  // Qt resizes a window it believes smaller than the smallest size given it:
  // not while it has yet to read what the manager gave, at its next resize.
  const QSize smallest(managed_->smallest().width, managed_->smallest().height);
  const qreal scale = devicePixelRatioF();
  const ScreenRect& at = managed_->reported();
  const int slack = static_cast<int>(std::ceil(scale));
  const bool read = std::abs(std::lround(width() * scale) - at.width) <= slack &&
                    std::abs(std::lround(height() * scale) - at.height) <= slack;
  if (!read && (width() < smallest.width() || height() < smallest.height())) return;
  smallest_due_ = false;
  if (minimumSize() != smallest) setMinimumSize(smallest);
}

// Every report of the window, from its own connection: what each was is the
// model's to say (ManagedPlacement::take); here the window acts on it.
void WebWindow::reported(const ScreenRect& at, std::uint32_t sequence) {
  if (!managed_) return;
  const bool state = in_managed_state();
  // A manager restores a maximised or full-screen window to the size it had
  // before, which a change of scale meanwhile can put below its smallest size
  // (Qt tells the manager the smallest size under a new scale at once), and
  // xfwm4 then refuses the restore and keeps the window maximised. So the
  // window has no smallest size in that state; the fit after the restore
  // gives it its size under the scale there is then, and its smallest again.
  if (state && !managed_->in_managed_state()) setMinimumSize(0, 0);
  const QSize qt = qt_seen_;
  const ManagedPlacement::Meaning meaning = managed_->take({.at = at,
                                                            .sequence = sequence,
                                                            .managed_state = state,
                                                            .following_scale = following_scale_,
                                                            .qt_logical = {qt.width(), qt.height()},
                                                            .scale = devicePixelRatioF()});
  if (following_scale_) scale_followed_->start();
  if (managed_->restoring()) restored_->start();
  switch (meaning) {
    case ManagedPlacement::Meaning::Answered:
    case ManagedPlacement::Meaning::Refused:
      exchange_over();
      break;
    case ManagedPlacement::Meaning::Rounding:
      // After a change of scale Qt sets a window back to its size in logical
      // pixels, which can be a pixel off the server's: it is shown at its size
      // again.
      QTimer::singleShot(0, this, [this] { keep_size(); });
      break;
    case ManagedPlacement::Meaning::Resized:
      resize_settled_->start();
      break;
    case ManagedPlacement::Meaning::Forced:
    case ManagedPlacement::Meaning::Moved:
    case ManagedPlacement::Meaning::Same:
      break;
  }
  // A late answer to a fit that timed out, where the operator moved the
  // window since: it goes back to where they put it.
  if (!managed_->asking() && !managed_->restoring() && managed_->take_refit()) keep_size();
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
