// The configuration store: quorix.json's types and defaults, its two JSON
// forms, loading with quarantine, atomic saving, the live configuration and
// its writers, the server origin and the page preference rules. No Qt; file
// access goes through a seam for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace quorix {

// The types below are plain values. A value-initialised one is empty, not the
// defaults: what a missing member reads as, and default_config(), come from
// the field tables in config_json.cpp, one row per member.

struct BindDevice {
  std::string id;    // "hid:" or "dev:" followed by the device's identity
  std::string name;  // product name shown to the operator
  bool operator==(const BindDevice&) const = default;
};

struct Target {
  enum class Kind : uint8_t { Common, Active, Home, Net, Simtx };
  Kind kind = Kind::Common;
  std::string id;                 // Net
  std::string name;               // Simtx
  std::vector<std::string> nets;  // Simtx
  bool operator==(const Target&) const = default;
};

enum class Action : uint8_t { OverlayInteractive, OverlayVisible, RosterVisible, NetNext, NetPrev };

// Every action by its two spellings, in the enum's order.
struct ActionNames {
  Action action;
  std::string_view name;      // in quorix.json and the key test's hit reports
  std::string_view log_name;  // in log lines
};
inline constexpr ActionNames kActions[] = {
    {Action::OverlayInteractive, "overlay_interactive", "OverlayInteractive"},
    {Action::OverlayVisible, "overlay_visible", "OverlayVisible"},
    {Action::RosterVisible, "roster_visible", "RosterVisible"},
    {Action::NetNext, "net_next", "NetNext"},
    {Action::NetPrev, "net_prev", "NetPrev"},
};

struct Binding {
  std::string id;
  std::string accelerator;
  Target target;
  std::optional<BindDevice> device;
  bool operator==(const Binding&) const = default;
};

struct ActionBinding {
  std::string id;
  std::string accelerator;
  Action action = Action::OverlayInteractive;
  std::optional<BindDevice> device;
  bool operator==(const ActionBinding&) const = default;
};

// A side window's rectangle in logical pixels (outer corner, inner size).
struct WindowGeometry {
  std::optional<double> x;
  std::optional<double> y;
  double width{};
  double height{};
  bool visible{};
  bool operator==(const WindowGeometry&) const = default;
};

struct OverlaySettings {
  uint8_t opacity{};  // percent
  WindowGeometry geometry;
  bool operator==(const OverlaySettings&) const = default;
};

struct Config {
  std::string server_origin;
  std::optional<std::string> home_net;
  std::optional<std::string> discord_mute_key;
  std::vector<Binding> bindings;
  std::vector<ActionBinding> actions;
  OverlaySettings overlay;
  WindowGeometry roster;
  WindowGeometry cam;
  bool auto_enable_mic{};
  std::map<std::string, std::string> prefs;  // ordered by key bytes
  bool operator==(const Config&) const = default;
};

// The ranges the readers hold numbers to; a value outside is read as the
// nearest end, with a note naming the field.
inline constexpr uint8_t kOpacityMin = 20, kOpacityMax = 100;
// Far past any screen, either side of the origin; the shell places windows in
// whole pixels of an int.
inline constexpr double kWindowCoordinateLimit = 1e6;
inline constexpr double kWindowLengthMin = 1, kWindowLengthMax = 1e6;

// The configuration of a missing file: every member its row's default.
Config default_config();

// The names of kActions.
std::string_view action_name(Action action);
std::string_view action_log_name(Action action);
std::string_view target_kind_name(Target::Kind kind);

// How test failures show the values: their compact JSON.
void PrintTo(const Config& value, std::ostream* out);
void PrintTo(const WindowGeometry& value, std::ostream* out);
void PrintTo(const OverlaySettings& value, std::ostream* out);
void PrintTo(const Binding& value, std::ostream* out);
void PrintTo(const ActionBinding& value, std::ostream* out);
void PrintTo(const BindDevice& value, std::ostream* out);
void PrintTo(const Target& value, std::ostream* out);

