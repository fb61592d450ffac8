// The secure-text key store: one file per scope in <config>/trust/, written the
// way quorix.json is (a new temporary, fsync, rename over, fsync the folder),
// and only over the revision the writer read. The folder must be the user's
// own and is used only through its descriptor; no link there is followed.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "config/config.h"

namespace fs = std::filesystem;

namespace quorix {
namespace {

// A save's compare and replace, and a move, are one step: the threads of this
// process take turns here, other processes on the folder's lock (flock on the
// folder's descriptor, released when it is closed or the process dies).
// Without it a second copy of the program could replace the file between this
// one's compare and its rename.
std::mutex g_trust_save_lock;

// "could not write the kept keys: No space left on device (os error 28)"
Failure os_failure(std::string_view what, const std::error_code& ec) {
  // A refused non-file names what is there; its code is ours, not the system's.
  if (is_not_regular_file(ec)) return fail(fmt::format("{}: {}", what, ec.message()));
  return fail(fmt::format("{}: {} (os error {})", what, ec.message(), ec.value()));
}

std::error_code errno_error() { return std::error_code(errno, std::generic_category()); }

// The scope becomes a file name: only the page's hash form is accepted, so no
// call can name a path of its own.
Status check_scope(std::string_view scope) {
  bool ok = scope.size() == 64;
  for (char c : scope) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return fail("a key store scope is 64 lowercase hex digits");
  return Status::success();
}

std::string temp_prefix(std::string_view scope) { return fmt::format("{}.json.tmp-", scope); }

std::string store_name(std::string_view scope) { return fmt::format("{}.json", scope); }

// The kept keys' folder, open for one call. The keys are the operator's own
// secrets, so the folder must be the operator's own: a real folder (never a
// link, whose target could be anyone's), owned by this user, closed to
// everyone else. It is checked once and then used only by its descriptor, so
// nothing swapped in at its path afterwards is read or written.
class TrustFolder {
 public:
  // Opens <dir>/trust; `create` makes it (0700) where there is none. Nothing
  // when there is none and `create` is false; a refusal names what is there
  // and the way out.
  static Result<std::optional<TrustFolder>> open(const fs::path& dir, bool create) {
    const fs::path path = dir / std::string(kTrustDirName);
    const std::string name(kTrustDirName);
    if (create) {
      if (auto ec = file_system().create_dirs(dir)) return os_failure("could not create the kept keys folder", ec);
    }
    const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
      if (errno == ENOENT && !create) return std::optional<TrustFolder>();
      return os_failure(fmt::format("could not open the configuration folder {}", dir.string()), errno_error());
    }
    TrustFolder parent_closer(parent, dir);
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (!create) return std::optional<TrustFolder>();
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return os_failure("could not create the kept keys folder", errno_error());
      fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(refusal(parent, path, st));
      return os_failure(fmt::format("could not open the kept keys folder {}", path.string()),
                        std::error_code(err, std::generic_category()));
    }
    TrustFolder folder(fd, path);
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_failure("could not look at the kept keys folder", errno_error());
    if (st.st_uid != ::geteuid()) return fail(refusal(parent, path, st));
    // Its own folder opened to others (a chmod, an archive unpacked) is
    // closed again rather than refused: only its owner could have done it.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
      return os_failure(fmt::format("could not close the kept keys folder {} to other users", path.string()),
                        errno_error());
    return std::optional<TrustFolder>(std::move(folder));
  }

