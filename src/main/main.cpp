// Process entry: panic hook, managed state, the application context, the
// shell, then the event loop until quit.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <optional>

#include "base/log.h"
#include "base/user_env.h"
#include "context/context.h"
#include "main/one_copy.h"
#include "main/side_windows.h"
#include "main/startup.h"
#include "main/windows.h"
#include "shell/shell.h"
#include "update/update.h"

int main(int /*argc*/, char** argv) {
  // Before anything sets a variable: what every program started gets.
  quorix::keep_user_environment();
  quorix::mark_main_thread();
  quorix::install_panic_hook();
  ::signal(SIGPIPE, SIG_IGN);
  // Taken out of the environment before any thread starts or inherits it.
  std::optional<quorix::update::InstallerFailure> installer_failure = quorix::update::take_installer_failure();
  if (auto code = quorix::claim_one_copy()) return *code;

  static quorix::OverlayMode overlay_mode;
  static quorix::update::UpdateNotice notice;
  static quorix::CommandEnv env;
  env.overlay_mode = &overlay_mode;
  env.notice = &notice;

  // The compiled-in pages stay in static storage and only point into it
  // (decompressed on the heap when served), so the context is built right
  // here on the main thread's stack.
  static std::optional<quorix::AppContext> built;
  try {
    built = quorix::program_context();
  } catch (...) {
    quorix::log_panic(quorix::panic_description(std::current_exception()));
    std::fprintf(stderr, "the generated application context failed during creation\n");
    return 101;
  }
  const quorix::AppContext& context = *built;
  // The self-update component, driven by the setup step and the commands.
  env.update_host = quorix::make_update_host(context, env, std::move(installer_failure));

  auto shell = quorix::Shell::create(
      context,
      [](const std::string& label, const std::string& name, const nlohmann::json& args, quorix::CommandReply reply) {
        quorix::dispatch_command(env, label, name, args, std::move(reply));
      },
      argv[0]);
  if (!shell) {
    quorix::log(fmt::format("[boot] QUORIX failed to start: {}", shell.error()));
    return 1;
  }
  env.app = shell->get();
  static std::unique_ptr<quorix::overlay::WindowService> side_windows = quorix::make_shell_windows(**shell);
  env.side_windows = side_windows.get();
  // SIGTERM and SIGINT quit like the tray does.
  (*shell)->quit_on_signals([] { quorix::on_tray_menu(env, "quit"); });
  int code = (*shell)->run(
      [&] {
        quorix::Status s = quorix::setup(**shell, context, env);
        // Once the main window exists, a later start on this folder brings it
        // back as the tray's "Open QUORIX" does; those that asked meanwhile
        // are answered now.
        if (s) {
          quorix::StartAnswers::Handed handed = quorix::hand_over_later_starts();
          (*shell)->answer_other_starts(handed.listen_fd, std::move(handed.waiting), "main",
                                        [] { quorix::on_tray_menu(env, "show"); });
        }
        return s;
      },
      [] { quorix::on_exit(env); });
  env.app = nullptr;
  shell->reset();
  return code;
}
