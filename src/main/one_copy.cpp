// The one-copy rule at start-up: the claim on the configuration folder, what
// a start that cannot run says, and the first copy's early answers.
#include "main/one_copy.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "shell/shell.h"

namespace quorix {
namespace {

// How long a later start waits for an answer from a copy that does no work,
// and at most for one that is alive and still starting.
constexpr std::chrono::seconds kAnswerWait{5};
constexpr std::chrono::seconds kStartingWait{60};

// One copy per configuration folder, settled before anything is read or
// written there and before any thread starts. Answers the exit code when this
// start must end here; otherwise the claim, whose socket the shell watches.
std::optional<int> claim_folder(CopyClaim& claim) {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;  // the setup step says so and ends the start
  const std::string where = dir->string();
  claim = claim_config_folder(
      *dir, {kAnswerWait, kStartingWait, [&where](long pid) {
               log(fmt::format(
                   "[boot] QUORIX is starting with the configuration in {}{}; this start waits for its window "
                   "(up to {} seconds)",
                   where, pid ? fmt::format(" (process {})", pid) : "", kStartingWait.count()));
             }});
  const std::string holder = claim.holder_pid ? fmt::format(" (process {})", claim.holder_pid) : "";
  switch (claim.kind) {
    case CopyClaim::Kind::First:
      if (!claim.set_aside.empty())
        log(fmt::format("[boot] {}, so that later starts can reach this copy", claim.set_aside));
      if (claim.listen_fd < 0)
        log(fmt::format("[boot] a later start cannot reach this copy ({}); it will say so and end", claim.why));
      return std::nullopt;
    case CopyClaim::Kind::Unlocked:
      log(
          fmt::format("[boot] running without the one-copy lock: {}; a second start with this configuration "
                      "would run beside this one",
                      claim.why));
      return std::nullopt;
    case CopyClaim::Kind::Shown:
      log(
          fmt::format("[boot] QUORIX is already running with the configuration in {}{}; its window was "
                      "brought to the front and this start ends",
                      where, holder));
      return 0;
    case CopyClaim::Kind::Starting:
      log(fmt::format(
          "[boot] QUORIX{} is still starting after {} seconds; it shows its window once it has started, and this "
          "start ends",
          holder, kStartingWait.count()));
      return 0;
    case CopyClaim::Kind::Silent: {
      const std::string text = fmt::format(
          "QUORIX is already running with the configuration in {}{}, but it did not show its window within {} "
          "seconds ({}). Wait a moment and start QUORIX again; if no QUORIX window comes up, end that QUORIX{} and "
          "start it again.",
          where, holder, std::chrono::duration_cast<std::chrono::seconds>(claim.waited).count(), claim.why,
          claim.holder_pid ? fmt::format(" (kill {})", claim.holder_pid) : "");
      log("[boot] " + text);
      show_start_message("QUORIX is already running", text);
      return 1;
    }
  }
  return std::nullopt;
}

CopyClaim g_claim;
// Later starts are answered from the claim on, while this copy builds its
// context, shell and windows, which can take long on a busy machine.
std::optional<StartAnswers> g_early;

}  // namespace

std::optional<int> claim_one_copy() {
  if (auto code = claim_folder(g_claim)) return code;
  if (g_claim.listen_fd >= 0) g_early.emplace(g_claim.listen_fd);
  return std::nullopt;
}

StartAnswers::Handed hand_over_later_starts() {
  if (!g_early) return {};
  return g_early->hand_over();
}

}  // namespace quorix
