// The Qt implementation of Shell. Private to src/shell. Its members are
// written out by concern: shell.cpp (start-up, the GUI thread, shutdown),
// window_calls.cpp (windows by label), page_transport.cpp (the page interface,
// checked calls, script and events).
#pragma once

#include <QString>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "shell/refusal_log.h"
#include "shell/shell.h"
#include "shell/stack_keeper.h"
#include "shell/tray.h"
#include "shell/web_window.h"
#include "shell/window_registry.h"

class QApplication;
class QSocketNotifier;
class QTimer;
class QWebEngineProfile;

namespace quorix {

class ShellImpl final : public Shell {
 public:
  ShellImpl(const AppContext& context, CommandTable commands);
  ~ShellImpl() override;

  Status init(const char* argv0);

  // AppHandle
  std::string package_version() const override { return context_.identity.version; }
  void eval(std::string_view label, std::string script) override;
  void emit_to(std::string_view label, std::string event, nlohmann::json payload) override;
  void emit_all(std::string event, nlohmann::json payload) override;
  bool window_exists(std::string_view label) override;
  Status show_window(std::string_view label, bool focus) override;
  Status hide_window(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status set_ignore_mouse(std::string_view label, bool ignore) override;
  std::optional<WindowRect> window_rect(std::string_view label) override;
  Status destroy_window(std::string_view label) override;
  void spawn_task(std::function<void()> work) override;
  Status open_url(const std::string& url) override;
  void exit(int code) override;

  // Shell
  Status build_window(const WindowSpec& spec) override;
  std::string window_url(std::string_view label) override;
  std::optional<WindowPlacement> window_placement(std::string_view label) override;
  void watch_window(std::string_view label, WindowEvents events) override;
  Status create_tray(const TraySpec& spec) override;
  void quit_on_signals(std::function<void()> on_quit) override;
  void answer_other_starts(int listen_fd, std::vector<int> waiting, std::string label,
                           std::function<void()> on_show) override;
  int run(std::function<Status()> setup, std::function<void()> on_exit) override;

  // Used by the windows.
  QString page_interface_for(const std::string& label) const;
  // An unmanaged window to keep above the managed windows whenever it is
  // shown, by its X window; and no longer.
  void keep_above(std::uint32_t window, bool keep);
  // A window's ratio changed: fit the windows once the changes have settled.
  void screens_settling();
  // A call from the page in `window`, from its document named `document`.
  void handle_call(WebWindow& window, const std::string& document, int id, const std::string& op,
                   const std::string& args);
  // An event the page in `sender` sends, to the window `target` or to every
  // window when it is empty: delivered stamped with the sender's label only
  // when the event table lets that page send it (event_route.h).
  Status emit_from(WebWindow& sender, std::string_view target, const std::string& event, nlohmann::json payload);
  // A listen (or its end) of the page in `window` to `event`, counted for the
  // document talked to only when the program knows the name (event_route.h).
  Status listen_from(WebWindow& window, const std::string& event, bool listen);

 private:
  // Reads the page interface script, the web channel's own script spliced in.
  Status load_page_interface();
  // Queues work for the GUI thread; dropped once the shell is shutting down.
  void post(std::function<void()> work);
  // Runs work on the GUI thread and waits for it, at most kGuiWait (directly
  // when already there). Nothing when the GUI thread did not answer in time or
  // the shell is stopping; the work must then own everything it touches.
  template <class R>
  std::optional<R> on_gui(std::function<R()> work);
  // On the GUI thread, through on_gui: fails with a text when there is no
  // window of `label` or the GUI thread did not answer in time.
  Status change_window(std::string_view label, std::function<void(WebWindow&)> change);
  // Likewise; nothing then.
  template <class R>
  std::optional<R> read_window(std::string_view label, std::function<R(WebWindow&)> read);
  // Starts keeping the unmanaged windows on top (X only).
  void start_stack_keeper();
  void run_stack_keeper(bool check_anyway);
  // Fits the unmanaged windows onto the screens again whenever they change.
  void watch_screens();
  // Queues one event for `target` (every window when empty), stamped `from`
  // (empty: the program itself).
  void queue_event(std::string target, std::string event, const nlohmann::json& payload, std::string from);
  void deliver(WebWindow& window, const std::string& event, const QString& name, const QString& payload,
               const QString& from);
  void teardown();
  // Runs what the engine posted to the GUI thread while tearing something down.
  void settle_engine();

  const AppContext& context_;
  CommandTable commands_;
  std::unique_ptr<QApplication> app_;
  QWebEngineProfile* profile_ = nullptr;
  QString kit_template_;
  WindowRegistry windows_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<StackKeeper> stack_keeper_;
  QSocketNotifier* stack_events_ = nullptr;
  QTimer* stack_retry_ = nullptr;
  QTimer* screens_changed_ = nullptr;
  std::thread::id gui_thread_;
  // The compositing choice, logged with the first window so the start line stays first.
  std::string scene_note_;
  // The refusals a page can cause at will, logged so that it cannot flood the log.
  RefusalLog refusals_;
  std::shared_mutex alive_lock_;
  bool alive_ = false;
};

// Long enough for a GUI thread busy loading a page; short enough that a hotkey
// thread or the updater's hand-off never hangs on a wedged one.
inline constexpr auto kGuiWait = std::chrono::seconds(2);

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

}  // namespace quorix
