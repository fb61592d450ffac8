// Qt WebEngine windows: one QWebEngineView per top-level window, the
// navigation guard on its page, the page interface injected into its top frame
// and the web channel object that carries the page's calls.
//
// The side windows (overlay, roster, cam) are unmanaged X windows
// (override-redirect), because what they are for, staying over a game without
// getting in its way, is what window managers disagree on most: some hide a
// tool window while another program is active, stack a focused fullscreen
// window over every "above" window, frame the window and let the frame take
// the clicks, give it the focus on a click, or place it where they like. No
// manager touches an unmanaged window, so the program does what a manager
// would have done, the same way under every one:
// - on top: StackKeeper (stack_keeper.cpp) watches the root window's
//   structure events on an X connection of its own and raises these windows
//   just above a managed window or a manager's frame that went over one of
//   them, a fullscreen game included, never over a locker or a menu; nothing
//   runs while nothing moves, and a raise budget stops two programs that both
//   insist on the top from spinning;
// - focus: never taken (Qt::WindowDoesNotAcceptFocus sets WM_HINTS input
//   false, and the shell never activates them); clicks still reach the page;
// - click-through: an empty X input shape on the window itself (there is no
//   frame to take the click instead);
// - place: the window is created exactly at its saved point, and its outer
//   corner, read back and saved, is that same point; but it is kept wholly on
//   the screens, at every show and whenever the screens change, and keeps its
//   logical place and size across a change of scale (window_fit.cpp);
// - move and resize: the page asks, and the window follows the pointer itself
//   while the button that began it is held (follow_pointer);
// - on every workspace and in no taskbar or window switcher, as every
//   unmanaged window is.
// The main, Hotkeys and setup windows stay normal managed windows.
#include "shell/web_window.h"

#include <fmt/format.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QHideEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif

#include "base/log.h"
#include "shell/screen_capture.h"
#include "shell/shell_impl.h"

namespace quorix {

PageChannel::PageChannel(ShellImpl& shell, WebWindow& window) : QObject(&window), shell_(shell), window_(window) {}

void PageChannel::call(const QString& document, int id, const QString& op, const QString& args) {
  shell_.handle_call(window_, document.toStdString(), id, op.toStdString(), args.toStdString());
}

GuardedPage::GuardedPage(QWebEngineProfile* profile, std::function<bool(const NavigationTarget&)> guard,
                         QObject* parent)
    : QWebEnginePage(profile, parent), guard_(std::move(guard)) {}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!guard_) return true;
  NavigationTarget target{url.scheme().toLower().toStdString(), url.host(QUrl::FullyEncoded).toLower().toStdString(),
                          is_main_frame};
  return guard_(target);
}

QWebEnginePage* GuardedPage::createWindow(WebWindowType) { return nullptr; }

