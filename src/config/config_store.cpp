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

// A file whose text was read with members not as written: that text, which
// the first save over the file keeps beside it, so nothing typed is lost.
struct Original {
  fs::path path;
  std::string text;
};

std::mutex g_protected_lock;  // guards both lists
std::vector<ProtectedEntry> g_protected;
std::vector<Original> g_originals;
std::mutex g_save_lock;

long long unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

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
  fs::path bad = file.parent_path() / fmt::format("quorix.json.bad-{}", unix_seconds());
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

// The first rule `key` = `value` breaks, and, when `message` is given, what
// pref_set answers (a load leaving out a file's worth names none of them).
std::optional<PrefRule> broken_pref_rule(const std::map<std::string, std::string>& prefs, const std::string& key,
                                         const std::string& value, std::string* message = nullptr) {
  static constexpr std::string_view kPrefix = "quorix_";
  auto broken = [&](PrefRule rule, const auto& say) {
    if (message) *message = say();
    return std::make_optional(rule);
  };
  if (key == "quorix_token")
    return broken(PrefRule::Token, [] { return "quorix_token is the sign-in token; it is never stored in quorix.json"; });
  if (!key.starts_with(kPrefix))
    return broken(PrefRule::Key, [&] {
      return fmt::format("pref keys must start with {} (got {})", debug_quoted(kPrefix), debug_quoted(key));
    });
  if (key.size() > kPrefMaxKeyBytes)
    return broken(PrefRule::Key, [] { return fmt::format("pref key is longer than {} characters", kPrefMaxKeyBytes); });
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return broken(PrefRule::Key,
                    [&] { return fmt::format("pref key {} has characters outside [a-z0-9_]", debug_quoted(key)); });
  }
  if (value.size() > kPrefMaxValueBytes)
    return broken(PrefRule::Value, [&] {
      return fmt::format("pref {} is {} bytes; the cap is {}", debug_quoted(key), value.size(), kPrefMaxValueBytes);
    });
  if (!prefs.count(key) && prefs.size() >= kPrefMaxKeys)
    return broken(PrefRule::Count, [&] {
      return fmt::format("the prefs store already holds {} keys; {} was not added", kPrefMaxKeys, debug_quoted(key));
    });
  return std::nullopt;
}

// Writes `text` beside `file` the way a save writes, as "{file}.{what}-{time}"
// or, when that name is taken, a numbered form of it: never over a file that
// is there. Answers the name, or why not.
Result<fs::path> write_beside(const fs::path& file, std::string_view what, std::string_view text) {
  const fs::path dir = file.parent_path();
  const long long secs = unix_seconds();
  FileSystem& f = file_system();
  fs::path target;
  for (int n = 0; target.empty() || f.exists(target); ++n) {
    if (n == 100) return fail("every name for it is taken");
    target = dir / (n == 0 ? fmt::format("{}.{}-{}", file.filename().string(), what, secs)
                           : fmt::format("{}.{}-{}-{}", file.filename().string(), what, secs, n));
  }
  if (auto ec = replace_file_synced(dir, kConfigTempPrefix, text, target)) return fail(describe(ec));
  return target;
}

// Writes the left-out preferences beside the configuration. Answers the file,
// or why not.
// Written entry by entry into a text made once at its size: a file of tiny
// ones holds hundreds of thousands, and a tree of them, or a text grown by
// doubling, would cost several times the map. Every text read from the file
// is valid UTF-8, so only quotes, backslashes and control bytes are escaped.
Result<fs::path> keep_dropped_prefs(const fs::path& file, const std::map<std::string, std::string>& entries) {
  const auto entry = [](std::string& out, const std::string& key, const std::string& value) {
    out += out.empty() || out.back() == '{' ? "\n    " : ",\n    ";
    cfgjson::put_string(out, key);
    out += ": ";
    cfgjson::put_string(out, value);
  };
  size_t size = 0;
  std::string one;
  for (const auto& [key, value] : entries) {
    one.clear();
    entry(one, key, value);
    size += one.size();
  }
  std::string text;
  text.reserve(size + entries.size() + 32);  // the first entry's comma counted for all
  text = "{\n  \"prefs\": {";
  for (const auto& [key, value] : entries) entry(text, key, value);
  text += entries.empty() ? "}\n}\n" : "\n  }\n}\n";
  return write_beside(file, "dropped", text);
}

