// Loading with quarantine, atomic saving, the do-not-overwrite list, the
// server origin and the preference rules.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/json_node.h"

namespace fs = std::filesystem;

namespace quorix {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// "Permission denied (os error 13)": the system's text and its number.
std::string describe(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

FileSystem g_real_fs;
FileSystem* g_fs = &g_real_fs;

struct ProtectedEntry {
  fs::path path;
  bool logged = false;
};

std::mutex g_protected_lock;
std::vector<ProtectedEntry> g_protected;
std::mutex g_save_lock;

// Component by component, as paths compare; no file system access.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Closes a descriptor on every path out; close() reports the result once.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  std::error_code close() {
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return last_error();
    return {};
  }
};

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A fixed temporary name could be a link someone placed there, and writing
// through it would overwrite the link's target. An unpredictable name, opened
// exclusively and without following links, can only be a file made here.
std::error_code create_unique(const fs::path& dir, std::string_view prefix, fs::path& created, int& fd) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      return last_error();
    }
    std::string name(prefix);
    for (unsigned char b : random) {
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 15]);
    }
    fs::path path = dir / name;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      created = std::move(path);
      return {};
    }
    if (errno != EEXIST) return last_error();
  }
  return std::make_error_code(std::errc::file_exists);
}

// Describes the first invalid UTF-8 sequence, or nothing when the text is valid.
std::optional<std::string> utf8_error(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const cfgjson::Utf8Step step = cfgjson::utf8_step(s, i);
    if (step.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!step.ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, i);
    i += step.len;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- the seam

std::error_code FileSystem::read_file(const fs::path& path, std::string& out, size_t limit) {
  out.clear();
  int fd = -1;
  if (auto ec = open_regular_file(path, O_RDONLY, fd)) return ec;
  FdCloser closer{fd};
  return read_limited(fd, out, limit);
}

std::error_code FileSystem::write_new_file_synced(const fs::path& dir, std::string_view prefix, std::string_view data,
                                                  fs::path& created) {
  int fd = -1;
  if (auto ec = create_unique(dir, prefix, created, fd)) return ec;
  FdCloser closer{fd};
  if (auto ec = write_all(fd, data)) return ec;
  if (::fsync(fd) != 0) return last_error();
  return closer.close();
}

std::error_code FileSystem::rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileSystem::copy_replace(const fs::path& from, const fs::path& to) {
  int in = -1;
  if (auto ec = open_regular_file(from, O_RDONLY, in)) return ec;
  FdCloser in_closer{in};
  const fs::path dir = to.parent_path();
  fs::path temp;
  int out = -1;
  if (auto ec = create_unique(dir, kConfigTempPrefix, temp, out)) return ec;
  std::error_code ec;
  {
    FdCloser out_closer{out};
    // In pieces: the file being copied aside may be far larger than any
    // configuration.
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = last_error();
        break;
      }
      if (n == 0) break;
      if ((ec = write_all(out, std::string_view(buf, static_cast<size_t>(n))))) break;
    }
    if (!ec && ::fsync(out) != 0) ec = last_error();
    if (auto close_ec = out_closer.close(); !ec) ec = close_ec;
  }
  // Qualified: a seam that fails renames must still be able to copy.
  if (!ec) ec = FileSystem::rename_replace(temp, to);
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  sync_dir(dir);
  return {};
}

std::error_code FileSystem::create_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto e = create_dirs(dir.parent_path())) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

void FileSystem::sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool FileSystem::exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void FileSystem::remove(const fs::path& path) { ::unlink(path.c_str()); }

FileSystem& file_system() { return *g_fs; }

std::error_code replace_file_synced(const fs::path& dir, std::string_view temp_prefix, std::string_view data,
                                    const fs::path& target) {
  FileSystem& f = file_system();
  fs::path temp;
  std::error_code ec = f.write_new_file_synced(dir, temp_prefix, data, temp);
  if (!ec) ec = f.rename_replace(temp, target);
  if (ec) {
    if (!temp.empty()) f.remove(temp);
    return ec;
  }
  // The rename is durable only once the folder's entry is on disk.
  f.sync_dir(dir);
  return {};
}
void set_file_system(FileSystem* fs) { g_fs = fs ? fs : &g_real_fs; }

// ---------------------------------------------------------------- load

void quarantine(const fs::path& file, std::string_view what, std::string_view hint) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  fs::path bad = file.parent_path() / fmt::format("quorix.json.bad-{}", secs);
  FileSystem& f = file_system();
  if (!f.rename_replace(file, bad) || !f.copy_replace(file, bad)) {
    log(fmt::format("[config] {} {}; starting with defaults. Your previous settings were kept at {} -- {}",
                    file.string(), what, bad.string(), hint));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(g_protected_lock);
    bool known = false;
    for (const auto& e : g_protected) known = known || same_path(e.path, file);
    if (!known) g_protected.push_back(ProtectedEntry{file, false});
  }
  log(
      fmt::format("[config] {} {} AND could not be moved aside; starting with defaults. Nothing will be saved over "
                  "it this session, so it survives -- {} Restart QUORIX once whatever holds it has let go.",
                  file.string(), what, hint));
}

