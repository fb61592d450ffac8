// The Qt side of the shell: application, profile, application scheme, windows
// by label, the checked page transport, events, script evaluation and tray.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWindow>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "shell/scene_graph.h"
#include "shell/shell_impl.h"

namespace quorix {
namespace {

using nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Qt aborts the process when it cannot reach a display; look first so start-up
// can fail with a line in the log instead.
Status check_display() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string platform = env("QT_QPA_PLATFORM");
  if (!platform.empty() && platform.rfind("xcb", 0) != 0) return Status::success();
  std::string display = env("DISPLAY");
  if (display.empty()) {
    if (platform.empty() && !env("WAYLAND_DISPLAY").empty()) return Status::success();
    return fail("no display to open windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error) return fail(fmt::format("cannot open the display {} (is an X server running there?)", display));
  return Status::success();
}

// Serves the built-in asset set, decompressed, on quorixapp://localhost/.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetSet& assets, QObject* parent) : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host().toLower() != QLatin1String(kAppHost.data(), kAppHost.size()) || url.port() != -1 ||
        job->requestMethod() != "GET") {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    const std::string path = url.path(QUrl::FullyDecoded).toStdString();
    const EmbeddedFile* file = assets_.find(path);
    if (!file) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto bytes = AssetSet::bytes(*file);
    if (!bytes) {
      log(fmt::format("[shell] {}", bytes.error()));
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    buffer->open(QIODevice::ReadOnly);
    std::string_view type = content_type_for(path);
    job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
  }

 private:
  const AssetSet& assets_;
};

int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

// The web view's own storage (local storage, IndexedDB, cookies) beside the
// configuration, owner-only like it.
std::optional<std::filesystem::path> storage_dir() {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  auto dir = *base / "webview";
  std::error_code ec;
  std::filesystem::create_directories(base->parent_path(), ec);
  ::mkdir(base->c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

Result<std::unique_ptr<Shell>> Shell::create(const AppContext& context, CommandTable commands, const char* argv0) {
  auto shell = std::make_unique<ShellImpl>(context, std::move(commands));
  if (auto s = shell->init(argv0); !s) return fail(s.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

ShellImpl::ShellImpl(const AppContext& context, CommandTable commands)
    : context_(context), commands_(std::move(commands)) {}

ShellImpl::~ShellImpl() { teardown(); }

Status ShellImpl::init(const char* argv0) {
  if (auto s = check_display(); !s) return s;

  QWebEngineUrlScheme scheme(QByteArray(kAppScheme.data(), static_cast<qsizetype>(kAppScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  // Qt WebEngine takes Chromium switches from the application's arguments.
  static std::vector<std::string> args;
  static std::vector<char*> argv;
  static int argc = 0;
  // Qt WebEngine 6 hands Chromium only what follows --webEngineArgs; without
  // the marker every switch is silently dropped.
  args = {argv0 ? argv0 : "quorix", "--webEngineArgs"};
  for (const char* s : kChromiumSwitches) args.emplace_back(s);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  argc = static_cast<int>(args.size());

  app_ = std::make_unique<QApplication>(argc, argv.data());
  gui_thread_ = std::this_thread::get_id();
  // Before the first window: Qt Quick draws every page frame, so its renderer
  // sets what a frame costs the program.
  scene_note_ = fmt::format("[shell] {}", choose_scene_graph());
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QString::fromStdString(context_.identity.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context_.identity.version));
  QPixmap icon;
  if (icon.loadFromData(reinterpret_cast<const uchar*>(context_.window_icon_png.data()),
                        static_cast<uint>(context_.window_icon_png.size()), "PNG")) {
    QApplication::setWindowIcon(QIcon(icon));
  }

  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile kit_js(QStringLiteral(":/quorix/page_interface.js"));
  if (!channel_js.open(QIODevice::ReadOnly) || !kit_js.open(QIODevice::ReadOnly)) {
    return fail("the page interface scripts are missing from the program");
  }
  kit_template_ = QString::fromUtf8(kit_js.readAll());
  kit_template_.replace(QStringLiteral("/*QWEBCHANNEL*/"), QString::fromUtf8(channel_js.readAll()));

  // One named profile for every window, so they share local storage and
  // IndexedDB; Qt's default profile would keep nothing on disk.
  if (auto dir = storage_dir()) {
    profile_ = new QWebEngineProfile(QStringLiteral("quorix"), app_.get());
    profile_->setPersistentStoragePath(QString::fromStdString(dir->string()));
    profile_->setCachePath(QString::fromStdString((*dir / "cache").string()));
  } else {
    // No home to store into; the setup step stops with its own reason.
    profile_ = new QWebEngineProfile(app_.get());
  }
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  scheme_handler_ = new AssetSchemeHandler(context_.assets, app_.get());
  profile_->installUrlSchemeHandler(QByteArray(kAppScheme.data(), static_cast<qsizetype>(kAppScheme.size())),
                                    scheme_handler_);
  {
    std::unique_lock lock(alive_lock_);
    alive_ = true;
  }
  return Status::success();
}

QString ShellImpl::page_interface_for(const std::string& label) const {
  QString text = kit_template_;
  text.replace(QStringLiteral("/*LABEL*/"), QString::fromStdString(dump(json(label))));
  return text;
}

void ShellImpl::post(std::function<void()> work) {
  std::shared_lock lock(alive_lock_);
  if (!alive_) return;
  QMetaObject::invokeMethod(app_.get(), std::move(work), Qt::QueuedConnection);
}

// Long enough for a GUI thread busy loading a page; short enough that a hotkey
// thread or the updater's hand-off never hangs on a wedged one.
constexpr auto kGuiWait = std::chrono::seconds(2);

template <class R>
std::optional<R> ShellImpl::on_gui(std::function<R()> work) {
  if (std::this_thread::get_id() == gui_thread_) return work();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, work = std::move(work)] { promise->set_value(work()); });
  // A job dropped at shutdown breaks its promise, which also ends the wait.
  if (future.wait_for(kGuiWait) != std::future_status::ready) {
    log("[shell] a window call waited 2 s for the GUI thread and gave up; it still runs when the GUI thread is free");
    return std::nullopt;
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
  }
  return std::nullopt;
}

WebWindow* ShellImpl::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

void ShellImpl::eval(std::string_view label, std::string script) {
  post([this, label = std::string(label), script = std::move(script)] {
    WebWindow* w = find(label);
    // Only our own pages are driven; a foreign document learns nothing.
    if (w && w->on_app_origin()) w->page()->runJavaScript(QString::fromStdString(script));
  });
}

void ShellImpl::deliver(WebWindow& window, const std::string& event, const QString& name, const QString& payload) {
  PageChannel* channel = window.channel();
  if (channel && window.on_app_origin() && channel->listens(event)) emit channel->event(name, payload);
}

void ShellImpl::emit_to(std::string_view label, std::string event, json payload) {
  post([this, label = std::string(label), event = std::move(event), payload = dump(payload)] {
    if (WebWindow* w = find(label)) deliver(*w, event, QString::fromStdString(event), QString::fromStdString(payload));
  });
}

void ShellImpl::emit_all(std::string event, json payload) {
  post([this, event = std::move(event), payload = dump(payload)] {
    const QString name = QString::fromStdString(event), text = QString::fromStdString(payload);
    for (auto& [label, w] : windows_) {
      if (w) deliver(*w, event, name, text);
    }
  });
}

namespace {
Status no_window(std::string_view label) { return fail(fmt::format("there is no {} window", label)); }
Status stopped() { return fail("the window did not answer (the program is busy or stopping)"); }
}  // namespace

bool ShellImpl::window_exists(std::string_view label) {
  return on_gui<bool>([this, label = std::string(label)] { return find(label) != nullptr; }).value_or(false);
}

Status ShellImpl::show_window(std::string_view label, bool focus) {
  return on_gui<Status>([this, label = std::string(label), focus]() -> Status {
           WebWindow* w = find(label);
           if (!w) return no_window(label);
           if (!focus) w->setAttribute(Qt::WA_ShowWithoutActivating, true);
           w->show();
           w->setAttribute(Qt::WA_ShowWithoutActivating, false);
           if (focus) {
             w->raise();
             w->activateWindow();
           }
           return Status::success();
         })
      .value_or(stopped());
}

Status ShellImpl::hide_window(std::string_view label) {
  return on_gui<Status>([this, label = std::string(label)]() -> Status {
           WebWindow* w = find(label);
           if (!w) return no_window(label);
           w->hide();
           return Status::success();
         })
      .value_or(stopped());
}

std::optional<bool> ShellImpl::is_visible(std::string_view label) {
  return on_gui<std::optional<bool>>([this, label = std::string(label)]() -> std::optional<bool> {
           WebWindow* w = find(label);
           if (!w) return std::nullopt;
           return w->isVisible();
         })
      .value_or(std::nullopt);
}

Status ShellImpl::unminimize(std::string_view label) {
  return on_gui<Status>([this, label = std::string(label)]() -> Status {
           WebWindow* w = find(label);
           if (!w) return no_window(label);
           w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
           return Status::success();
         })
      .value_or(stopped());
}

Status ShellImpl::set_focus(std::string_view label) {
  return on_gui<Status>([this, label = std::string(label)]() -> Status {
           WebWindow* w = find(label);
           if (!w) return no_window(label);
           w->raise();
           w->activateWindow();
           return Status::success();
         })
      .value_or(stopped());
}

Status ShellImpl::set_ignore_mouse(std::string_view label, bool ignore) {
  return on_gui<Status>([this, label = std::string(label), ignore]() -> Status {
           WebWindow* w = find(label);
           if (!w) return no_window(label);
           w->set_ignore_mouse(ignore);
           return Status::success();
         })
      .value_or(stopped());
}

std::optional<WindowRect> ShellImpl::window_rect(std::string_view label) {
  return on_gui<std::optional<WindowRect>>([this, label = std::string(label)]() -> std::optional<WindowRect> {
           WebWindow* w = find(label);
           if (!w) return std::nullopt;
           QRect g = w->geometry();
           return WindowRect{double(g.x()), double(g.y()), double(g.width()), double(g.height()), w->isVisible()};
         })
      .value_or(std::nullopt);
}

std::optional<WindowPlacement> ShellImpl::window_placement(std::string_view label) {
  return on_gui<std::optional<WindowPlacement>>([this, label = std::string(label)]() -> std::optional<WindowPlacement> {
           WebWindow* w = find(label);
           if (!w) return std::nullopt;
           // Qt keeps geometry in logical pixels; the window system's own are
           // these times the window's device pixel ratio.
           const double scale = w->devicePixelRatioF();
           const QRect outer = w->frameGeometry();
           const QSize inner = w->size();
           auto px = [scale](int logical) { return static_cast<int>(std::lround(logical * scale)); };
           return WindowPlacement{scale, px(outer.x()), px(outer.y()), px(inner.width()), px(inner.height())};
         })
      .value_or(std::nullopt);
}

Status ShellImpl::destroy_window(std::string_view label) {
  return on_gui<Status>([this, label = std::string(label)]() -> Status {
           WebWindow* w = find(label);
           if (!w) return no_window(label);
           w->deleteLater();
           return Status::success();
         })
      .value_or(stopped());
}

void ShellImpl::spawn_task(std::function<void()> work) { spawn_named("quorix-task", std::move(work)); }

Status ShellImpl::open_url(const std::string& url) {
  QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = target.scheme().toLower();
  if (!target.isValid() || (scheme != "http" && scheme != "https")) {
    return fail(fmt::format(
        "Could not open your browser: only http and https addresses are opened. Open this URL manually:\n{}", url));
  }
  bool opened = on_gui<bool>([target] { return QDesktopServices::openUrl(target); }).value_or(false);
  if (!opened) return fail(fmt::format("Could not open your browser. Open this URL manually:\n{}", url));
  return Status::success();
}

void ShellImpl::exit(int code) {
  post([code] { QCoreApplication::exit(code); });
}

Status ShellImpl::build_window(const WindowSpec& spec) {
  if (find(spec.label)) return fail(fmt::format("a window labelled {} already exists", spec.label));
  if (!scene_note_.empty()) log(std::exchange(scene_note_, {}));
  auto* window = new WebWindow(*this, profile_, spec);
  windows_[spec.label] = window;
  // destroyed comes from ~QObject, when the window's own members are gone, so
  // its handler is kept here rather than in the window.
  QObject::connect(window, &QObject::destroyed, app_.get(), [this, label = spec.label] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    std::function<void()> gone;
    if (auto d = on_destroyed_.find(label); d != on_destroyed_.end()) {
      gone = std::move(d->second);
      on_destroyed_.erase(d);
    }
    if (gone) gone();
  });
  return Status::success();
}

std::string ShellImpl::window_url(std::string_view label) {
  WebWindow* w = find(label);
  if (!w) return "";
  // Requested and current URL differ until the first load commits.
  QUrl url = w->page()->url();
  if (url.isEmpty()) url = w->page()->requestedUrl();
  return url.toString().toStdString();
}

void ShellImpl::watch_window(std::string_view label, WindowEvents events) {
  WebWindow* w = find(label);
  if (!w) return;
  w->set_close_handler(std::move(events.on_close_requested));
  w->set_hide_handler(std::move(events.on_hidden));
  on_destroyed_[std::string(label)] = std::move(events.on_destroyed);
}

Status ShellImpl::create_tray(const TraySpec& spec) {
  tray_menu_ = new QMenu();
  for (const auto& item : spec.items) {
    QAction* action = tray_menu_->addAction(QString::fromStdString(item.text));
    auto on_menu = spec.on_menu;
    std::string id = item.id;
    QObject::connect(action, &QAction::triggered, app_.get(), [on_menu, id] {
      if (on_menu) on_menu(id);
    });
  }
  QPixmap pixmap;
  if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(spec.icon_png.data()),
                           static_cast<uint>(spec.icon_png.size()), "PNG")) {
    return fail("the tray image could not be read");
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return fail("no system tray is running on this desktop");
  tray_ = new QSystemTrayIcon(QIcon(pixmap), app_.get());
  tray_->setObjectName(QString::fromStdString(spec.id));
  tray_->setToolTip(QString::fromStdString(spec.tooltip));
  // The menu opens on the context click only; a left click does nothing.
  tray_->setContextMenu(tray_menu_);
  tray_->show();
  return Status::success();
}

void ShellImpl::quit_on_signals(std::function<void()> on_quit) {
  on_signal_quit_ = std::move(on_quit);
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log(fmt::format("[boot] could not watch for SIGTERM ({}); the program ends on it without releasing binds",
                    std::strerror(errno)));
    return;
  }
  signal_notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, app_.get());
  QObject::connect(signal_notifier_, &QSocketNotifier::activated, app_.get(), [this] {
    char buf[16];
    while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
    }
    if (on_signal_quit_) on_signal_quit_();
  });
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

int ShellImpl::run(std::function<Status()> setup, std::function<void()> on_exit) {
  bool setup_failed = false;
  QTimer::singleShot(0, app_.get(), [&] {
    Status s;
    try {
      s = setup();
    } catch (...) {
      s = fail(panic_description(std::current_exception()));
    }
    if (!s) {
      setup_failed = true;
      log_panic(panic_description(std::make_exception_ptr(Panic("Failed to setup app: " + s.error()))));
      QCoreApplication::exit(101);
    }
  });
  int code = QApplication::exec();
  if (!setup_failed && on_exit) on_exit();
  teardown();
  return code;
}

void ShellImpl::teardown() {
  {
    std::unique_lock lock(alive_lock_);
    if (!alive_ && !app_) return;
    alive_ = false;
  }
  // Deleting a window erases it from the map through its destroyed handler.
  auto windows = std::move(windows_);
  windows_.clear();
  on_destroyed_.clear();
  for (auto& [label, w] : windows) {
    if (w) {
      w->set_close_handler({});
      w->set_hide_handler({});
      delete w.data();
    }
  }
  delete tray_;
  tray_ = nullptr;
  delete tray_menu_;
  tray_menu_ = nullptr;
  // Pages first, then their profile, then the application.
  delete profile_;
  profile_ = nullptr;
  app_.reset();
}

// ---- the page transport ----

void ShellImpl::handle_call(WebWindow& window, int id, const std::string& op, const std::string& args_text) {
  QPointer<PageChannel> channel = window.channel();
  auto answer = [this, channel, id](Result<CommandAnswer> result) {
    QString text = QString::fromStdString(result ? result->text() : dump(json(result.error())));
    bool ok = result.ok();
    post([channel, id, ok, text] {
      if (channel) emit channel->reply(id, ok, text);
    });
  };
  const std::string& label = window.label();
  const QUrl url = window.page()->url();
  if (!is_app_origin(url.toString().toStdString())) {
    // The origin only: a full address can carry a session token in its fragment.
    log(fmt::format("[shell] refused {} from the {} window: the page there ({}) is not a QUORIX page", op, label,
                    url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                        .toString()
                        .toStdString()));
    answer(fail(fmt::format("{} refused: only QUORIX pages may call the program", op)));
    return;
  }
  if (!context_.allows(label, op)) {
    log(fmt::format("[shell] refused {} from the {} window: not granted to it", op, label));
    answer(fail(fmt::format("{} is not allowed in the {} window", op, label)));
    return;
  }
  json args = json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    answer(fail(fmt::format("{} refused: its arguments are not a JSON object", op)));
    return;
  }
  if (op == kInvokeOperation) {
    auto cmd = args.find("cmd");
    if (cmd == args.end() || !cmd->is_string()) {
      answer(fail("invoke needs a command name"));
      return;
    }
    json cmd_args = args.contains("args") ? args["args"] : json::object();
    std::string name = cmd->get<std::string>();
    try {
      commands_(label, name, cmd_args, answer);
    } catch (...) {
      log_panic(panic_description(std::current_exception()));
      answer(fail(fmt::format("command {} failed inside the program", name)));
    }
    return;
  }
  Result<json> done = window_operation(window, op, args);
  answer(done ? Result<CommandAnswer>(std::move(*done)) : Result<CommandAnswer>(fail(done.error())));
}

Result<json> ShellImpl::window_operation(WebWindow& w, const std::string& op, const json& args) {
  auto number = [&](const char* key) -> std::optional<int> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return static_cast<int>(it->get<double>());
  };
  auto event_name = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto payload = [&]() { return args.contains("payload") ? args["payload"] : json(); };

