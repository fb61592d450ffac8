// Qt WebEngine windows: one QWebEngineView per top-level window, the
// navigation guard on its page, the page interface injected into its top frame
// and the web channel object that carries the page's calls.
#include "shell/web_window.h"

#include <fmt/format.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHideEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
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

#include "base/log.h"
#include "shell/screen_capture.h"
#include "shell/shell_impl.h"

namespace quorix {

PageChannel::PageChannel(ShellImpl& shell, WebWindow& window) : QObject(&window), shell_(shell), window_(window) {}

void PageChannel::call(int id, const QString& op, const QString& args) {
  shell_.handle_call(window_, id, op.toStdString(), args.toStdString());
}

bool PageChannel::listens(const std::string& event) const {
  auto it = listened_.find(event);
  return it != listened_.end() && it->second > 0;
}

void PageChannel::count_listener(const std::string& event, bool listen) {
  int& count = listened_[event];
  count += listen ? 1 : (count > 0 ? -1 : 0);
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
    : shell_(shell), label_(spec.label), skip_taskbar_(spec.skip_taskbar), keep_on_screen_(spec.keep_on_screen) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(spec.title));
  Qt::WindowFlags flags = Qt::Window;
  if (!spec.decorated) flags |= Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) flags |= Qt::Tool;
  setWindowFlags(flags);
  if (spec.transparent) setAttribute(Qt::WA_TranslucentBackground);
  resize(spec.width, spec.height);
  setMinimumSize(spec.min_width, spec.min_height);
  if (spec.x && spec.y) move(*spec.x, *spec.y);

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
  connect(page, &QWebEnginePage::featurePermissionRequested, this, &WebWindow::on_permission_request);
  view_->setPage(page);
  page->load(QUrl(QString::fromStdString(std::string(kAppOrigin) + "/" + spec.page)));
  if (spec.visible) show();
}

WebWindow::~WebWindow() = default;

