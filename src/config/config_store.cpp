// Loading with quarantine, atomic saving, the do-not-overwrite list, the
// server origin and the preference rules.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"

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

// Describes the first invalid UTF-8 sequence, or nothing when the text is valid.
std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, min = 0x10000;
    else
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    uint32_t cp = c & (0xFF >> (len + 1));
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    i += len;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- the seam

std::error_code FileSystem::read_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

std::error_code FileSystem::write_file_synced(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code FileSystem::rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileSystem::copy_replace(const fs::path& from, const fs::path& to) {
  std::string data;
  if (auto ec = read_file(from, data)) return ec;
  return write_file_synced(to, data);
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
void set_file_system(FileSystem* fs) { g_fs = fs ? fs : &g_real_fs; }

std::mutex& config_writer_lock() {
  static std::mutex m;
  return m;
}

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

Config load_config(const fs::path& dir) {
  const fs::path path = dir / std::string(kConfigFileName);
  std::string bytes;
  std::error_code ec;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ec = file_system().read_file(path, bytes);
    if (!ec) break;
    if (ec == std::errc::no_such_file_or_directory) return default_config();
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
  const fs::path temp = dir / "quorix.json.tmp";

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
  std::error_code ec = f.write_file_synced(temp, text);
  if (!ec) ec = f.rename_replace(temp, target);
  if (ec) {
    f.remove(temp);
    return fail("could not write config: " + describe(ec));
  }
  // The rename is durable only once the folder's entry is on disk.
  f.sync_dir(dir);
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
  static constexpr std::string_view kPrefix = "quorix_";
  if (key == "quorix_token") return fail("quorix_token is the sign-in token; it is never stored in quorix.json");
  if (!key.starts_with(kPrefix))
    return fail(fmt::format("pref keys must start with {} (got {})", debug_quoted(kPrefix), debug_quoted(key)));
  if (key.size() > kPrefMaxKeyBytes)
    return fail(fmt::format("pref key is longer than {} characters", kPrefMaxKeyBytes));
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return fail(fmt::format("pref key {} has characters outside [a-z0-9_]", debug_quoted(key)));
  }
  if (value.size() > kPrefMaxValueBytes)
    return fail(fmt::format("pref {} is {} bytes; the cap is {}", debug_quoted(key), value.size(), kPrefMaxValueBytes));
  if (!prefs.count(key) && prefs.size() >= kPrefMaxKeys)
    return fail(
        fmt::format("the prefs store already holds {} keys; {} was not added", kPrefMaxKeys, debug_quoted(key)));
  prefs[key] = value;
  return Status::success();
}

}  // namespace quorix