namespace {

QWebEngineScript top_frame_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

WebWindow::WebWindow(ShellImpl& shell, QWebEngineProfile* profile, const WindowSpec& spec)
    : shell_(shell), label_(spec.label), unmanaged_(spec.unmanaged), keep_on_screen_(spec.keep_on_screen) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(spec.title));
  Qt::WindowFlags flags = Qt::Window;
  if (!spec.decorated || spec.unmanaged) flags |= Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
  // Unmanaged (override-redirect) and never focused (WM_HINTS input false):
  // no window manager frames, hides, tiles, places, focuses or stacks it, so
  // it is the same window under every one. A normal window type, not a tool
  // window: a utility window is transient for Qt's hidden leader window, and
  // some managers hide those whenever another program is active.
  if (spec.unmanaged) flags |= Qt::BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus;
  setWindowFlags(flags);
  if (spec.transparent) setAttribute(Qt::WA_TranslucentBackground);
  resize(spec.width, spec.height);
  minimum_ = QSize(spec.min_width, spec.min_height);
  setMinimumSize(minimum_);
  // Managed, its size is the program's under the scale it is made at, in the
  // screen's pixels, as a window manager keeps it (window_fit.cpp); its place
  // is where it is first shown.
  if (!unmanaged_) {
    const qreal scale = devicePixelRatioF();
    managed_.emplace(ScreenRect{static_cast<int>(std::lround(x() * scale)), static_cast<int>(std::lround(y() * scale)),
                                static_cast<int>(std::lround(spec.width * scale)),
                                static_cast<int>(std::lround(spec.height * scale))});
    // Qt's rounding is looked for until the fit for a new scale has been quiet
    // this long.
    scale_followed_ = new QTimer(this);
    scale_followed_->setSingleShot(true);
    scale_followed_->setInterval(1000);
    connect(scale_followed_, &QTimer::timeout, this, [this] { following_scale_ = false; });
    // The manager's restore of a maximised window comes in steps, more or
    // fewer of them and in another order under load: the window is restored
    // once they have been quiet this long.
    restored_ = new QTimer(this);
    restored_->setSingleShot(true);
    restored_->setInterval(500);
    connect(restored_, &QTimer::timeout, this, [this] {
      if (managed_->restored() == ManagedPlacement::Meaning::Moved) {
        log(fmt::format("[shell] the {} window was dragged out of its maximised state to {},{}: its own place now",
                        label_, managed_->given().x, managed_->given().y));
      }
      keep_size();
    });
    // A manager answers a fit at once; one that has not within this long is
    // busy or gone, and the window gets its smallest size back all the same.
    answer_due_ = new QTimer(this);
    answer_due_->setSingleShot(true);
    answer_due_->setInterval(2000);
    connect(answer_due_, &QTimer::timeout, this, [this] {
      if (!managed_->asking()) return;
      log(fmt::format("[shell] the window manager did not answer the {} window's fit within {} ms", label_,
                      answer_due_->interval()));
      managed_->time_out();
      exchange_over();
    });
    // One line for a drag of the frame's edge, however many reports it makes.
    resize_settled_ = new QTimer(this);
    resize_settled_->setSingleShot(true);
    resize_settled_->setInterval(1000);
    connect(resize_settled_, &QTimer::timeout, this, [this] {
      const ScreenRect& given = managed_->given();
      log(fmt::format("[shell] the {} window was resized to {}x{}: its own size now", label_, given.width,
                      given.height));
    });
  }
  // Unmanaged, the window is exactly here: its corner is its outer corner, the
  // point that is read back and saved.
  if (spec.x && spec.y) move(*spec.x, *spec.y);
  if (unmanaged_) {
    start_placement();
    kept_id_ = static_cast<std::uint32_t>(winId());
    shell_.keep_above(kept_id_, true);
    windowHandle()->installEventFilter(this);
  }
  told_scale_ = devicePixelRatioF();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  layout->addWidget(view_);

  auto* page = new GuardedPage(profile, spec.guard, view_);
  if (spec.transparent) page->setBackgroundColor(Qt::transparent);
  page->scripts().insert(top_frame_script("quorix-kit", shell.page_interface_for(spec.label)));
  if (!spec.init_script.empty()) {
    page->scripts().insert(top_frame_script("quorix-init", QString::fromStdString(spec.init_script)));
  }
  web_channel_ = new QWebChannel(page);
  publish_channel();
  page->setWebChannel(web_channel_);

  if (spec.on_new_document) {
    auto hook = spec.on_new_document;
    connect(page, &QWebEnginePage::loadStarted, this, [hook] { hook(); });
  }
  if (spec.screen_capture) page->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  // A script opens no window without the operator's click: the engine then
  // answers window.open with null at once, in every frame (the page interface
  // answers so in the program's own pages, click or not).
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  connect_permission_requests(page);
  view_->setPage(page);
  page->load(QUrl(QString::fromStdString(std::string(kAppOrigin) + "/" + spec.page)));
  if (spec.visible) show();
}