// Whether `path` is a regular file of this user's own (a link there is not
// followed) holding exactly `text`.
bool own_file_holds(const fs::path& path, const std::string& text) {
  int fd = -1;
  if (open_regular_file(path, O_RDONLY, fd, /*follow_links=*/false)) return false;
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::string there;
  return !read_limited(fd, there, text.size()) && there == text;
}

// The text a file was read from, beside it, unless a copy holding the same
// text is there already (an earlier run kept it, and its save then failed).
// Only the user's own file counts as that copy: a link could lead outside the
// folder, and another user's file could go at any time.
Result<fs::path> keep_original(const fs::path& file, const std::string& text) {
  const std::string prefix = file.filename().string() + ".bad-";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    if (own_file_holds(it->path(), text)) return it->path();
  }
  return write_beside(file, "bad", text);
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
  // Moved entry by entry, never copied: the map may hold a file's worth.
  while (!prefs.empty()) {
    auto entry = prefs.extract(prefs.begin());
    if (auto broken = broken_pref_rule(kept, entry.key(), entry.mapped())) {
      ++dropped[static_cast<size_t>(*broken)];
      ++total;
      if (*broken != PrefRule::Token) put_aside.insert(put_aside.end(), std::move(entry));
      continue;
    }
    kept.insert(kept.end(), std::move(entry));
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
  auto read = read_config_text(bytes);
  if (!read) {
    quarantine(path, fmt::format("could not be read ({})", read.error()),
               "if the file looks correct, check for a UTF-8 byte-order mark on line 1.");
    return default_config();
  }
  for (const std::string& note : read->notes) log(fmt::format("[config] {}: {}", path.string(), note));
  if (!read->notes.empty()) {
    std::lock_guard<std::mutex> guard(g_protected_lock);
    std::erase_if(g_originals, [&](const Original& o) { return same_path(o.path, path); });
    g_originals.push_back(Original{path, std::move(bytes)});
  }
  std::string().swap(bytes);  // read: the preferences below may be a file's worth
  drop_prefs_over_caps(path, read->config.prefs);
  return std::move(read->config);
}

// ---------------------------------------------------------------- save

void clear_protected_configs() {
  std::lock_guard<std::mutex> guard(g_protected_lock);
  g_protected.clear();
  g_originals.clear();
}

Status save(const fs::path& dir, const Config& config) {
  FileSystem& f = file_system();
  if (auto ec = f.create_dirs(dir)) return fail("could not create config directory: " + describe(ec));
  const std::string text = write_config_pretty(config);
  const fs::path target = dir / std::string(kConfigFileName);

  std::lock_guard<std::mutex> save_guard(g_save_lock);
  std::optional<Original> original;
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
    const auto it = std::find_if(g_originals.begin(), g_originals.end(),
                                 [&](const Original& o) { return same_path(o.path, target); });
    if (it != g_originals.end()) {
      original = std::move(*it);
      g_originals.erase(it);
    }
  }
  // Gone meanwhile: this save replaces nothing, so nothing needs keeping.
  if (original && f.exists(target)) {
    auto kept = keep_original(target, original->text);
    if (!kept) {
      std::string message = fmt::format(
          "not saved: {} holds settings that were not read as written, and a copy of it could not be kept beside it "
          "({}); saving now would lose them. Make room in its folder, or move the file elsewhere, and save again.",
          target.string(), kept.error());
      std::lock_guard<std::mutex> guard(g_protected_lock);
      g_originals.push_back(std::move(*original));
      return fail(message);
    }
    log(
        fmt::format("[config] {} held settings that were not read as written; the file as it was is kept at {} "
                    "before this save replaces it",
                    target.string(), kept->string()));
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
  std::string message;
  if (broken_pref_rule(prefs, key, value, &message)) return fail(std::move(message));
  prefs[key] = value;
  return Status::success();
}

}  // namespace quorix