  TrustFolder(TrustFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  TrustFolder& operator=(TrustFolder&&) = delete;
  ~TrustFolder() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // Other processes on the folder wait here until the folder is closed.
  void lock() const {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  Result<std::optional<std::string>> read(std::string_view scope) const {
    if (auto refused = refuse_foreign(scope)) return fail(*refused);
    std::string text;
    std::error_code ec = file_system().read_file_at(fd_, store_name(scope), text, kTrustMaxBytes);
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    if (ec == std::errc::file_too_large)
      return fail(fmt::format("the kept keys file is larger than {} MiB, so it was not read", kTrustMaxBytes >> 20));
    if (ec) return os_failure("could not read the kept keys", ec);
    return std::optional<std::string>(std::move(text));
  }

  // The way every store here writes: a new synced temporary renamed over the
  // file, then the folder synced; the temporary goes if anything fails.
  std::error_code write(std::string_view scope, std::string_view text) const {
    FileSystem& f = file_system();
    std::string temp;
    std::error_code ec = f.write_new_file_synced_at(fd_, temp_prefix(scope), text, temp);
    if (!ec) ec = f.rename_replace_at(fd_, temp, store_name(scope));
    if (ec) {
      if (!temp.empty()) ::unlinkat(fd_, temp.c_str(), 0);
      return ec;
    }
    ::fsync(fd_);
    return {};
  }

  // A save cut short between its temporary and the rename leaves the
  // temporary; only old ones go, as a save of this scope may be running.
  void sweep_temporaries(std::string_view scope) const {
    const int listing = ::dup(fd_);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
      ::close(listing);
      return;
    }
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::string prefix = temp_prefix(scope);
    while (const dirent* e = ::readdir(d)) {
      if (!std::string_view(e->d_name).starts_with(prefix)) continue;
      struct stat st;
      if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          now - st.st_mtime < 10 * 60)
        continue;
      ::unlinkat(fd_, e->d_name, 0);
    }
    ::closedir(d);
  }

 private:
  TrustFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  // A store file that is not this user's own was put there by someone else
  // while the folder was open to others (its name is a hash anyone can work
  // out): its keys must not pass as the operator's. It is set aside beside
  // the stores, never read, and the refusal says where it went. The folder
  // is closed to others by now, so what is seen here stays as it is.
  std::optional<std::string> refuse_foreign(std::string_view scope) const {
    const std::string name = store_name(scope);
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
    const fs::path file = path_ / name;
    const std::string what = fmt::format(
        "the kept keys file {} belongs to another user (user id {}), who could put it there while the folder was "
        "open to others, so its keys were not taken as yours",
        file.string(), st.st_uid);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    constexpr int kNames = 100;
    std::error_code failed;
    for (int n = 0; n < kNames; ++n) {
      const std::string aside =
          n == 0 ? fmt::format("{}.refused-{}", name, secs) : fmt::format("{}.refused-{}-{}", name, secs, n);
      failed = file_system().rename_noreplace_at(fd_, name, aside);
      if (!failed) {
        ::fsync(fd_);
        return fmt::format(
            "{}: it was set aside as {}. The next read starts with no kept keys, each key asked about when first "
            "seen; delete the file set aside once you have looked at it",
            what, (path_ / aside).string());
      }
      if (failed != std::errc::file_exists) break;
    }
    // Left where it is, it blocks this scope until it goes; the folder is
    // the operator's own, so whoever owns the file, the operator may delete it.
    const std::string why =
        failed == std::errc::file_exists
            ? fmt::format(": every name for that is taken ({}.refused-{} and the {} after it)", name, secs, kNames - 1)
            : fmt::format(" ({})", failed.message());
    return fmt::format(
        "{}, and it could not be set aside{}. The folder {} is yours, so you can delete that file yourself (and any "
        "set aside beside it once you have looked at them); then try again",
        what, why, path_.string());
  }

  // Why the thing at `path` (described by `st`, seen without following a
  // link) is no folder for kept keys, and what to do about it.
  static std::string refusal(int parent, const fs::path& path, const struct stat& st) {
    const std::string untouched = "so no kept keys were read or written there";
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlinkat(parent, std::string(kTrustDirName).c_str(), target, sizeof target - 1);
      const std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("somewhere else");
      return fmt::format(
          "the kept keys folder {} is a link to {}, {}: kept keys stay in a folder of their own. Move that folder "
          "into the link's place (or remove the link to start an empty one) and try again",
          path.string(), to, untouched);
    }
    if (!S_ISDIR(st.st_mode))
      return fmt::format("the kept keys folder {} is {}, {}. Move it out of the way and try again", path.string(),
                         S_ISREG(st.st_mode) ? "a file, not a folder" : "not a folder", untouched);
    return fmt::format(
        "the kept keys folder {} belongs to another user (user id {}), {}. Move it out of the way (as that user "
        "or root) and try again; QUORIX then makes one of its own",
        path.string(), st.st_uid, untouched);
  }

  int fd_;
  fs::path path_;
};

}  // namespace