WebWindow::~WebWindow() {
  if (kept_id_) shell_.keep_above(kept_id_, false);
}

namespace {

// X11 is the only screen this engine's capturer reads here.
bool screen_available() {
  return !QGuiApplication::screens().isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

// Qt 6.8 asks through one permission object per request; earlier versions by
// feature, answered on the page. Both reach the same decision.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
void WebWindow::connect_permission_requests(QWebEnginePage* web_page) {
  connect(web_page, &QWebEnginePage::permissionRequested, this, [this](QWebEnginePermission permission) {
    using Type = QWebEnginePermission::PermissionType;
    Type type = permission.permissionType();
    Capture capture =
        type == Type::DesktopVideoCapture || type == Type::DesktopAudioVideoCapture ? Capture::Screen
        : type == Type::MediaAudioCapture || type == Type::MediaVideoCapture || type == Type::MediaAudioVideoCapture
            ? Capture::Media
            : Capture::None;
    on_permission_request(permission.origin(), capture, [permission](bool granted) {
      if (granted) {
        permission.grant();
      } else {
        permission.deny();
      }
    });
  });
}
#else
void WebWindow::connect_permission_requests(QWebEnginePage* web_page) {
  connect(web_page, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            using F = QWebEnginePage;
            Capture capture = feature == F::DesktopVideoCapture || feature == F::DesktopAudioVideoCapture
                                  ? Capture::Screen
                              : feature == F::MediaAudioCapture || feature == F::MediaVideoCapture ||
                                      feature == F::MediaAudioVideoCapture
                                  ? Capture::Media
                                  : Capture::None;
            on_permission_request(origin, capture, [this, origin, feature](bool granted) {
              page()->setFeaturePermission(origin, feature,
                                           granted ? F::PermissionGrantedByUser : F::PermissionDeniedByUser);
            });
          });
}
#endif

// Voice and screen share need capture; only our own pages get it, and the
// screen only after the operator agreed.
void WebWindow::on_permission_request(const QUrl& origin, Capture capture, const std::function<void(bool)>& answer) {
  if (capture == Capture::Screen) {
    ask_screen_capture(origin, answer);
    return;
  }
  answer(capture == Capture::Media && is_app_origin(origin.toString().toStdString()));
}

// This engine has no source picker: a yes shares the whole screen, so the
// question says so. A refusal reaches the page as a cancelled picker.
void WebWindow::ask_screen_capture(const QUrl& origin, const std::function<void(bool)>& answer) {
  auto request_now = [this, origin] {
    return ScreenCaptureRequest{origin.toString().toStdString(), page()->url().toString().toStdString(),
                                screen_available()};
  };
  ScreenCaptureGate gate = screen_capture_gate(request_now());
  if (!gate.ask) {
    log(fmt::format("[shell] screen share refused in the {} window: {}", label_, gate.refusal));
    answer(false);
    return;
  }
  log(fmt::format("[shell] screen share asked for in the {} window; asking the operator", label_));
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("QUORIX — share your screen?"),
                              QStringLiteral("Share your whole screen?"), QMessageBox::NoButton, this);
  box->setInformativeText(QStringLiteral(
      "Everything on your whole screen, other windows included, will be broadcast to the net until you stop "
      "the share. This version cannot share a single window."));
  QPushButton* share = box->addButton(QStringLiteral("Share whole screen"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Not exec(): a nested event loop would run hotkey work re-entrantly.
  connect(box, &QMessageBox::finished, this, [this, box, share, request_now, answer] {
    bool agreed = box->clickedButton() == share;
    bool granted = screen_capture_granted(request_now(), agreed);
    log(fmt::format("[shell] screen share {} in the {} window",
                    granted  ? "granted (the whole screen)"
                    : agreed ? "refused: the window moved on meanwhile"
                             : "declined by the operator",
                    label_));
    answer(granted);
  });
  box->open();
}

void WebWindow::publish_channel() {
  // The channel also lists QObject's deleteLater; Qt refuses it for registered
  // objects, and channel_ is a guarded pointer should that ever change.
  channel_ = new PageChannel(shell_, *this);
  web_channel_->registerObject(QStringLiteral("quorix"), channel_);
}

QWebEnginePage* WebWindow::page() const { return view_->page(); }

bool WebWindow::on_app_origin() const { return is_app_origin(page()->url().toString().toStdString()); }

namespace {

xcb_connection_t* x11_connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

}  // namespace

// Click-through is an empty X input shape, and the shape is ours alone: it must
// be set again once a window manager has framed the window (below), and
// interactive mode wants the default shape, the whole window at any later size.
// Qt's transparent-for-input flag gives neither (it sets the window's size of
// the moment, and changes the window's X event mask besides).
void WebWindow::set_ignore_mouse(bool ignore) {
  ignore_mouse_ = ignore;
  winId();
  if (ignore) {
    take_no_input();
  } else {
    take_all_input();
  }
}

// An unmanaged window has no frame and is where Qt put it. A managed one is
// framed by a reparenting window manager when it is mapped, anew at every
// show, and the manager:
// - gives the frame the client's input shape only when told of a change: a
//   shape set before the frame existed leaves the frame taking every click
//   over the game. So a click-through window sets its empty shape again once
//   the manager has it: at the map, and at a reparent (a manager restarting),
//   both of which come after the manager asked to hear of shapes;
// - may tell the client nothing when it puts the frame just where the client
//   asked, while Qt read the position off the server in the middle of the
//   framing (and keeps 0,0). So at the map the window tells Qt where the
//   server has it, the way a manager's synthetic configure would.
bool WebWindow::nativeEvent(const QByteArray& type, void* message, qintptr* result) {
  if (type == "xcb_generic_event_t") {
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t kind = ev->response_type & ~0x80;
    const auto self = static_cast<xcb_window_t>(winId());
    const bool mapped = kind == XCB_MAP_NOTIFY && reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window == self;
    const bool reparented =
        kind == XCB_REPARENT_NOTIFY && reinterpret_cast<const xcb_reparent_notify_event_t*>(ev)->window == self;
    if (ignore_mouse_ && (mapped || reparented)) take_no_input();
    if (kind == XCB_MAP_NOTIFY || kind == XCB_UNMAP_NOTIFY) {
      // Both events start with the same fields.
      if (reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window == self) mapped_ = mapped;
    }
    if (mapped && !unmanaged_) tell_position();
    // Qt now learns the window's size under the new scale; the fit follows.
    if (kind == XCB_CONFIGURE_NOTIFY && (ev->response_type & 0x80) && fit_after_configure_ &&
        reinterpret_cast<const xcb_configure_notify_event_t*>(ev)->window == self) {
      fit_after_configure_ = false;
      QTimer::singleShot(0, this, [this] { keep_size(); });
    }
    // Our own configure, read back: Qt now learns the frame and the place, and
    // the fit runs after it has. Not at a manager's configure before the map
    // (openbox sends one as it frames the window): a fit then would be the
    // map's own, and the manager's placing would never end.
    if (kind == XCB_CONFIGURE_NOTIFY && (ev->response_type & 0x80) && fit_after_map_ && mapped_ &&
        reinterpret_cast<const xcb_configure_notify_event_t*>(ev)->window == self) {
      fit_after_map_ = false;
      // Where the window manager first put the main window is its own place.
      if (managed_ && !placed_) {
        placed_ = true;
        read_link(true);
        managed_->move(managed_->reported().x, managed_->reported().y);
      }
      QTimer::singleShot(0, this, [this] { keep_size(); });
    }
  }
  return QWidget::nativeEvent(type, message, result);
}

void WebWindow::open_link() {
  if (unmanaged_ || link_) return;
  link_ = ManagerLink::open(static_cast<std::uint32_t>(winId()));
  if (!link_) {
    log(
        fmt::format("[shell] could not open an X connection for the {} window's fits; it is shown as the window "
                    "manager places it",
                    label_));
    return;
  }
  qt_seen_ = windowHandle()->size();
  link_events_ = new QSocketNotifier(link_->fd(), QSocketNotifier::Read, this);
  connect(link_events_, &QSocketNotifier::activated, this, [this] { read_link(false); });
}

// Nested in a report's handling (a fit it starts), the reports after it are
// left to the loop that is reading them, in order.
void WebWindow::read_link(bool catch_up) {
  if (!link_ || reading_link_ || !link_events_->isEnabled()) return;
  reading_link_ = true;
  const bool open = link_->read([this](const ManagerLink::Report& r) { reported(r.at, r.sequence); },
                                [this] {
                                  managed_->screens_changed();
                                  // The fit for them follows even where Qt's screens seem unchanged.
                                  shell_.screens_settling();
                                },
                                catch_up);
  reading_link_ = false;
  if (windowHandle()) qt_seen_ = windowHandle()->size();
  // A broken connection is readable for ever.
  if (!open) link_events_->setEnabled(false);
}

std::optional<ScreenRect> WebWindow::server_rect() const {
  xcb_connection_t* c = x11_connection();
  if (!c || !windowHandle() || !windowHandle()->handle()) return std::nullopt;
  const auto w = static_cast<xcb_window_t>(winId());
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  std::optional<ScreenRect> rect;
  if (at && geo) rect = ScreenRect{at->dst_x, at->dst_y, geo->width, geo->height};
  std::free(at);
  std::free(geo);
  return rect;
}

void WebWindow::tell_position() {
  xcb_connection_t* c = x11_connection();
  const auto rect = server_rect();
  if (!c || !rect) return;
  const auto w = static_cast<xcb_window_t>(winId());
  xcb_configure_notify_event_t ev{};
  ev.response_type = XCB_CONFIGURE_NOTIFY;
  ev.event = w;
  ev.window = w;
  ev.x = static_cast<std::int16_t>(rect->x);
  ev.y = static_cast<std::int16_t>(rect->y);
  ev.width = static_cast<std::uint16_t>(rect->width);
  ev.height = static_cast<std::uint16_t>(rect->height);
  xcb_send_event(c, 0, w, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

// Qt learns of the state from the manager's property a moment after the
// manager's configure may have come; the property itself is read here, once
// the manager has the window.
bool WebWindow::in_managed_state() const {
  xcb_connection_t* c = x11_connection();
  if (!c || !mapped_) return windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
  auto intern = [c](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
  };
  static const xcb_atom_t state = intern("_NET_WM_STATE");
  static const xcb_atom_t states[] = {intern("_NET_WM_STATE_MAXIMIZED_VERT"), intern("_NET_WM_STATE_MAXIMIZED_HORZ"),
                                      intern("_NET_WM_STATE_FULLSCREEN")};
  if (state == XCB_NONE) return false;
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, static_cast<xcb_window_t>(winId()), state, XCB_ATOM_ATOM, 0, 32), nullptr);
  bool on = false;
  if (reply && reply->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    const int n = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < n; ++i) {
      if (atoms[i] != XCB_NONE && std::find(std::begin(states), std::end(states), atoms[i]) != std::end(states))
        on = true;
    }
  }
  std::free(reply);
  return on;
}

QMargins WebWindow::frame_px() const {
  xcb_connection_t* c = x11_connection();
  std::optional<QMargins> frame;
  if (c && windowHandle() && windowHandle()->handle()) {
    const char name[] = "_NET_FRAME_EXTENTS";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (atom && atom->atom != XCB_NONE) {
      const auto w = static_cast<xcb_window_t>(winId());
      auto* extents =
          xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom->atom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
      if (extents && extents->format == 32 && xcb_get_property_value_length(extents) == 16) {
        // Left, right, top, bottom.
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(extents));
        frame =
            QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]), static_cast<int>(v[3]));
      }
      std::free(extents);
    }
    std::free(atom);
  }
  if (frame) return *frame;
  // No manager says: Qt's own reading of the frame, in logical pixels.
  const QMargins m = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  const qreal scale = devicePixelRatioF();
  auto px = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
  return {px(m.left()), px(m.top()), px(m.right()), px(m.bottom())};
}