// The file's pretty form and get_config's compact form.
std::string write_config_pretty(const Config& config);
std::string respond_config(const Config& config);

// The file's text, read member by member: a member that cannot be read as
// written (a wrong type, a number past its range, a repeated key, a bad bind)
// costs only itself, read as its default or nearest valid value (a bind or
// action hotkey as a whole is left out), with a note naming it. Fails only
// when the text is not JSON.
struct ConfigRead {
  Config config;
  // One per member not read as written: "overlay.opacity: ... at line L
  // column C; read as 20". They quote no text from the file.
  std::vector<std::string> notes;
};
Result<ConfigRead> read_config_text(std::string_view text);
// save_config's argument: the first member that cannot be read refuses it
// all, the page keeping what it sent; only a number past its range is read
// as the nearest valid one, logged.
Result<Config> read_config_value(const nlohmann::json& value);

// ---- files ----

// Every file operation of the store goes through this seam, so tests can make
// one fail (they run as root, where permissions cannot stage failures).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Reads the whole file; one longer than `limit` bytes is refused with
  // std::errc::file_too_large without being read in. Only a regular file is
  // read, and the open never blocks: anything else (a FIFO, a socket, a
  // device, a folder) is refused at once with not_regular_file_error.
  virtual std::error_code read_file(const std::filesystem::path& path, std::string& out, size_t limit);
  // Creates a new file in `dir` under a unique name that starts with `prefix`
  // (0600, exclusive, never through a link planted there), writes everything
  // and flushes it to disk. `created` names the file as soon as it exists, so
  // the caller can remove it whatever fails afterwards.
  virtual std::error_code write_new_file_synced(const std::filesystem::path& dir, std::string_view prefix,
                                                std::string_view data, std::filesystem::path& created);
  virtual std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Copies through a new temporary that is renamed over `to`, so a link at `to`
  // is replaced, never written through. `from` is opened as read_file opens.
  virtual std::error_code copy_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code create_dirs(const std::filesystem::path& dir);  // new folders 0700
  virtual void sync_dir(const std::filesystem::path& dir);
  virtual bool exists(const std::filesystem::path& path);
  virtual void remove(const std::filesystem::path& path);
  // The same by name in the folder open at `dir_fd`, never through a
  // link at the name: for the kept keys, whose folder is opened and checked
  // once and then used by its descriptor.
  virtual std::error_code read_file_at(int dir_fd, const std::string& name, std::string& out, size_t limit);
  virtual std::error_code write_new_file_synced_at(int dir_fd, std::string_view prefix, std::string_view data,
                                                   std::string& created);
  virtual std::error_code rename_replace_at(int dir_fd, const std::string& from, const std::string& to);
  // Renames only where `to` is free, never over what is there (file_exists
  // then): for setting a file aside.
  virtual std::error_code rename_noreplace_at(int dir_fd, const std::string& from, const std::string& to);
};

FileSystem& file_system();
// Puts `data` at `target` the way every store here writes: a new synced
// temporary in `dir` (named from `temp_prefix`) renamed over it, then the
// folder synced so the rename is durable; the temporary goes if anything fails.
std::error_code replace_file_synced(const std::filesystem::path& dir, std::string_view temp_prefix,
                                    std::string_view data, const std::filesystem::path& target);
// Tests only: swap the seam (nullptr restores the real one).
void set_file_system(FileSystem* fs);

inline constexpr std::string_view kConfigFileName = "quorix.json";
// Saves write "quorix.json.tmp-" and a random suffix, then rename it over.
inline constexpr std::string_view kConfigTempPrefix = "quorix.json.tmp-";
// Far above any real configuration (64 preferences of 4 KiB, every byte
// escaped, are 1.5 MiB), so a larger file is not one we wrote: it is refused
// before its contents are read rather than costing memory at every start.
inline constexpr size_t kConfigMaxBytes = 4u << 20;

// Never fails: missing → defaults silently; unreadable → quarantined, defaults.
Config load_config(const std::filesystem::path& dir);
void quarantine(const std::filesystem::path& file, std::string_view what, std::string_view hint);

