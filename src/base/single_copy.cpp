// One running copy per configuration folder: the lock file, the socket the
// first copy listens on, and the request a later start sends it.
#include "base/single_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/log.h"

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

// Reads one answer line from the holder into `line` (without its newline):
// true once a whole line came, false on the end of the connection, an error or
// when `until` passed (then `timed_out` is set).
bool read_line(int fd, std::string& pending, std::string& line, Clock::time_point until, bool& timed_out) {
  timed_out = false;
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      return true;
    }
    if (pending.size() > 64) return false;  // no answer of ours is that long
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, milliseconds_left(until));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      return false;
    }
    char buf[32];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    pending.append(buf, static_cast<size_t>(got));
  }
}

// Connects to the copy listening at `addr` and sends the request to show; -1
// when nobody listens there (yet).
int send_show_request(const sockaddr_un& addr, Clock::time_point until) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  OwnedFd closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog makes a local connect wait; anything else (nobody
    // listening yet, no socket yet) is tried again by the caller.
    if (errno != EAGAIN && errno != EINPROGRESS) return -1;
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, milliseconds_left(until)) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (!(p.revents & POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  }
  if (::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShowRequest.size()))
    return -1;
  closer.fd = -1;
  return fd;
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

// Whether the holder works: its processor time, which a copy that is starting
// keeps adding to and a stopped or wedged one does not; or, on a machine so
// busy that it got no processor time between two readings, that it is
// waiting for the processor, not for something that may never come. No
// process id, or no such process: never.
class HolderWork {
 public:
  // True when the process `pid` used the processor since the last call for
  // the same process, or is waiting to.
  bool advanced(long pid) {
    const std::optional<Reading> now = read(pid);
    const bool moved = now && pid == pid_ && last_ && (now->ticks != last_->ticks || now->runnable);
    pid_ = pid;
    last_ = now;
    return moved;
  }

 private:
  struct Reading {
    unsigned long long ticks = 0;
    bool runnable = false;
  };

  static std::optional<Reading> read(long pid) {
    if (pid <= 0) return std::nullopt;
    std::string stat;
    {
      int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      OwnedFd closer{fd};
      char buf[1024];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      if (n <= 0) return std::nullopt;
      stat.assign(buf, static_cast<size_t>(n));
    }
    // "pid (name) state ppid ..."; the name may hold anything, so count from
    // its last ')'. utime and stime are fields 14 and 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X" || state == "T" || state == "t") return std::nullopt;
    std::string skip;
    for (int i = 4; i < 14; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    return Reading{utime + stime, state == "R"};
  }

  long pid_ = 0;
  std::optional<Reading> last_;
};

// Moves whatever is not a socket out of the socket's way, so that no leftover
// (a folder someone made there, a file) keeps every later start from being
// answered. A link goes (what it leads to stays); anything else is renamed
// beside it. Answers what was done, empty when nothing was in the way.
std::string clear_socket_place(const fs::path& shown_path, const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0 || S_ISSOCK(st.st_mode)) {
    ::unlink(path);  // a stale socket of a copy that died first
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path) != 0) return {};
    return fmt::format("a link lay at {}; it was removed (what it leads to was left alone)", shown_path.string());
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string aside = fmt::format("{}.bad-{}", path, seconds > 0 ? seconds : 0);
  const fs::path shown_aside = fmt::format("{}.bad-{}", shown_path.string(), seconds > 0 ? seconds : 0);
  const char* what = S_ISDIR(st.st_mode)   ? "a folder"
                     : S_ISREG(st.st_mode) ? "a file"
                                           : "something that is not a socket";
  if (::rename(path, aside.c_str()) != 0)
    return fmt::format("{} lies at {} and cannot be moved aside: {}", what, shown_path.string(), os_text(errno));
  return fmt::format("{} lay at {}; it was moved to {}", what, shown_path.string(), shown_aside.string());
}

// The first copy: its process id in the lock file (for a later start to name
// and to watch), and the socket at `addr`, whatever was in its place moved
// out of the way (only the lock's holder ever does that). `address_error` is
// why there is no address, 0 when there is one.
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
  const fs::path socket_path = dir / std::string(kCopySocketName);
  claim.set_aside = clear_socket_place(socket_path, addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    claim.why = fmt::format("no socket: {}", os_text(errno));
    return claim;
  }
  // The folder is owner-only already; the socket is made so as well.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(addr.sun_path, 0600) != 0 ||
      ::listen(fd, 16) != 0) {
    claim.why = fmt::format("cannot listen at {}: {}", socket_path.string(), os_text(errno));
    ::close(fd);
    return claim;
  }
  claim.listen_fd = fd;
  return claim;
}

}  // namespace

CopyClaim claim_config_folder(const fs::path& dir, std::chrono::milliseconds wait) {
  return claim_config_folder(dir, CopyWaits{wait, wait, {}});
}