void WebWindow::take_no_input() {
  xcb_connection_t* c = x11_connection();
  if (!c) return;
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                       static_cast<xcb_window_t>(winId()), 0, 0, 0, nullptr);
  xcb_flush(c);
}

void WebWindow::take_all_input() {
  xcb_connection_t* c = x11_connection();
  if (!c) return;
  xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, static_cast<xcb_window_t>(winId()), 0, 0, XCB_NONE);
  xcb_flush(c);
}

// A show from the program comes here before the window is mapped.
void WebWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  if (unmanaged_) {
    keep_on_a_screen();
  } else {
    // A scale that changed while it was hidden. Before the map the frame is
    // not known yet: the window is fitted alone now, and again with its frame
    // once the window manager has put one around it; what the manager reports
    // until then is where it maps the window, not the operator's.
    open_link();
    keep_size();
    fit_after_map_ = true;
  }
}

void WebWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A fit asked of a window going away has no answer to wait for.
  if (managed_ && managed_->asking()) {
    managed_->time_out();
    exchange_over();
  }
  if (restored_) restored_->stop();
  if (on_hidden_ && !event->spontaneous()) on_hidden_();
}

// The window follows the pointer from where the button went down, so a drag
// that the page asked for a moment after the press loses none of the way the
// pointer went meanwhile. The button is held, so the server sends the window
// every motion until the release, wherever the pointer is.
bool WebWindow::follow_pointer(Qt::Edges edges) {
  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) return false;
  const QPoint now = QCursor::pos();
  follow_ = PointerFollow{edges, pressed_at_.value_or(now), geometry()};
  follow_to(now);
  return true;
}

