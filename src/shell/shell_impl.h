// The Qt implementation of Shell. Private to src/shell.
#pragma once

#include <QPointer>
#include <QString>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>

#include "shell/shell.h"
#include "shell/web_window.h"

class QApplication;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QWebEngineProfile;
class QWebEngineUrlSchemeHandler;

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
  int run(std::function<Status()> setup, std::function<void()> on_exit) override;

  // Used by the windows.
  QString page_interface_for(const std::string& label) const;
  void handle_call(WebWindow& window, int id, const std::string& op, const std::string& args);

 private:
  // Queues work for the GUI thread; dropped once the shell is shutting down.
  void post(std::function<void()> work);
  // Runs work on the GUI thread and waits for it, at most kGuiWait (directly
  // when already there). Nothing when the GUI thread did not answer in time or
  // the shell is stopping; the work must then own everything it touches.
  template <class R>
  std::optional<R> on_gui(std::function<R()> work);
  WebWindow* find(std::string_view label) const;
  Result<nlohmann::json> window_operation(WebWindow& window, const std::string& op, const nlohmann::json& args);
  void deliver(WebWindow& window, const std::string& event, const QString& name, const QString& payload);
  void teardown();

  const AppContext& context_;
  CommandTable commands_;
  std::unique_ptr<QApplication> app_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineUrlSchemeHandler* scheme_handler_ = nullptr;
  QString kit_template_;
  std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
  std::map<std::string, std::function<void()>, std::less<>> on_destroyed_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  QSocketNotifier* signal_notifier_ = nullptr;
  std::function<void()> on_signal_quit_;
  std::thread::id gui_thread_;
  // The compositing choice, logged with the first window so the start line stays first.
  std::string scene_note_;
  std::shared_mutex alive_lock_;
  bool alive_ = false;
};

}  // namespace quorix
