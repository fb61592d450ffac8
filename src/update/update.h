// Self-update: the release rules, the updater component (manifest, download,
// minisign check, hand-off to the installer), the update notice, the start-up
// install, the periodic check and the sweep of leftover updater folders.
// No Qt here: the shell reaches this folder through UpdateHost.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace quorix::update {

// ---------------------------------------------------------------------------
// Results

using quorix::Failure;
using quorix::Result;

// ---------------------------------------------------------------------------
// Fixed values

// Leftover folders and the installer file name begin with the product name.
inline constexpr std::string_view kPackageName = "QUORIX";
// The installer name always carries this architecture word, whatever the machine.
inline constexpr std::string_view kInstallerArch = "x64";
// Size cap of a package download, 64 MiB.
inline constexpr std::uint64_t kDownloadCap = 67'108'864;
// Time-out of the whole package download.
inline constexpr std::chrono::seconds kDownloadTimeout{600};
// Period of the hourly check thread.
inline constexpr std::chrono::seconds kCheckPeriod{3600};
// Leftover updater folders younger than this are kept.
inline constexpr std::chrono::seconds kSweepMinAge{600};

// ---------------------------------------------------------------------------
// Semantic versions

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build identifiers (ignored by the ordering)
};

// Strict SemVer 2.0.0; nullopt for anything else (a leading "v" included).
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare_semver(const SemVer& a, const SemVer& b);
std::string to_string(const SemVer& v);

// ---------------------------------------------------------------------------
// minisign

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The updater setting: base64 of a minisign public-key file (comment line, key line).
Result<PublicKey> parse_pubkey_setting(std::string_view setting);

// Base64 as release manifests carry it: white space skipped, padding optional,
// nothing after padding. nullopt when it is not base64.
std::optional<std::string> decode_base64_lenient(std::string_view text);

// Checks a package against a signature text (base64 of a minisign signature
// file): the key id, the signature over the file (plain or BLAKE2b-prehashed)
// and the global signature over signature and trusted comment.
Result<std::monostate> verify_package(const std::vector<unsigned char>& package, std::string_view signature_text,
                                      const PublicKey& key);

// ---------------------------------------------------------------------------
// Release acceptance rules

// "QUORIX_{version}_x64-setup.exe".
std::string expected_installer_name(std::string_view release_version);

// nullopt when the signature's trusted comment names the release's installer;
// otherwise the refusal reason. The comment is read only once the release key
// is shown to have signed it.
std::optional<std::string> check_installer_name(std::string_view signature_text, std::string_view release_version,
                                                const PublicKey& key);

// The update endpoints from the application context's plugin settings map
// (plugin name -> JSON); whatever cannot be used is left out.
std::vector<Url> read_update_endpoints(const nlohmann::json& plugin_settings);

bool matches_update_origin(std::string_view download_url, const std::vector<Url>& endpoints);
// The download's origin as the refusal texts write it.
std::string download_origin_text(std::string_view download_url);

// ---------------------------------------------------------------------------
// The updater component

// Options that are not part of the application context: the HTTP client's
// limits, and for tests alone a CA file to trust instead of the system store.
struct UpdaterOptions {
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(60)};
  std::uint64_t manifest_cap = 1 << 20;
  std::chrono::milliseconds download_timeout{kDownloadTimeout};
  // The installed program the installer is to replace; this process's own
  // executable when unset (tests name a stand-in).
  std::optional<std::filesystem::path> installed_program;
};

// The environment variable that names, to the installer, the installed program
// it replaces (its real path, <prefix>/bin/quorix).
inline constexpr std::string_view kInstalledProgramVar = "QUORIX_INSTALLED_PROGRAM";
// The process id of the program that hands over; the installer replaces
// nothing until that process has ended.
inline constexpr std::string_view kProgramPidVar = "QUORIX_PROGRAM_PID";
// Set by an installer that could not install, on the version still installed
// that it starts instead: the release version, and why.
inline constexpr const char* kInstallFailedVar = "QUORIX_INSTALL_FAILED";
inline constexpr const char* kInstallFailedReasonVar = "QUORIX_INSTALL_FAILED_REASON";