CopyClaim claim_config_folder(const fs::path& dir, const CopyWaits& waits) {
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
  const auto started = Clock::now();
  // No answer and no work from the holder for `waits.answer`: stuck. An
  // answer that it is starting, or work, lets this start wait up to
  // `waits.starting` in all.
  const auto last_chance = started + std::max(waits.answer, waits.starting);
  auto stuck_at = started + waits.answer;
  sockaddr_un addr;
  int dir_fd = -1;
  const bool addressed = socket_address(dir, addr, dir_fd);
  const int address_error = addressed ? 0 : errno;
  OwnedFd dir_closer{dir_fd}, lock_closer{lock_fd};
  HolderWork work;
  bool starting = false, told = false;
  // Until when this start waits: a holder that said it is starting gets the
  // whole wait; one that did not, only while it keeps working.
  auto deadline = [&] { return starting ? last_chance : std::min(stuck_at, last_chance); };
  auto tell_waiting = [&] {
    if (!std::exchange(told, true) && waits.on_waiting) waits.on_waiting(claim.holder_pid);
  };
  // Work by the holder extends the wait for an answer; past the usual answer
  // time that is worth a line.
  auto look_at_holder = [&] {
    if (!work.advanced(claim.holder_pid)) return;
    stuck_at = Clock::now() + waits.answer;
    if (Clock::now() >= started + waits.answer) tell_waiting();
  };
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      lock_closer.fd = -1;  // held until the process ends
      return take_folder(dir, lock_fd, addr, address_error);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.why = fmt::format("{} cannot be locked: {}", lock_path.string(), os_text(errno));
      return claim;
    }
    if (long pid = holder_pid(lock_fd); pid != claim.holder_pid) {
      claim.holder_pid = pid;
      work.advanced(pid);  // the first reading of a new holder
    }
    if (Clock::now() >= deadline()) break;
    if (int fd = addressed ? send_show_request(addr, deadline()) : -1; fd >= 0) {
      OwnedFd conn{fd};
      std::string pending, line;
      bool timed_out = false;
      // The holder keeps the connection until its window is up; between
      // readings, see whether it works.
      for (;;) {
        if (read_line(fd, pending, line, std::min(Clock::now() + std::chrono::seconds(1), deadline()), timed_out)) {
          if (line == kShownAnswer) {
            claim.kind = CopyClaim::Kind::Shown;
            return claim;
          }
          if (line != kStartingAnswer) break;  // not one of ours
          starting = true;
          tell_waiting();
          continue;
        }
        if (!timed_out) break;  // the holder went, or closed on us: look at the lock again
        look_at_holder();
        if (Clock::now() >= deadline()) break;
      }
    }
    // The copy may be between taking the lock and listening; or it may be
    // ending, and then the lock comes free.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), deadline() - Clock::now()));
    look_at_holder();
  }
  if (starting) {
    claim.kind = CopyClaim::Kind::Starting;
    return claim;
  }
  const auto now = Clock::now();
  claim.kind = CopyClaim::Kind::Silent;
  claim.waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  if (!addressed)
    claim.why = fmt::format("its folder cannot be opened: {}", os_text(address_error));
  else if (claim.holder_pid && now >= stuck_at)
    claim.why = "it did not answer, and did no work meanwhile";
  else
    claim.why = "it did not answer";
  return claim;
}

// ---------------------------------------------------------------- answers while starting

struct StartAnswers::State {
  int listen_fd = -1;
  int stop_fd = -1;  // an eventfd: hand_over's signal to the thread
  std::mutex lock;
  std::condition_variable done_cv;
  bool running = false;
  std::vector<int> waiting;  // told "starting", owed "shown"
};

namespace {

// Accepts later starts and reads their requests until told to stop.
void answer_while_starting(StartAnswers::State& s) {
  struct Caller {
    int fd;
    std::string got;
    Clock::time_point give_up;
  };
  std::vector<Caller> callers;
  std::vector<int> waiting;
  for (;;) {
    std::vector<pollfd> fds{{s.stop_fd, POLLIN, 0}, {s.listen_fd, POLLIN, 0}};
    for (const Caller& c : callers) fds.push_back({c.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), callers.empty() ? -1 : 1000);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        callers.push_back({fd, {}, Clock::now() + std::chrono::seconds(10)});
      }
    }
    // Each caller: a whole request is answered and kept; anything else, or
    // nothing within the time a start waits, ends the connection.
    for (size_t i = 2; i < fds.size(); ++i) {
      Caller& c = callers[i - 2];
      bool finished = false, keep = false;
      if (fds[i].revents) {
        char buf[16];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got > 0) c.got.append(buf, static_cast<size_t>(got));
        if (got <= 0 || c.got.size() >= kShowRequest.size()) {
          finished = true;
          keep = c.got == kShowRequest &&
                 ::send(c.fd, kStartingAnswer.data(), kStartingAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                     static_cast<ssize_t>(kStartingAnswer.size());
        }
      } else if (Clock::now() >= c.give_up) {
        finished = true;
      }
      if (!finished) continue;
      if (keep) {
        waiting.push_back(c.fd);
      } else {
        ::close(c.fd);
      }
      c.fd = -1;
    }
    std::erase_if(callers, [](const Caller& c) { return c.fd < 0; });
  }
  // A caller whose request was not whole yet asks again and reaches whoever
  // answers next.
  for (const Caller& c : callers) ::close(c.fd);
  std::lock_guard<std::mutex> guard(s.lock);
  s.waiting = std::move(waiting);
  s.running = false;
  s.done_cv.notify_all();
}

}  // namespace

StartAnswers::StartAnswers(int listen_fd) : state_(std::make_shared<State>()) {
  state_->listen_fd = listen_fd;
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->stop_fd < 0) return;  // later starts wait for the window instead
  state_->running = true;
  try {
    spawn_named("quorix-start-answers", [s = state_] { answer_while_starting(*s); });
  } catch (const std::system_error&) {
    state_->running = false;
  }
}

StartAnswers::~StartAnswers() {
  Handed left = hand_over();
  for (int fd : left.waiting) ::close(fd);
  if (state_->stop_fd >= 0) ::close(state_->stop_fd);
}

StartAnswers::Handed StartAnswers::hand_over() {
  Handed handed;
  if (state_->stop_fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(state_->stop_fd, &one, sizeof one);
  }
  std::unique_lock<std::mutex> guard(state_->lock);
  state_->done_cv.wait(guard, [&] { return !state_->running; });
  handed.listen_fd = std::exchange(state_->listen_fd, -1);
  handed.waiting = std::move(state_->waiting);
  state_->waiting.clear();
  return handed;
}

}  // namespace quorix