  if (op == "event.listen" || op == "event.unlisten") {
    auto name = event_name("event");
    if (!name) return fail(op + " needs an event name");
    if (!w.channel()) return fail("the window's channel is gone; reload the page");
    int& count = w.channel()->listened_[*name];
    count += op == "event.listen" ? 1 : (count > 0 ? -1 : 0);
    return json();
  }
  if (op == "event.emit") {
    auto name = event_name("event");
    if (!name) return fail("event.emit needs an event name");
    emit_all(*name, payload());
    return json();
  }
  if (op == "event.emitTo") {
    auto name = event_name("event");
    auto target = event_name("target");
    if (!name || !target) return fail("event.emitTo needs a window label and an event name");
    emit_to(*target, *name, payload());
    return json();
  }
  if (op == "app.version") return json(context_.identity.version);
  if (op == "app.name") return json(context_.identity.product_name);
  if (op == "app.identifier") return json(context_.identity.identifier);

  if (op == "window.show") {
    w.show();
    return json();
  }
  if (op == "window.hide") {
    w.hide();
    return json();
  }
  if (op == "window.close") {
    // Queued, so the answer still reaches the page before it may be gone.
    QMetaObject::invokeMethod(
        &w, [&w] { w.close(); }, Qt::QueuedConnection);
    return json();
  }
  if (op == "window.setFocus") {
    w.raise();
    w.activateWindow();
    return json();
  }
  if (op == "window.setPosition") {
    auto x = number("x"), y = number("y");
    if (!x || !y) return fail("window.setPosition needs x and y");
    w.move(*x, *y);
    return json();
  }
  if (op == "window.setSize") {
    auto width = number("width"), height = number("height");
    if (!width || !height) return fail("window.setSize needs width and height");
    w.resize(*width, *height);
    return json();
  }
  if (op == "window.startDragging") {
    if (!w.windowHandle() || !w.windowHandle()->startSystemMove()) return fail("the window cannot be dragged here");
    return json();
  }
  if (op == "window.startResizeDragging") {
    static const std::map<std::string, Qt::Edges> kEdges = {
        {"North", Qt::TopEdge},
        {"South", Qt::BottomEdge},
        {"East", Qt::RightEdge},
        {"West", Qt::LeftEdge},
        {"NorthEast", Qt::TopEdge | Qt::RightEdge},
        {"NorthWest", Qt::TopEdge | Qt::LeftEdge},
        {"SouthEast", Qt::BottomEdge | Qt::RightEdge},
        {"SouthWest", Qt::BottomEdge | Qt::LeftEdge},
    };
    auto dir = event_name("direction");
    auto edge = kEdges.find(dir.value_or("SouthEast"));
    if (edge == kEdges.end()) return fail("unknown resize direction");
    if (!w.windowHandle() || !w.windowHandle()->startSystemResize(edge->second)) {
      return fail("the window cannot be resized here");
    }
    return json();
  }
  if (op == "window.isVisible") return json(w.isVisible());
  if (op == "window.isMinimized") return json(w.isMinimized());
  if (op == "window.isMaximized") return json(w.isMaximized());
  if (op == "window.isFocused") return json(w.isActiveWindow());
  if (op == "window.title") return json(w.windowTitle().toStdString());
  if (op == "window.scaleFactor") return json(w.devicePixelRatioF());
  if (op == "window.toggleMaximize") {
    w.isMaximized() ? w.showNormal() : w.showMaximized();
    return json();
  }
  if (op == "window.innerPosition") {
    QPoint p = w.mapToGlobal(QPoint(0, 0));
    return json{{"x", p.x()}, {"y", p.y()}};
  }
  if (op == "window.outerPosition") return json{{"x", w.frameGeometry().x()}, {"y", w.frameGeometry().y()}};
  if (op == "window.innerSize") return json{{"width", w.width()}, {"height", w.height()}};
  if (op == "window.outerSize") {
    return json{{"width", w.frameGeometry().width()}, {"height", w.frameGeometry().height()}};
  }
  return fail(fmt::format("{} is not available in this shell", op));
}

}  // namespace quorix