// nullopt when `program` is a copy that an install laid out (<prefix>/bin/quorix
// beside <prefix>/share/quorix/uninstall.sh), so an installer can replace it;
// otherwise why not.
std::optional<std::string> check_installed_copy(const std::filesystem::path& program);

// What the installer that started this run said it could not install.
struct InstallerFailure {
  std::string version;
  std::string reason;
};

// Reads the installer's report from the environment and takes it out, so that
// nothing this run starts inherits it. Call before any thread starts.
std::optional<InstallerFailure> take_installer_failure();

struct Release {
  std::string version;  // as the manifest writes it (a strict semantic version)
  std::string download_url;
  std::string signature;                             // base64 of a minisign signature file
  std::optional<std::chrono::milliseconds> timeout;  // the download's total time-out
};

// The per-piece callback gets (piece length, declared Content-Length or nullopt).
using ChunkCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;
using CompleteCallback = std::function<void()>;

struct DownloadState {
  std::uint64_t received = 0;
  std::atomic<bool> too_large{false};
};

// The per-piece size watch: adds the piece and raises the flag past the cap.
void note_piece(DownloadState& state, std::uint64_t length, std::optional<std::uint64_t> declared);

// How the installer is handed the process: the updater writes the package,
// then runs the hook, starts it and asks for the exit.
struct InstallSeams {
  std::function<void()> before_exit;      // may be empty (checks never install)
  std::function<void(int)> exit_process;  // ends the process; returns only in tests
};

class Updater {
 public:
  // Reads "updater" from the plugin settings map: endpoints, pubkey, windows.installMode.
  static Result<std::unique_ptr<Updater>> build(const nlohmann::json& plugin_settings, std::string_view running_version,
                                                UpdaterOptions options, InstallSeams seams);

  // A release newer than the running version, or nullopt.
  Result<std::optional<Release>> check();

  // Fetches the package. An answer outside 2xx ends it with
  // "`Download request failed with status: {code} {reason}`". The completion
  // callback runs once when the body has ended, before the signature check.
  // The transfer is resumed only while keep_going() is true; when it turns
  // false the transfer is dropped and the failure text is "abandoned".
  Result<std::vector<unsigned char>> download(const Release& release, const ChunkCallback& on_chunk,
                                              const CompleteCallback& on_complete,
                                              const std::function<bool()>& keep_going);

  // nullopt when an installer can replace the program this updater would hand
  // over (the running one, or the options' installed_program); otherwise why not.
  std::optional<std::string> cannot_install() const;

  // Checks that the running program is an installed copy, writes the package
  // into a private folder "QUORIX-{version}-updater-XXXXXX" under the temporary
  // folder, runs the before-exit hook, starts it with the install-mode argument
  // (the installed program named in kInstalledProgramVar, this process in
  // kProgramPidVar) and asks to exit with code 0. Returns only on a failure, or
  // when a test's exit_process returns.
  Result<std::monostate> install(const Release& release, const std::vector<unsigned char>& package);

  const PublicKey& public_key() const { return key_; }

 private:
  Updater() = default;
  Result<std::filesystem::path> program() const;
  std::vector<Url> endpoints_;
  PublicKey key_;
  SemVer running_;
  std::string install_arg_;
  UpdaterOptions options_;
  InstallSeams seams_;
};

// ---------------------------------------------------------------------------
// The shell, as this folder needs it