namespace {

// A save that died between creating its temporary and renaming it leaves the
// file behind under its random name (or, from older builds, under the one
// fixed name). Only old ones go: another copy of the program may be saving.
void sweep_stale_temporaries(const fs::path& dir) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "quorix.json.tmp" && !name.starts_with(kConfigTempPrefix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (now - st.st_mtime < 10 * 60) continue;
    file_system().remove(it->path());
  }
}

// pref_set's rules, in its order; the message names the key.
enum class PrefRule : uint8_t { Token, Key, Value, Count, kCount };

std::optional<std::pair<PrefRule, std::string>> broken_pref_rule(const std::map<std::string, std::string>& prefs,
                                                                 const std::string& key, const std::string& value) {
  static constexpr std::string_view kPrefix = "quorix_";
  auto broken = [](PrefRule rule, std::string message) { return std::make_optional(std::pair{rule, message}); };
  if (key == "quorix_token")
    return broken(PrefRule::Token, "quorix_token is the sign-in token; it is never stored in quorix.json");
  if (!key.starts_with(kPrefix))
    return broken(PrefRule::Key,
                  fmt::format("pref keys must start with {} (got {})", debug_quoted(kPrefix), debug_quoted(key)));
  if (key.size() > kPrefMaxKeyBytes)
    return broken(PrefRule::Key, fmt::format("pref key is longer than {} characters", kPrefMaxKeyBytes));
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return broken(PrefRule::Key, fmt::format("pref key {} has characters outside [a-z0-9_]", debug_quoted(key)));
  }
  if (value.size() > kPrefMaxValueBytes)
    return broken(PrefRule::Value, fmt::format("pref {} is {} bytes; the cap is {}", debug_quoted(key), value.size(),
                                               kPrefMaxValueBytes));
  if (!prefs.count(key) && prefs.size() >= kPrefMaxKeys)
    return broken(PrefRule::Count, fmt::format("the prefs store already holds {} keys; {} was not added", kPrefMaxKeys,
                                               debug_quoted(key)));
  return std::nullopt;
}

// Writes the left-out preferences beside the configuration, the way a save
// writes it, under a name no earlier set took. Answers the file, or why not.
Result<fs::path> keep_dropped_prefs(const fs::path& file, const std::map<std::string, std::string>& entries) {
  nlohmann::json prefs = nlohmann::json::object();
  for (const auto& [key, value] : entries) prefs[key] = value;
  const std::string text =
      nlohmann::json{{"prefs", prefs}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const fs::path dir = file.parent_path();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  FileSystem& f = file_system();
  fs::path target;
  for (int n = 0; target.empty() || f.exists(target); ++n) {
    if (n == 100) return fail("every name for it is taken");
    target = dir / (n == 0 ? fmt::format("{}.dropped-{}", file.filename().string(), secs)
                           : fmt::format("{}.dropped-{}-{}", file.filename().string(), secs, n));
  }
  if (auto ec = replace_file_synced(dir, kConfigTempPrefix, text, target)) return fail(describe(ec));
  return target;
}

// The page gets every preference injected at start, so the file must not hold
// more than pref_set would ever have stored: keep what passes its rules (the
// first keys in key order up to the cap) and say once what was left out. The
// next save writes the file without them, so they are first put aside in a
// file of their own (the sign-in token excepted: it is never written anywhere),
// from which a hand edit can be recovered.
void drop_prefs_over_caps(const fs::path& file, std::map<std::string, std::string>& prefs) {
  std::map<std::string, std::string> kept, put_aside;
  size_t dropped[static_cast<size_t>(PrefRule::kCount)] = {};
  size_t total = 0;
  for (auto& [key, value] : prefs) {
    if (auto broken = broken_pref_rule(kept, key, value)) {
      ++dropped[static_cast<size_t>(broken->first)];
      ++total;
      if (broken->first != PrefRule::Token) put_aside.emplace(key, std::move(value));
      continue;
    }
    kept.emplace(key, std::move(value));
  }
  prefs = std::move(kept);
  if (total == 0) return;
  std::string why;
  auto reason = [&](PrefRule rule, const std::string& text) {
    size_t n = dropped[static_cast<size_t>(rule)];
    if (n == 0) return;
    if (!why.empty()) why += "; ";
    why += rule == PrefRule::Token ? text : fmt::format("{} {}", n, text);
  };
  reason(PrefRule::Token, "the sign-in token, which is never kept in quorix.json");
  reason(PrefRule::Key,
         fmt::format("whose key is not quorix_ followed by a-z, 0-9 and _ within {} bytes", kPrefMaxKeyBytes));
  reason(PrefRule::Value, fmt::format("whose value is over {} bytes", kPrefMaxValueBytes));
  reason(PrefRule::Count, fmt::format("beyond the cap of {} keys", kPrefMaxKeys));
  std::string aside;
  if (!put_aside.empty()) {
    const char* but_token = dropped[static_cast<size_t>(PrefRule::Token)] ? " (all but the sign-in token)" : "";
    if (auto kept_in = keep_dropped_prefs(file, put_aside)) {
      aside = fmt::format(" The left-out entries{} are kept in {}.", but_token, kept_in->string());
    } else {
      aside = fmt::format(
          " The left-out entries{} could not be kept aside ({}): copy them out of the file before "
          "anything saves.",
          but_token, kept_in.error());
    }
  }
  log(
      fmt::format("[config] {}: left out {} page preferences ({}); the other settings loaded, and the next save "
                  "writes the file without them.{}",
                  file.string(), total, why, aside));
}

}  // namespace

