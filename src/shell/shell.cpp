// The shell's life: start-up in the order Qt WebEngine needs, the GUI thread
// and the calls that wait for it, the event loop, and shutdown. The parts it
// starts are each in their own file: the display probe (display_check), the
// scheme (app_scheme), the profile (web_storage), the tray, the quit signals,
// the requests of later starts (other_starts).
#include <fmt/format.h>

#include <QApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>
#include <utility>

#include "base/log.h"
#include "shell/app_scheme.h"
#include "shell/display_check.h"
#include "shell/other_starts.h"
#include "shell/quit_signals.h"
#include "shell/scene_graph.h"
#include "shell/shell_impl.h"
#include "shell/web_storage.h"

namespace quorix {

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
  register_app_scheme();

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
  if (auto s = load_page_interface(); !s) return s;

  profile_ = make_web_profile(app_.get());
  serve_assets(*profile_, context_.assets, app_.get());
  {
    std::unique_lock lock(alive_lock_);
    alive_ = true;
  }
  return Status::success();
}

void ShellImpl::post(std::function<void()> work) {
  std::shared_lock lock(alive_lock_);
  if (!alive_) return;
  QMetaObject::invokeMethod(app_.get(), std::move(work), Qt::QueuedConnection);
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

Status ShellImpl::create_tray(const TraySpec& spec) {
  auto tray = Tray::create(spec);
  if (!tray) return fail(tray.error());
  tray_ = std::move(*tray);
  return Status::success();
}

void ShellImpl::quit_on_signals(std::function<void()> on_quit) { watch_quit_signals(app_.get(), std::move(on_quit)); }

void ShellImpl::answer_other_starts(int listen_fd, std::string label, std::function<void()> on_show) {
  quorix::answer_other_starts(app_.get(), listen_fd, [this, label = std::move(label), on_show = std::move(on_show)] {
    if (on_show) on_show();
    if (WebWindow* w = windows_.find(label); w && w->isVisible()) bring_to_front(*w);
  });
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
  // Pages first, then the tray, then their profile, then the application.
  windows_.delete_all();
  tray_.reset();
  delete profile_;
  profile_ = nullptr;
  app_.reset();
}

}  // namespace quorix