// Managed state: the latest update notice, {"state": ..., "version": ...}.
class UpdateNotice {
 public:
  void store(nlohmann::json value);
  std::optional<nlohmann::json> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<nlohmann::json> value_;
};

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // The application context's plugin settings map; "updater" holds endpoints,
  // pubkey and windows.installMode. The name and the map's shape are the
  // webview kit's, kept (like the kit's operation names in the window
  // capability set) so the settings read alike on every platform's build.
  virtual nlohmann::json plugin_settings() = 0;
  virtual UpdaterOptions updater_options() { return {}; }
  // The running version as text (a semantic version).
  virtual std::string app_version() = 0;
  // The registered UpdateNotice, or nullptr when none is registered.
  virtual UpdateNotice* update_notice() = 0;
  // Queues an event for the window "main"; never waits. Errors are the shell's.
  virtual void emit_to_main(const std::string& event, const nlohmann::json& payload) = 0;
  // Runs a task on the shell's task pool.
  virtual void spawn_task(std::function<void()> task) = 0;
  // Releases every held bind and saves the side windows' positions; false
  // (and nothing done) when the dispatcher or the configuration folder is not
  // registered yet.
  virtual bool release_binds_and_save_positions() = 0;
  // The shell's clean-up before the process ends without its exit handling.
  virtual void cleanup_before_exit() = 0;
  // Ends the process at once with the code, skipping the event loop's exit
  // handling. Only a test's fake returns.
  virtual void exit_process(int code) = 0;
  // What the installer that started this run could not install, if anything.
  virtual std::optional<InstallerFailure> installer_failure() { return std::nullopt; }
};

// ---------------------------------------------------------------------------
// Notice, flows and threads

// `reason`, when given, is added as the notice's "reason", after "version".
void publish_update_notice(UpdateHost& host, const std::string& state, const std::string& version,
                           const std::string& reason = {});
// The command's answer: the stored notice, or null.
nlohmann::json update_status(UpdateHost& host);

// Runs right before the installer starts: logs the hand-off, releases the
// binds and saves the window positions, and lets the shell clean up.
void before_installer_exit(UpdateHost& host);

struct InstallResult {
  int code = 0;  // 0 installed, 1 nothing newer, 2 no updater, 3 check failed, 4 refused, 5 failed
  std::string reason;
};

// The install flow. Blocks its worker thread; a successful install ends the process.
// Without a requested version it hands nothing over for the version whose
// installer failed before this run (the host's installer_failure).
InstallResult install_update(const std::shared_ptr<UpdateHost>& host, const std::optional<std::string>& requested);
// Starts the start-up install as a task; its result is dropped. It first
// reports an installer failure that this run was started with.
void spawn_launch_update(std::shared_ptr<UpdateHost> host);
void run_launch_update(const std::shared_ptr<UpdateHost>& host);

// One check that only advertises an accepted release as "available".
void check_update(const std::shared_ptr<UpdateHost>& host);
// Command body: starts a check and answers null at once.
nlohmann::json update_check_now(std::shared_ptr<UpdateHost> host);

// Command body: `version` is the command's optional argument (a string, or
// absent/null). nullopt answers null; otherwise the failure message.
std::optional<std::string> update_install_now(const std::shared_ptr<UpdateHost>& host,
                                              const std::optional<std::string>& version);

// Starts the unnamed hourly check thread. Throws quorix::Panic
// ("failed to spawn thread ...") when the thread cannot be created.
void start_update_loop(std::shared_ptr<UpdateHost> host);
// Sleeps a period, starts a check, for ever. sleep_one_period replaces the
// hour's sleep in tests.
[[noreturn]] void run_update_loop(const std::shared_ptr<UpdateHost>& host,
                                  const std::function<void()>& sleep_one_period = {});

// Starts "quorix-update-sweep"; a thread that cannot start is ignored.
void start_update_sweep(std::string package_name, std::string running_version);

// Removes this user's leftover updater folders of other versions, at least ten
// minutes old, from the temporary folder; logs the count when above zero.
void sweep_updater_folders(const std::string& package_name, const std::string& running_version);

struct SweepFs {
  std::filesystem::path temp_dir;
  std::chrono::system_clock::time_point now;
  // Removes one folder (never following links); false when it could not.
  std::function<bool(const std::filesystem::path&)> remove_folder;
};
// One pass over sweep.temp_dir; answers the number of folders removed.
std::size_t sweep_updater_folders(const std::string& package_name, const std::string& running_version,
                                  const SweepFs& fs);

// Whether an entry name is a leftover updater folder of the package; answers its version text.
std::optional<std::string> leftover_folder_version(std::string_view name, std::string_view package_name);

}  // namespace quorix::update