void WebWindow::follow_to(const QPoint& global) {
  const PointerFollow& f = *follow_;
  const QPoint d = global - f.from;
  QRect r = f.start;
  if (!f.edges) {
    r.moveTopLeft(f.start.topLeft() + d);
  } else {
    // An edge moves no further than leaves the window its smallest size.
    const int min_w = std::max(1, minimumWidth()), min_h = std::max(1, minimumHeight());
    if (f.edges & Qt::LeftEdge) r.setLeft(std::min(f.start.left() + d.x(), f.start.right() + 1 - min_w));
    if (f.edges & Qt::RightEdge) r.setRight(std::max(f.start.right() + d.x(), f.start.left() + min_w - 1));
    if (f.edges & Qt::TopEdge) r.setTop(std::min(f.start.top() + d.y(), f.start.bottom() + 1 - min_h));
    if (f.edges & Qt::BottomEdge) r.setBottom(std::max(f.start.bottom() + d.y(), f.start.top() + min_h - 1));
  }
  if (r == geometry()) return;
  if (f.edges) {
    resize_for_operator(r);
  } else {
    move_for_operator(r.topLeft());
  }
}

// The window's own mouse events, before its widgets see them.
bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != windowHandle()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) pressed_at_ = e->globalPosition().toPoint();
      break;
    }
    case QEvent::MouseMove:
      if (follow_) {
        follow_to(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return true;  // the page has nothing to do with a move that carries its window
      }
      break;
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton) break;
      if (follow_) follow_to(e->globalPosition().toPoint());
      follow_.reset();
      pressed_at_.reset();
      break;  // the page still sees the release that ends its own press
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_close_requested_ && !on_close_requested_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace quorix
