// Process entry: panic hook, managed state, the application context, the
// shell, then the event loop until quit.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/log.h"
#include "base/single_copy.h"
#include "context/context.h"
#include "main/side_windows.h"
#include "main/startup.h"
#include "main/windows.h"
#include "shell/shell.h"
#include "update/update.h"

namespace {

// How long a later start waits for the running copy to show its window.
constexpr std::chrono::seconds kAnswerWait{5};

// One copy per configuration folder, settled before anything is read or
// written there and before any thread starts. Answers the exit code when this
// start must end here; otherwise the claim, whose socket the shell watches.
std::optional<int> claim_folder(quorix::CopyClaim& claim) {
  auto dir = quorix::app_data_dir();
  if (!dir) return std::nullopt;  // the setup step says so and ends the start
  claim = quorix::claim_config_folder(*dir, kAnswerWait);
  const std::string holder = claim.holder_pid ? fmt::format(" (process {})", claim.holder_pid) : "";
  switch (claim.kind) {
    case quorix::CopyClaim::Kind::First:
      if (claim.listen_fd < 0)
        quorix::log(fmt::format("[boot] a later start cannot reach this copy ({}); it will say so and end", claim.why));
      return std::nullopt;
    case quorix::CopyClaim::Kind::Unlocked:
      quorix::log(
          fmt::format("[boot] running without the one-copy lock: {}; a second start with this configuration "
                      "would run beside this one",
                      claim.why));
      return std::nullopt;
    case quorix::CopyClaim::Kind::Shown:
      quorix::log(
          fmt::format("[boot] QUORIX is already running with the configuration in {}{}; its window was "
                      "brought to the front and this start ends",
                      dir->string(), holder));
      return 0;
    case quorix::CopyClaim::Kind::Silent: {
      const std::string text = fmt::format(
          "QUORIX is already running with the configuration in {}{}, but it did not show its window within {} "
          "seconds ({}). Wait a moment and start QUORIX again; if no QUORIX window comes up, end that QUORIX{} and "
          "start it again.",
          dir->string(), holder, kAnswerWait.count(), claim.why,
          claim.holder_pid ? fmt::format(" (kill {})", claim.holder_pid) : "");
      quorix::log("[boot] " + text);
      quorix::show_start_message("QUORIX is already running", text);
      return 1;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int /*argc*/, char** argv) {
  quorix::mark_main_thread();
  quorix::install_panic_hook();
  ::signal(SIGPIPE, SIG_IGN);
  // Taken out of the environment before any thread starts or inherits it.
  std::optional<quorix::update::InstallerFailure> installer_failure = quorix::update::take_installer_failure();
  static quorix::CopyClaim claim;
  if (auto code = claim_folder(claim)) return *code;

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
    built = quorix::build_context(quorix::program_windows());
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
  // A later start on this folder brings the main window back as the tray's "Open QUORIX" does.
  if (claim.listen_fd >= 0)
    (*shell)->answer_other_starts(claim.listen_fd, "main", [] { quorix::on_tray_menu(env, "show"); });
  // SIGTERM and SIGINT quit like the tray does.
  (*shell)->quit_on_signals([] { quorix::on_tray_menu(env, "quit"); });
  int code = (*shell)->run([&] { return quorix::setup(**shell, context, env); }, [] { quorix::on_exit(env); });
  env.app = nullptr;
  shell->reset();
  return code;
}
