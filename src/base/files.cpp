#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace quorix {
namespace {

// The value is the file type bits of st_mode, so the message can name it.
class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "not-a-regular-file"; }
  std::string message(int value) const override {
    const auto mode = static_cast<mode_t>(value);
    const char* what = S_ISFIFO(mode)   ? "a FIFO (named pipe)"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISDIR(mode)  ? "a folder"
                       : S_ISLNK(mode)  ? "a symbolic link"
                                        : "something of an unknown type";
    return std::string("not a regular file but ") + what;
  }
};

const NotRegularCategory& not_regular_category() {
  static const NotRegularCategory category;
  return category;
}

}  // namespace

std::error_code not_regular_file_error(mode_t mode) {
  return std::error_code(static_cast<int>(mode & S_IFMT), not_regular_category());
}

bool is_not_regular_file(const std::error_code& ec) { return ec.category() == not_regular_category(); }

namespace {

std::error_code open_regular(int dir_fd, const char* name, int flags, int& fd, bool follow_links, mode_t create_mode) {
  // Non-blocking so that opening a FIFO (or a device behind a link) returns at
  // once instead of waiting for a writer that never comes.
  const int all = flags | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  fd = ::openat(dir_fd, name, all, create_mode);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all (ENXIO), a folder not for writing
    // (EISDIR), a link refused by O_NOFOLLOW (ELOOP): name what is there.
    struct stat st;
    const int found = ::fstatat(dir_fd, name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
    if (err != ENOENT && found == 0 && !S_ISREG(st.st_mode)) return not_regular_file_error(st.st_mode);
    return std::error_code(err, std::generic_category());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fd = -1;
    return std::error_code(err, std::generic_category());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    return not_regular_file_error(st.st_mode);
  }
  return {};
}

}  // namespace

std::error_code open_regular_file(const std::filesystem::path& path, int flags, int& fd, bool follow_links,
                                  mode_t create_mode) {
  return open_regular(AT_FDCWD, path.c_str(), flags, fd, follow_links, create_mode);
}

std::error_code open_regular_file_at(int dir_fd, const char* name, int flags, int& fd, mode_t create_mode) {
  return open_regular(dir_fd, name, flags, fd, false, create_mode);
}

std::error_code read_limited(int fd, std::string& out, size_t limit) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::error_code(errno, std::generic_category());
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit)
    return std::make_error_code(std::errc::file_too_large);
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  // The size can change under us, and some files report none: stop one byte
  // past the limit whatever fstat said.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out.clear();
      return std::error_code(err, std::generic_category());
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      out.clear();
      out.shrink_to_fit();
      return std::make_error_code(std::errc::file_too_large);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quorix
