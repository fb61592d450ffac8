// One running copy per configuration folder: the lock file, the socket the
// first copy listens on, and the request a later start sends it.
#include "base/single_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"

namespace fs = std::filesystem;

namespace quorix {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor on every way out, unless `fd` was set to -1 first.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The socket's address. sockaddr_un holds about 108 bytes, and a configuration
// folder can lie deeper than that (APPDATA may name any folder). Such a folder
// is reached through an open descriptor of it instead, as
// /proc/self/fd/N/quorix.sock, which names the same socket in the same
// owner-only folder: a socket elsewhere (/tmp, the runtime folder) would have
// to be named after the folder and could be taken by someone else first.
// `dir_fd` is opened only then, and must stay open while the address is used.
bool socket_address(const fs::path& dir, sockaddr_un& addr, int& dir_fd) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / std::string(kCopySocketName)).string();
  if (path.size() >= sizeof addr.sun_path) {
    dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    path = fmt::format("/proc/self/fd/{}/{}", dir_fd, kCopySocketName);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Asks the copy listening at `addr` to show its window: true once it answers
// that it did.
bool ask_to_show(const sockaddr_un& addr, Clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  OwnedFd closer{fd};
  auto wait_for = [&](short events) {
    pollfd p{fd, events, 0};
    for (;;) {
      int n = ::poll(&p, 1, milliseconds_left(deadline));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog makes a local connect wait; anything else (nobody
    // listening yet, no socket yet) is tried again by the caller.
    if (errno != EAGAIN && errno != EINPROGRESS) return false;
    if (!wait_for(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  if (::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShowRequest.size()))
    return false;
  std::string answer;
  while (answer.size() < kShownAnswer.size()) {
    if (!wait_for(POLLIN)) return false;
    char buf[16];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kShownAnswer.size() - answer.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer == kShownAnswer;
}

// The process id the holder wrote into the lock file, 0 when there is none.
long holder_pid(int lock_fd) {
  char buf[24] = {};
  ssize_t n = ::pread(lock_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  return pid > 0 ? pid : 0;
}

// The first copy: its process id in the lock file (for a later start to name),
// and the socket at `addr`, a stale one from a copy that died first removed
// (only the lock's holder ever does that). `address_error` is why there is no
// address, 0 when there is one.
CopyClaim take_folder(const fs::path& dir, int lock_fd, const sockaddr_un& addr, int address_error) {
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(lock_fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(lock_fd, pid.data(), pid.size(), 0);
  }
  CopyClaim claim;
  claim.kind = CopyClaim::Kind::First;
  if (address_error) {
    claim.why = fmt::format("the folder cannot be opened for its socket: {}", os_text(address_error));
    return claim;
  }
  ::unlink(addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    claim.why = fmt::format("no socket: {}", os_text(errno));
    return claim;
  }
  // The folder is owner-only already; the socket is made so as well.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(addr.sun_path, 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    claim.why = fmt::format("cannot listen at {}: {}", (dir / std::string(kCopySocketName)).string(), os_text(errno));
    ::close(fd);
    return claim;
  }
  claim.listen_fd = fd;
  return claim;
}

}  // namespace

CopyClaim claim_config_folder(const fs::path& dir, std::chrono::milliseconds wait) {
  CopyClaim claim;
  const fs::path lock_path = dir / std::string(kCopyLockName);
  // Owner-only, as the configuration store makes it.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      claim.why = fmt::format("the folder {} cannot be made: {}", dir.string(), os_text(errno));
      return claim;
    }
  }
  // The first copy keeps it open, and so locked, for the life of the process;
  // never inherited by a program it starts (the update installer waits for
  // this process to end).
  int lock_fd = -1;
  if (auto ec = open_regular_file(lock_path, O_RDWR | O_CREAT, lock_fd, false)) {
    claim.why = fmt::format("{} cannot be opened: {}", lock_path.string(),
                            is_not_regular_file(ec) ? ec.message() : os_text(ec.value()));
    return claim;
  }
  const auto deadline = Clock::now() + wait;
  sockaddr_un addr;
  int dir_fd = -1;
  const bool addressed = socket_address(dir, addr, dir_fd);
  const int address_error = addressed ? 0 : errno;
  OwnedFd dir_closer{dir_fd}, lock_closer{lock_fd};
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      lock_closer.fd = -1;  // held until the process ends
      return take_folder(dir, lock_fd, addr, address_error);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.why = fmt::format("{} cannot be locked: {}", lock_path.string(), os_text(errno));
      return claim;
    }
    claim.holder_pid = holder_pid(lock_fd);
    if (addressed && ask_to_show(addr, deadline)) {
      claim.kind = CopyClaim::Kind::Shown;
      return claim;
    }
    if (Clock::now() >= deadline) {
      claim.kind = CopyClaim::Kind::Silent;
      claim.why =
          addressed ? "it did not answer" : fmt::format("its folder cannot be opened: {}", os_text(address_error));
      return claim;
    }
    // The copy may be between taking the lock and listening; or it may be
    // ending, and then the lock comes free.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
  }
}

}  // namespace quorix