Config load_config(const fs::path& dir) {
  const fs::path path = dir / std::string(kConfigFileName);
  sweep_stale_temporaries(dir);
  std::string bytes;
  std::error_code ec;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ec = file_system().read_file(path, bytes, kConfigMaxBytes);
    if (!ec) break;
    if (ec == std::errc::no_such_file_or_directory) return default_config();
    // Waiting would not turn it into a file.
    if (is_not_regular_file(ec)) {
      quarantine(path, fmt::format("is {}", ec.message()),
                 "QUORIX keeps its settings in an ordinary file; something other than QUORIX put this in its place.");
      return default_config();
    }
    if (ec == std::errc::file_too_large) {
      quarantine(path, fmt::format("is larger than {} MiB, far beyond any QUORIX configuration", kConfigMaxBytes >> 20),
                 "something other than QUORIX probably wrote it (a sync conflict, a file copied over it).");
      return default_config();
    }
    if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ec) {
    quarantine(path, fmt::format("exists but could not be read ({})", describe(ec)),
               "another program (an editor, a sync tool, antivirus) probably had it open.");
    return default_config();
  }
  if (auto bad = utf8_error(bytes)) {
    quarantine(path, fmt::format("is not UTF-8 text ({})", *bad),
               "it was probably saved as UTF-16 (PowerShell `>` / Out-File, Notepad \"Unicode\") or in the ANSI code "
               "page (PowerShell Set-Content with no -Encoding). Re-save it as UTF-8 with no BOM.");
    return default_config();
  }
  auto config = read_config_text(bytes);
  if (!config) {
    quarantine(path, fmt::format("could not be read ({})", config.error()),
               "if the file looks correct, check for a UTF-8 byte-order mark on line 1.");
    return default_config();
  }
  drop_prefs_over_caps(path, config->prefs);
  return std::move(*config);
}

// ---------------------------------------------------------------- save

void clear_protected_configs() {
  std::lock_guard<std::mutex> guard(g_protected_lock);
  g_protected.clear();
}

Status save(const fs::path& dir, const Config& config) {
  FileSystem& f = file_system();
  if (auto ec = f.create_dirs(dir)) return fail("could not create config directory: " + describe(ec));
  const std::string text = write_config_pretty(config);
  const fs::path target = dir / std::string(kConfigFileName);

  std::lock_guard<std::mutex> save_guard(g_save_lock);
  {
    std::lock_guard<std::mutex> guard(g_protected_lock);
    for (auto it = g_protected.begin(); it != g_protected.end(); ++it) {
      if (!same_path(it->path, target)) continue;
      if (f.exists(target)) {
        std::string message = fmt::format(
            "not saved: {} could not be read when QUORIX started, and saving now would overwrite your only copy of "
            "it. Restart QUORIX to load it.",
            target.string());
        if (!it->logged) {
          it->logged = true;
          log("[config] " + message);
        }
        return fail(message);
      }
      g_protected.erase(it);
      break;
    }
  }
  if (auto ec = replace_file_synced(dir, kConfigTempPrefix, text, target))
    return fail("could not write config: " + describe(ec));
  return Status::success();
}

// ---------------------------------------------------------------- origin

Result<std::string> normalize_server_origin(std::string_view origin) {
  std::string_view s = trim_space(origin);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return fail("Enter your QUORIX server address.");
  std::string out(s);
  if (!(out.starts_with("http://") || out.starts_with("https://"))) out = "https://" + out;
  if (out.find(' ') != std::string::npos) return fail("Server address cannot contain spaces.");
  return out;
}

// ---------------------------------------------------------------- prefs

Status put_pref(std::map<std::string, std::string>& prefs, const std::string& key, const std::string& value) {
  if (auto broken = broken_pref_rule(prefs, key, value)) return fail(std::move(broken->second));
  prefs[key] = value;
  return Status::success();
}

}  // namespace quorix