// The one writer of quorix.json: atomic, refused over a protected file.
Status save(const std::filesystem::path& dir, const Config& config);

// Tests only: forget every do-not-overwrite entry and every file text still
// to be kept by the first save over it.
void clear_protected_configs();

// ---- the live configuration ----

// The configuration the running program stands on, the folder it is saved
// in, and the one way to change it. Readers take a copy; every writer (the
// configuration commands, the side windows' position saving) goes through a
// Writer. The hotkey dispatcher is handed a copy when it is built and again
// with each change it must apply (swap_config).
//
// Locks, in the only order they nest:
//   1. the writer lock, held by a Writer from the copy its change starts from,
//      through the save, to the end of applying the change (a swap takes the
//      dispatcher's locks inside it), so no writer's change is lost to
//      another's older copy; never taken while a dispatcher lock is held;
//   2. inside it, save's own file locks;
//   3. the holder's lock, taken only to copy or replace the configuration,
//      with no other lock taken while it is held.
class LiveConfig {
 public:
  LiveConfig(std::filesystem::path dir, Config loaded);
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  // Where quorix.json lives.
  const std::filesystem::path& dir() const { return dir_; }
  // A copy of the configuration as it stands.
  Config snapshot() const;

  // One writer at a time, for as long as the Writer lives.
  class Writer {
   public:
    explicit Writer(LiveConfig& live);
    // The configuration as it stands; no other writer can change it meanwhile.
    const Config& current() const { return live_.config_; }
    // Saves `next`, and only once it is saved makes it the live
    // configuration: a failed save changes nothing.
    Status save_then_replace(const Config& next);
    // Makes `next` the live configuration at once, then saves it. After a
    // failed save it stays live, so the next save, by any writer, writes it.
    Status replace_then_save(Config next);

   private:
    LiveConfig& live_;
    std::lock_guard<std::mutex> guard_;
  };

 private:
  void replace(Config next);

  const std::filesystem::path dir_;
  std::mutex writer_lock_;
  mutable std::mutex lock_;
  Config config_;
};

// ---- server origin ----
Result<std::string> normalize_server_origin(std::string_view origin);

// ---- page preferences ----
inline constexpr size_t kPrefMaxKeys = 64;
inline constexpr size_t kPrefMaxKeyBytes = 64;
inline constexpr size_t kPrefMaxValueBytes = 4096;

// Applies one pref_set to the map, or answers the rule it breaks (map unchanged).
Status put_pref(std::map<std::string, std::string>& prefs, const std::string& key, const std::string& value);

// ---- kept keys of secure text ----
// One file per server and operator, under the configuration folder: the comms
// page names it by a scope (64 lowercase hex digits, a hash it makes) and owns
// its contents. A group of hundreds of members does not fit a preference.
inline constexpr std::string_view kTrustDirName = "trust";
inline constexpr size_t kTrustMaxBytes = 8u << 20;

// Several writers (two windows, two copies on one configuration) may hold the
// same store: a save names the revision of the stored text it was made from
// and is refused while the file holds another, so no writer replaces keys it
// never saw. A revision is a digest of the stored text; none when no file.
std::string trust_revision(std::string_view text);

// The stored text, or nothing when this scope has never been saved.
Result<std::optional<std::string>> load_trust(const std::filesystem::path& dir, std::string_view scope);

struct TrustSave {
  bool saved = false;
  std::string revision;                // the text's, once saved
  std::optional<std::string> current;  // refused: what the file holds now (nothing when gone)
};
// Atomic, like the configuration's save, and only over the revision `base`
// (nullopt: only where no file is).
Result<TrustSave> save_trust(const std::filesystem::path& dir, std::string_view scope, std::string_view text,
                             const std::optional<std::string>& base);

// Carries a store over to a new scope once: when `scope` has no file and
// `from` has one, that file is renamed to it. Answers what `scope` holds then.
Result<std::optional<std::string>> move_trust(const std::filesystem::path& dir, std::string_view from,
                                              std::string_view scope);

}  // namespace quorix