// ---------------------------------------------------------------- the seam, by folder descriptor

std::error_code FileSystem::read_file_at(int dir_fd, const std::string& name, std::string& out, size_t limit) {
  out.clear();
  int fd = -1;
  if (auto ec = open_regular_file_at(dir_fd, name.c_str(), O_RDONLY, fd)) return ec;
  std::error_code ec = read_limited(fd, out, limit);
  ::close(fd);
  return ec;
}

std::error_code FileSystem::write_new_file_synced_at(int dir_fd, std::string_view prefix, std::string_view data,
                                                     std::string& created) {
  // The folder's own entry under /proc is the folder the descriptor holds,
  // whatever its path leads to by now; the file is made there exclusively
  // and never through a link, as for any other folder.
  fs::path made;
  std::error_code ec =
      FileSystem::write_new_file_synced(fs::path(fmt::format("/proc/self/fd/{}", dir_fd)), prefix, data, made);
  if (!made.empty()) created = made.filename().string();
  return ec;
}

std::error_code FileSystem::rename_replace_at(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return errno_error();
  return {};
}

// A file system without RENAME_NOREPLACE gets a look first; the folder is
// closed to others by now, so a name found free stays free.
std::error_code FileSystem::rename_noreplace_at(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errno_error();
  struct stat st;
  if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::make_error_code(std::errc::file_exists);
  if (errno != ENOENT) return errno_error();
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return errno_error();
  return {};
}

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
  auto folder = TrustFolder::open(dir, false);
  if (!folder) return fail(folder.error());
  if (!*folder) return std::optional<std::string>();
  (*folder)->sweep_temporaries(scope);
  return (*folder)->read(scope);
}

Result<TrustSave> save_trust(const fs::path& dir, std::string_view scope, std::string_view text,
                             const std::optional<std::string>& base) {
  if (Status s = check_scope(scope); !s) return fail(s.error());
  if (text.size() > kTrustMaxBytes)
    return fail(fmt::format("the kept keys are {} bytes; the cap is {}", text.size(), kTrustMaxBytes));
  auto folder = TrustFolder::open(dir, true);
  if (!folder) return fail(folder.error());
  const TrustFolder& f = **folder;
  std::lock_guard<std::mutex> guard(g_trust_save_lock);
  f.lock();
  auto current = f.read(scope);
  if (!current) return fail(current.error());
  const std::optional<std::string> now =
      *current ? std::optional<std::string>(trust_revision(**current)) : std::optional<std::string>();
  if (now != base) return TrustSave{false, {}, std::move(*current)};
  if (auto ec = f.write(scope, text)) return os_failure("could not write the kept keys", ec);
  return TrustSave{true, trust_revision(text), {}};
}

Result<std::optional<std::string>> move_trust(const fs::path& dir, std::string_view from, std::string_view scope) {
  if (Status s = check_scope(from); !s) return fail(s.error());
  if (Status s = check_scope(scope); !s) return fail(s.error());
  auto folder = TrustFolder::open(dir, false);
  if (!folder) return fail(folder.error());
  if (!*folder) return std::optional<std::string>();
  const TrustFolder& f = **folder;
  if (from == scope) return f.read(scope);
  std::lock_guard<std::mutex> guard(g_trust_save_lock);
  f.lock();
  auto current = f.read(scope);
  if (!current || *current) return current;
  const std::string source = store_name(from);
  struct stat st;
  if (::fstatat(f.fd(), source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_failure("could not look for kept keys to carry over", errno_error());
  }
  if (!S_ISREG(st.st_mode))
    return fail("the kept keys to carry over are not a regular file, so they were left where they are");
  auto carried = f.read(from);
  if (!carried || !*carried) return carried;
  if (auto ec = file_system().rename_replace_at(f.fd(), source, store_name(scope)))
    return os_failure("could not carry the kept keys over", ec);
  ::fsync(f.fd());
  return carried;
}

}  // namespace quorix
