// The install flow (start-up and on the operator's word), the advertising
// check, the update notice and the hourly thread.
#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "base/log.h"
#include "update/update.h"

namespace quorix::update {
namespace {

// The page reads the notice through this event and through update_status.
constexpr const char* kUpdateEvent = "quorix://update";

// For use inside a catch block: the exception is written to the log as a panic would be, and the
// caller carries on.
void log_exception(std::exception_ptr error) { log_panic(panic_description(error)); }

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// True for an empty string too. Whitespace is judged by code point, not by byte, so wide spaces
// from other scripts count as blank.
bool blank(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and the next line keeps its payload bits. U+3000 is
    // E3 80 80: E3 gives length 3 and the value 3, and two continuation bytes of six zero bits
    // each shift that to 0x3000.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k keeps a sequence cut off at the end of the string from being read past
    // it.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

// A requested version reaches here from the page, which has it from the server:
// its control characters are written escaped, so it stays on its own log line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed and would pass
    // the test for c < 0x20. As it is, UTF-8 text goes through unchanged, while an escape byte
    // 0x1B becomes the four characters \x1b.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(ch);
  }
  return out;
}

// Running past the size cap is kept apart from other errors because install_update words that
// failure itself.
enum class DownloadEnd { Package, TooLarge, Error };

// `package` is filled only for Package and `error` only for Error; TooLarge leaves both empty.
struct DownloadOutcome {
  DownloadEnd end;
  std::vector<unsigned char> package;
  std::string error;
};

DownloadOutcome download_update(Updater& updater, const Release& release, DownloadState& state,
                                const std::string& version) {
  // The callbacks share `state`: the first records each piece, and the last turns false once the
  // download is marked too large. `state` is held by reference, so it must outlive the download;
  // `version` is copied.
  auto result = updater.download(
      release,
      [&state](std::uint64_t length, std::optional<std::uint64_t> declared) { note_piece(state, length, declared); },
      [version] { log(fmt::format("[update] {} downloaded; installing", version)); },
      [&state] { return !state.too_large.load(std::memory_order_seq_cst); });
  // Tested before the result, so a download given up for its size is reported as TooLarge whatever
  // the updater returned.
  if (state.too_large.load(std::memory_order_seq_cst)) return {DownloadEnd::TooLarge, {}, {}};
  if (!result.ok()) return {DownloadEnd::Error, {}, result.error()};
  return {DownloadEnd::Package, std::move(result.value()), {}};
}

// The rules of a published release, in order; the refusal reason or nullopt.
std::optional<std::string> refusal(const Release& release, const Updater& updater, UpdateHost& host) {
  // The installer name check comes first, and its reason is the one given when both rules fail.
  if (auto reason = check_installer_name(release.signature, release.version, updater.public_key())) return reason;
  // The endpoints are read from the settings again on each call, so the download address is
  // compared with what is configured now.
  if (!matches_update_origin(release.download_url, read_update_endpoints(host.plugin_settings())))
    return fmt::format("its download is on {}, not the update server", download_origin_text(release.download_url));
  return std::nullopt;
}

}  // namespace

// Each store replaces the whole notice. The lock is needed because update tasks write the notice
// while the page's status request may read it.
void UpdateNotice::store(nlohmann::json value) {
  std::lock_guard<std::mutex> guard(lock_);
  value_ = std::move(value);
}

// Returns a copy made under the lock, so the caller can examine it without holding anything. Empty
// until the first store.
std::optional<nlohmann::json> UpdateNotice::get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

void publish_update_notice(UpdateHost& host, const std::string& state, const std::string& version,
                           const std::string& reason) {
  nlohmann::json value = {{"state", state}, {"version", version}};
  // The key is left out when there is no reason, as in {"state": "updating", "version": "2.1.0"}.
  if (!reason.empty()) value["reason"] = reason;
  // Stored before the event goes out, so a page that asks for the status on receiving the event
  // already finds the new value.
  if (UpdateNotice* notice = host.update_notice()) notice->store(value);
  try {
    host.emit_to_main(kUpdateEvent, value);
  } catch (...) {
    // An event that cannot be delivered changes nothing: the stored notice stands.
  }
}

// A host without a notice and a notice nothing was stored in both answer null, so the page has one
// case to handle.
nlohmann::json update_status(UpdateHost& host) {
  UpdateNotice* notice = host.update_notice();
  if (!notice) return nullptr;
  auto value = notice->get();
  return value ? *value : nlohmann::json(nullptr);
}

void before_installer_exit(UpdateHost& host) {
  log("[update] handing off to the installer; it relaunches QUORIX when done");
  // Positions are saved before the cleanup. A failure here is only logged: the hand-off goes on.
  if (!host.release_binds_and_save_positions())
    log("[update] window positions were not saved -- the shell state was not ready");
  host.cleanup_before_exit();
}

