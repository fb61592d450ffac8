// The secure-text key store: one file per scope in <config>/trust/, written the
// way quorix.json is (a new temporary, fsync, rename over, fsync the folder),
// and only over the revision the writer read.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "config/config.h"

namespace fs = std::filesystem;

namespace quorix {
namespace {

// A save's compare and replace, and a move, are one step: the threads of this
// process take turns here, other processes on the folder's lock (TrustFolderLock).
std::mutex g_trust_save_lock;

// An advisory lock on the trust folder, released when closed (or when the
// process dies). Without it a second copy of the program could replace the
// file between this one's compare and its rename. A folder that cannot be
// opened or locked leaves the turn to the in-process lock alone.
class TrustFolderLock {
 public:
  explicit TrustFolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~TrustFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  TrustFolderLock(const TrustFolderLock&) = delete;
  TrustFolderLock& operator=(const TrustFolderLock&) = delete;

 private:
  int fd_;
};

// "could not write the kept keys: No space left on device (os error 28)"
Failure os_failure(std::string_view what, const std::error_code& ec) {
  return fail(fmt::format("{}: {} (os error {})", what, ec.message(), ec.value()));
}

// The scope becomes a file name: only the page's hash form is accepted, so no
// call can name a path of its own.
Status check_scope(std::string_view scope) {
  bool ok = scope.size() == 64;
  for (char c : scope) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return fail("a key store scope is 64 lowercase hex digits");
  return Status::success();
}

std::string temp_prefix(std::string_view scope) { return fmt::format("{}.json.tmp-", scope); }

fs::path store_file(const fs::path& folder, std::string_view scope) { return folder / fmt::format("{}.json", scope); }

Result<std::optional<std::string>> read_stored(const fs::path& file) {
  std::string text;
  std::error_code ec = file_system().read_file(file, text, kTrustMaxBytes);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  if (ec == std::errc::file_too_large)
    return fail(fmt::format("the kept keys file is larger than {} MiB, so it was not read", kTrustMaxBytes >> 20));
  if (ec) return os_failure("could not read the kept keys", ec);
  return std::optional<std::string>(std::move(text));
}

// A save cut short between its temporary and the rename leaves the temporary;
// only old ones go, as a save of this scope may be running.
void sweep_temporaries(const fs::path& folder, std::string_view scope) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string prefix = temp_prefix(scope);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime < 10 * 60) continue;
    file_system().remove(it->path());
  }
}

}  // namespace

// FNV-1a over the bytes, and the length: the file is only ever written by
// this program, so telling one saved text from the next needs no secret.
std::string trust_revision(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}-{}", h, text.size());
}

Result<std::optional<std::string>> load_trust(const fs::path& dir, std::string_view scope) {
  if (Status s = check_scope(scope); !s) return fail(s.error());
  const fs::path folder = dir / std::string(kTrustDirName);
  sweep_temporaries(folder, scope);
  return read_stored(store_file(folder, scope));
}

Result<TrustSave> save_trust(const fs::path& dir, std::string_view scope, std::string_view text,
                             const std::optional<std::string>& base) {
  if (Status s = check_scope(scope); !s) return fail(s.error());
  if (text.size() > kTrustMaxBytes)
    return fail(fmt::format("the kept keys are {} bytes; the cap is {}", text.size(), kTrustMaxBytes));
  FileSystem& f = file_system();
  const fs::path folder = dir / std::string(kTrustDirName);
  if (auto ec = f.create_dirs(folder)) return os_failure("could not create the kept keys folder", ec);
  std::lock_guard<std::mutex> guard(g_trust_save_lock);
  TrustFolderLock folder_lock(folder);
  const fs::path file = store_file(folder, scope);
  auto current = read_stored(file);
  if (!current) return fail(current.error());
  const std::optional<std::string> now =
      *current ? std::optional<std::string>(trust_revision(**current)) : std::optional<std::string>();
  if (now != base) return TrustSave{false, {}, std::move(*current)};
  if (auto ec = replace_file_synced(folder, temp_prefix(scope), text, file))
    return os_failure("could not write the kept keys", ec);
  return TrustSave{true, trust_revision(text), {}};
}

Result<std::optional<std::string>> move_trust(const fs::path& dir, std::string_view from, std::string_view scope) {
  if (Status s = check_scope(from); !s) return fail(s.error());
  if (Status s = check_scope(scope); !s) return fail(s.error());
  const fs::path folder = dir / std::string(kTrustDirName);
  const fs::path target = store_file(folder, scope);
  if (from == scope) return read_stored(target);
  std::lock_guard<std::mutex> guard(g_trust_save_lock);
  TrustFolderLock folder_lock(folder);
  auto current = read_stored(target);
  if (!current || *current) return current;
  const fs::path source = store_file(folder, from);
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return os_failure("could not look for kept keys to carry over", std::error_code(errno, std::generic_category()));
  }
  if (!S_ISREG(st.st_mode)) return fail("the kept keys to carry over are not a regular file, so they were left where they are");
  auto carried = read_stored(source);
  if (!carried || !*carried) return carried;
  FileSystem& f = file_system();
  if (auto ec = f.rename_replace(source, target)) return os_failure("could not carry the kept keys over", ec);
  f.sync_dir(folder);
  return carried;
}

}  // namespace quorix