namespace {

bool is_screen_capture(QWebEnginePage::Feature feature) {
  return feature == QWebEnginePage::DesktopVideoCapture || feature == QWebEnginePage::DesktopAudioVideoCapture;
}

// X11 is the only screen this engine's capturer reads here.
bool screen_available() {
  return !QGuiApplication::screens().isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

// Voice and screen share need capture; only our own pages get it, and the
// screen only after the operator agreed.
void WebWindow::on_permission_request(const QUrl& origin, QWebEnginePage::Feature feature) {
  QWebEnginePage* p = page();
  if (is_screen_capture(feature)) {
    ask_screen_capture(origin, feature);
    return;
  }
  bool media = feature == QWebEnginePage::MediaAudioCapture || feature == QWebEnginePage::MediaVideoCapture ||
               feature == QWebEnginePage::MediaAudioVideoCapture;
  bool ours = is_app_origin(origin.toString().toStdString());
  p->setFeaturePermission(
      origin, feature,
      media && ours ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
}

// This engine has no source picker: a yes shares the whole screen, so the
// question says so. A refusal reaches the page as a cancelled picker.
void WebWindow::ask_screen_capture(const QUrl& origin, QWebEnginePage::Feature feature) {
  auto request_now = [this, origin] {
    return ScreenCaptureRequest{origin.toString().toStdString(), page()->url().toString().toStdString(),
                                screen_available()};
  };
  auto answer = [this, origin, feature](bool granted) {
    page()->setFeaturePermission(
        origin, feature, granted ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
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

// A reparenting window manager frames the window when it is mapped, anew at
// every show, and:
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
    if (mapped) tell_position();
    // Our own configure, read back: Qt now learns the frame and the place, and
    // the fit runs after it has.
    if (kind == XCB_CONFIGURE_NOTIFY && (ev->response_type & 0x80) && fit_after_map_ &&
        reinterpret_cast<const xcb_configure_notify_event_t*>(ev)->window == self) {
      fit_after_map_ = false;
      QTimer::singleShot(0, this, [this] { fit_to_screen(); });
    }
  }
  return QWidget::nativeEvent(type, message, result);
}

void WebWindow::tell_position() {
  xcb_connection_t* c = x11_connection();
  if (!c) return;
  const auto w = static_cast<xcb_window_t>(winId());
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  if (at && geo) {
    xcb_configure_notify_event_t ev{};
    ev.response_type = XCB_CONFIGURE_NOTIFY;
    ev.event = w;
    ev.window = w;
    ev.x = at->dst_x;
    ev.y = at->dst_y;
    ev.width = geo->width;
    ev.height = geo->height;
    xcb_send_event(c, 0, w, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
  }
  std::free(at);
  std::free(geo);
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
  if (skip_taskbar_) mark_skip_taskbar();
  if (keep_on_screen_) {
    // Before the map the frame is not known yet: fit the window alone now, and
    // again with its frame once the window manager has put one around it.
    fit_to_screen();
    fit_after_map_ = true;
  }
}

// The available area is the screen less panels and docks. The first show
// centres the window there; later shows keep it where it was left, moved in
// as far as needed. A window larger than the area is shrunk, not below its
// smallest size. The frame is the window manager's as the window has it now
// (none before the first map), and the window is placed by its inside, which
// every manager takes as asked.
void WebWindow::fit_to_screen() {
  QWindow* handle = windowHandle();
  const QMargins frame = handle ? handle->frameMargins() : QMargins();
  const QRect inner = geometry();
  const QRect outer = inner.marginsAdded(frame);
  QScreen* screen = QGuiApplication::screenAt(outer.center());
  if (!screen) screen = this->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const int extra_w = frame.left() + frame.right();
  const int extra_h = frame.top() + frame.bottom();
  const int w = std::max(minimumWidth(), std::min(inner.width(), area.width() - extra_w));
  const int h = std::max(minimumHeight(), std::min(inner.height(), area.height() - extra_h));
  const QSize size(w + extra_w, h + extra_h);
  QPoint at = shown_before_ ? outer.topLeft()
                            : QPoint(area.x() + (area.width() - size.width()) / 2,
                                     area.y() + (area.height() - size.height()) / 2);
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.x() + area.width() - size.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.y() + area.height() - size.height())));
  shown_before_ = true;
  const QRect target(at + QPoint(frame.left(), frame.top()), QSize(w, h));
  if (target != inner) setGeometry(target);
}

void WebWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (on_hidden_ && !event->spontaneous()) on_hidden_();
}

// The tool flag makes a utility window, which some taskbars and pagers list all
// the same; the standard states keep it off every one. They go on the window
// before each show: a window manager drops them when the window is withdrawn,
// and Qt adds its own states to what it finds there before mapping.
void WebWindow::mark_skip_taskbar() {
  xcb_connection_t* c = x11_connection();
  if (!c) return;
  const xcb_window_t w = static_cast<xcb_window_t>(winId());
  static constexpr const char* kNames[] = {"_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
  xcb_intern_atom_cookie_t cookies[3];
  for (int i = 0; i < 3; ++i) cookies[i] = xcb_intern_atom(c, 0, std::strlen(kNames[i]), kNames[i]);
  xcb_atom_t atoms[3] = {};
  for (int i = 0; i < 3; ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
    if (reply) atoms[i] = reply->atom;
    std::free(reply);
  }
  if (!atoms[0] || !atoms[1] || !atoms[2]) return;
  std::vector<xcb_atom_t> states;
  xcb_get_property_reply_t* current =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, atoms[0], XCB_ATOM_ATOM, 0, 1024), nullptr);
  if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
    const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(current));
    states.assign(data, data + xcb_get_property_value_length(current) / sizeof(xcb_atom_t));
  }
  std::free(current);
  for (xcb_atom_t state : {atoms[1], atoms[2]}) {
    if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atoms[0], XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(states.size()),
                      states.data());
  xcb_flush(c);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_close_requested_ && !on_close_requested_()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace quorix