// The result codes are 0 installed, 1 nothing newer, 2 updater unavailable, 3 check failed, 4
// release refused, 5 not installed; update_install_now turns them into text. `requested` marks the
// operator's own call. It does not choose the release, which is the one check() finds.
InstallResult install_update(const std::shared_ptr<UpdateHost>& host, const std::optional<std::string>& requested) {
  InstallSeams seams;
  // Both hooks hold their own shared pointer to the host, so it stays alive for as long as the
  // updater may call them.
  seams.before_exit = [hook_host = host] { before_installer_exit(*hook_host); };
  seams.exit_process = [exit_host = host](int code) { exit_host->exit_process(code); };
  UpdaterOptions options = host->updater_options();
  auto built = Updater::build(host->plugin_settings(), host->app_version(), options, std::move(seams));
  if (!built.ok()) {
    log(fmt::format("[update] updater unavailable: {}", built.error()));
    return {2, built.error()};
  }
  Updater& updater = *built.value();
  // A copy that no installer may replace (a build folder's, or one this user
  // cannot write to) learns so before anything is fetched.
  if (auto why = updater.cannot_install()) {
    log(fmt::format("[update] updater unavailable: {}", *why));
    return {2, *why};
  }

  auto checked = updater.check();
  if (!checked.ok()) {
    log(fmt::format("[update] check failed: {}", checked.error()));
    return {3, checked.error()};
  }
  // An empty value is not an error: the server answered and has nothing newer.
  if (!checked.value()) return {1, {}};
  Release release = std::move(*checked.value());
  const std::string version = release.version;

  if (auto reason = refusal(release, updater, *host)) {
    log(fmt::format("[update] manifest says {} but {} -- refusing it; staying on this build", version, *reason));
    // For the operator's request the failed notice is left to update_install_now, which publishes
    // it for every result other than 0; publishing here too would send it twice.
    if (!requested) publish_update_notice(*host, "failed", version);
    return {4, *reason};
  }

  // Handing the same release to an installer that just failed would end this
  // run for nothing; the operator's own request still may.
  if (auto failed = host->installer_failure(); failed && !requested && failed->version == version) {
    log(one_line(fmt::format("[update] {} is not handed to its installer again until the next start: {}", version,
                             failed->reason)));
    return {5, failed->reason};
  }

  log(fmt::format("[update] {} available", version));
  // Published for both kinds of call, and before the download starts. From here on check_update
  // leaves the notice alone until an offer is stored again.
  publish_update_notice(*host, "updating", version);
  release.timeout = options.download_timeout;

  // The shared way out for a failed download or install: log, publish unless the operator asked,
  // and return code 5.
  auto fail = [&](const std::string& reason) -> InstallResult {
    log(fmt::format("[update] {} failed: {}", version, reason));
    if (!requested) publish_update_notice(*host, "failed", version);
    return {5, reason};
  };

  DownloadState state;
  DownloadOutcome outcome = download_update(updater, release, state, version);
  // The shift by 20 divides by 1,048,576 to turn the cap from bytes into megabytes.
  if (outcome.end == DownloadEnd::TooLarge)
    return fail(fmt::format("the download ran past {} MB and was abandoned", kDownloadCap >> 20));
  if (outcome.end == DownloadEnd::Error) return fail(outcome.error);

  // On success the hand-off ends the process here; only a test's fake exit returns.
  auto installed = updater.install(release, outcome.package);
  if (!installed.ok()) return fail(installed.error());
  return {0, {}};
}

void run_launch_update(const std::shared_ptr<UpdateHost>& host) {
  // The catch takes everything, since this is the body of a spawned task with no caller to hand an
  // exception to.
  try {
    // The installer that started this run could not install: the operator
    // learns that and why from the update notice, not only from the log.
    if (auto failed = host->installer_failure()) {
      log(one_line(fmt::format("[update] {} failed: {}", failed->version, failed->reason)));
      publish_update_notice(*host, "failed", failed->version, failed->reason);
    }
    // If the release on offer is the one that just failed, this returns 5 without publishing, so
    // the notice above keeps its reason. If 2.1.0 failed and 2.2.0 is now offered, the flow goes
    // on and "updating" replaces it.
    install_update(host, std::nullopt);
  } catch (...) {
    log_exception(std::current_exception());
  }
}

void spawn_launch_update(std::shared_ptr<UpdateHost> host) {
  // The task holds its own pointer to the host, which therefore lives until the task ends.
  host->spawn_task([host] { run_launch_update(host); });
}

