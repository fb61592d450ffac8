// The shell's life: start-up in the order Qt WebEngine needs, the GUI thread
// and the calls that wait for it, the event loop, and shutdown. The parts it
// starts are each in their own file: the display probe (display_check), the
// scheme (app_scheme), the profile (web_storage), the tray, the quit signals,
// the requests of later starts (other_starts).
#include <fmt/format.h>
#include <sys/wait.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.h"
#include "base/user_env.h"
#include "shell/app_scheme.h"
#include "shell/display_check.h"
#include "shell/engine_memory.h"
#include "shell/engine_switches.h"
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
    : context_(context),
      commands_(std::move(commands)),
      // Armed only while a count of refusals waits to be said.
      refusals_(RefusalLog::Clock::now, [this](RefusalLog::Clock::duration after) {
        if (!app_) return;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(after);
        QTimer::singleShot(ms, app_.get(), [this] { refusals_.flush(); });
      }) {}

ShellImpl::~ShellImpl() { teardown(); }

Status ShellImpl::init(const char* argv0) {
  if (auto s = check_display(); !s) return s;
  register_app_scheme();

  // The application's arguments outlive it; they carry no switch (engine_switches.h).
  static std::vector<std::string> args;
  static std::vector<char*> argv;
  static int argc = 0;
  // Before the engine starts any process of its own.
  EngineStart start = engine_start(argv0 ? argv0 : "quorix");
  for (const std::string& note : start.notes) log(note);
  args = std::move(start.argv);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  argc = static_cast<int>(args.size());
  tune_engine_malloc();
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
  start_stack_keeper();
  watch_screens();

  profile_ = make_web_profile(app_.get());
  serve_assets(*profile_, context_.assets, app_.get());
  {
    std::unique_lock lock(alive_lock_);
    alive_ = true;
  }
  return Status::success();
}

// Reads the keeper's connection only when the server wrote to it: nothing
// runs while nothing on the screen moves.
void ShellImpl::start_stack_keeper() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  stack_keeper_ = StackKeeper::open();
  if (!stack_keeper_) {
    log("[shell] could not open a second X connection to keep the side windows on top; they stay where the "
        "stacking leaves them");
    return;
  }
  stack_events_ = new QSocketNotifier(stack_keeper_->fd(), QSocketNotifier::Read, app_.get());
  QObject::connect(stack_events_, &QSocketNotifier::activated, app_.get(), [this] { run_stack_keeper(false); });
  stack_retry_ = new QTimer(app_.get());
  stack_retry_->setSingleShot(true);
  QObject::connect(stack_retry_, &QTimer::timeout, app_.get(), [this] { run_stack_keeper(true); });
}

void ShellImpl::run_stack_keeper(bool check_anyway) {
  if (!stack_keeper_) return;
  const auto now = StackKeeper::Clock::now();
  if (auto again = stack_keeper_->on_events(now, check_anyway)) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*again - now).count();
    stack_retry_->start(static_cast<int>(std::clamp<long long>(wait, 1, 1000)));
  }
}

void ShellImpl::keep_above(std::uint32_t window, bool keep) {
  if (!stack_keeper_) return;
  if (keep) {
    stack_keeper_->keep(window);
  } else {
    stack_keeper_->drop(window);
  }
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
  // The desktop's opener, started with the user's environment: the browser it
  // starts, when none runs yet, must not live with the engine's settings.
  auto opener = start_program({"xdg-open", target.toString(QUrl::FullyEncoded).toStdString()});
  // The caller names the address again to open by hand.
  if (!opener) return fail(fmt::format("{}; it comes with xdg-utils", opener.error()));
  // It may wait for the browser it started, for the rest of the evening.
  spawn_named("quorix-opener", [pid = *opener] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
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

void ShellImpl::answer_other_starts(int listen_fd, std::vector<int> waiting, std::string label,
                                    std::function<void()> on_show) {
  quorix::answer_other_starts(app_.get(), listen_fd, std::move(waiting),
                              [this, label = std::move(label), on_show = std::move(on_show)] {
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

void ShellImpl::settle_engine() {
  // Only the engine's own work runs here: what the program queued for itself
  // is dropped, as at the application's end, and nothing of ours listens.
  QCoreApplication::removePostedEvents(app_.get(), QEvent::MetaCall);
  for (QSocketNotifier* notifier : app_->findChildren<QSocketNotifier*>()) notifier->setEnabled(false);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void ShellImpl::teardown() {
  {
    std::unique_lock lock(alive_lock_);
    if (!alive_ && !app_) return;
    alive_ = false;
  }
  // Pages first, then the tray, then their profile, then the application.
  windows_.delete_all();
  // The screens go with the application, and nothing is left to fit.
  delete screens_changed_;
  screens_changed_ = nullptr;
  if (stack_keeper_) {
    const StackKeeper::Counts n = stack_keeper_->counts();
    log(fmt::format("[shell] side windows kept on top: {} raises after {} stacking events ({} checks)", n.raises,
                    n.events, n.checks));
    delete stack_events_;
    delete stack_retry_;
    stack_events_ = nullptr;
    stack_retry_ = nullptr;
    stack_keeper_.reset();
  }
  tray_.reset();
  // The engine lets go of a deleted page's renderer host in tasks it posts to
  // this thread, which run only while Qt dispatches: run them now, while the
  // profile those hosts point into is still there.
  settle_engine();
  delete profile_;
  profile_ = nullptr;
  app_.reset();
}

}  // namespace quorix