void check_update(const std::shared_ptr<UpdateHost>& host) {
  try {
    // A check never hands over to an installer, so it gets no hook.
    auto built = Updater::build(host->plugin_settings(), host->app_version(), host->updater_options(), {});
    if (!built.ok()) {
      log(fmt::format("[update] periodic check unavailable: {}", built.error()));
      return;
    }
    Updater& updater = *built.value();
    auto checked = updater.check();
    if (!checked.ok()) {
      log(fmt::format("[update] periodic check failed: {}", checked.error()));
      return;
    }
    // Nothing newer ends the check in silence, with the notice unchanged.
    if (!checked.value()) return;
    const Release& release = *checked.value();
    // This and the origin test below are the rules of refusal() in the same order, so an offer the
    // install flow would turn down is not advertised. Keep the two places in step.
    if (auto reason = check_installer_name(release.signature, release.version, updater.public_key())) {
      log(fmt::format("[update] manifest says {} but {} -- not advertising it (periodic check)", release.version,
                      *reason));
      return;
    }
    if (!matches_update_origin(release.download_url, read_update_endpoints(host->plugin_settings()))) {
      log(fmt::format(
          "[update] manifest says {} but its download is on {}, not the update server -- not advertising it "
          "(periodic check)",
          release.version, download_origin_text(release.download_url)));
      return;
    }
    log(fmt::format("[update] {} available (periodic check)", release.version));
    // Once an install flow has said "updating" or "failed", a check must not
    // turn the page's notice back into an offer.
    bool advertise = true;
    if (UpdateNotice* notice = host->update_notice()) {
      auto stored = notice->get();
      if (stored) {
        // With nothing stored the offer goes out; otherwise only a stored "available" may be
        // replaced, for instance by a newer version. The type tests come first because
        // get<std::string>() throws on a value that is not a string.
        advertise = stored->is_object() && stored->contains("state") && (*stored)["state"].is_string() &&
                    (*stored)["state"].get<std::string>() == "available";
      }
    }
    if (advertise) publish_update_notice(*host, "available", release.version);
  } catch (...) {
    log_exception(std::current_exception());
  }
}

nlohmann::json update_check_now(std::shared_ptr<UpdateHost> host) {
  // Only starts the check: the page gets null at once and learns the outcome through the notice.
  host->spawn_task([host] { check_update(host); });
  return nullptr;
}

std::optional<std::string> update_install_now(const std::shared_ptr<UpdateHost>& host,
                                              const std::optional<std::string>& version) {
  std::optional<std::string> requested;
  // A blank version counts as none, so install_update then treats the call like one from start-up,
  // including its skip of a release whose installer just failed.
  if (version && !blank(*version)) requested = *version;
  log(one_line(fmt::format("[update] operator asked to restart and update{}", requested ? " to " + *requested : "")));
  const std::string running = host->app_version();
  InstallResult result;
  try {
    result = install_update(host, requested);
  } catch (...) {
    log_exception(std::current_exception());
    // An exception becomes code 5, so it reaches the operator by the same path as an ordinary
    // failure.
    result = {5, panic_description(std::current_exception())};
  }
  if (result.code == 0) return std::nullopt;
  std::string message;
  // Codes 4 and below have their own wording; the default covers 5, whether from a download, an
  // installer or an exception.
  switch (result.code) {
    case 1:
      message = requested
                    ? fmt::format("nothing newer than {} is published any more ({} was withdrawn)", running, *requested)
                    : fmt::format("nothing newer than {} is published", running);
      break;
    case 2:
      message = fmt::format("the updater is unavailable ({})", result.reason);
      break;
    case 3:
      message = fmt::format("the update server could not be asked ({})", result.reason);
      break;
    case 4:
      message = fmt::format("the published update was refused: {}", result.reason);
      break;
    default:
      message = fmt::format("the update did not install ({})", result.reason);
      break;
  }
  log(one_line(fmt::format("[update] restart-and-update asked for {}, but {}", requested.value_or("?"), message)));
  // The operator's request ends here with a single failed notice under the version asked for, even
  // when nothing newer was found.
  if (requested) publish_update_notice(*host, "failed", *requested);
  return message;
}

void run_update_loop(const std::shared_ptr<UpdateHost>& host, const std::function<void()>& sleep_one_period) {
  for (;;) {
    // The wait comes first, so the first check runs one period after the loop starts. An empty
    // function selects the fixed period; a given one sets the pace itself.
    if (sleep_one_period)
      sleep_one_period();
    else
      std::this_thread::sleep_for(kCheckPeriod);
    std::shared_ptr<UpdateHost> copy = host;
    // The check runs as a task of the host and not on this thread, so a slow server does not hold
    // up the next wait.
    copy->spawn_task([copy] { check_update(copy); });
  }
}

void start_update_loop(std::shared_ptr<UpdateHost> host) {
  try {
    // The loop has no end, so its copy of the pointer keeps the host alive as long as the thread
    // runs.
    spawn_named("", [host] { run_update_loop(host); });
  } catch (const std::system_error& e) {
    panic(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

}  // namespace quorix::update
