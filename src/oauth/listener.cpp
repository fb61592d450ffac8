// The loopback listener on POSIX sockets: one IPv4 socket on 127.0.0.1 and one
// poll loop on the calling thread that reads every connection at once, each
// under its own deadlines, and looks at the sign-in's deadline in between.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "oauth/oauth.h"
#include "oauth/request.h"

namespace quorix::oauth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 128;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kNoState = "refusing to start the Discord sign-in without a state value";

// Owns one socket; closing it on every path is what frees the port.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The system's text for an error, naming its number.
std::string describe(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

// Milliseconds for poll, rounded up so a wait never ends before its time.
int poll_timeout(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::variant<Fd, SignInResult> open_listener(const ListenerOptions& opts) {
  auto cannot_listen = [&](int err) {
    return SignInResult::failure(fmt::format(
        "Could not listen on port {} for the Discord reply ({}). Another program may be using it, or a previous "
        "sign-in is still open.",
        opts.port, describe(err)));
  };
  // Close-on-exec: no child process ever inherits the listener.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return cannot_listen(errno);

  // Lets the next sign-in bind while the last one's closed connections sit in
  // TIME_WAIT; a socket still listening on the port keeps the bind failing.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return cannot_listen(errno);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return cannot_listen(errno);
  if (::listen(fd.get(), kBacklog) != 0) return cannot_listen(errno);

  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return SignInResult::failure(fmt::format("Could not prepare the sign-in listener: {}", describe(errno)));
  }
  return fd;
}

bool transient_accept_error(int err) {
  // Linux hands a connection's own pending network error to accept; those say
  // nothing about the listener, so the wait goes on.
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// One connection in the loop, from accept to close. It is read until its
// request head is complete (or its line is, and it then goes quiet, ends or
// runs out of time), decided on its request line, then answered.
struct Connection {
  explicit Connection(Fd conn, Clock::time_point now, const ListenerOptions& opts)
      : fd(std::move(conn)), give_up(now + opts.connection_deadline), quiet_until(now + opts.receive_timeout) {}

  bool open() const { return fd.get() >= 0; }
  bool answering() const { return !reply.empty(); }
  bool has_line() const { return line_end != std::string::npos; }
  // When the loop must next look at this connection if it stays silent.
  Clock::time_point wake() const { return answering() ? quiet_until : std::min(give_up, quiet_until); }

  bool head_complete() const {
    if (!has_line()) return false;
    const std::size_t from = line_end - 1;  // the LF that ends the line
    return head.find("\n\n", from) != std::string::npos || head.find("\n\r\n", from) != std::string::npos;
  }
  // Without an LF, everything received counts as the line (the peer ended first).
  std::string_view line() const {
    return has_line() ? std::string_view(head).substr(0, line_end) : std::string_view(head);
  }

  Fd fd;
  Clock::time_point give_up;      // the most it may take from accept to its reply
  Clock::time_point quiet_until;  // silence ends it here; while answering, the reply's own bound
  std::string head;
  std::size_t line_end = std::string::npos;  // one past the line's LF
  std::string reply;                         // the whole HTTP reply once decided
  std::size_t sent = 0;
};

// Every connection is read at once from one thread through poll, so no client,
// however slow or silent, holds up another: each is bounded by its own silence
// and overall deadlines. The first request that ends the wait wins; the rest are
// closed unanswered as soon as it does.
class ReplyLoop {
 public:
  ReplyLoop(Fd listener, std::string_view state, const ListenerOptions& opts)
      : listener_(std::move(listener)),
        state_(state),
        opts_(opts),
        cap_(std::max<std::size_t>(opts.max_connections, 1)) {}

  SignInResult run(Clock::time_point deadline) {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    while (true) {
      Clock::time_point now = Clock::now();
      for (auto& c : conns_) {
        if (c->open() && c->wake() <= now) expire(*c, now);
        if (outcome_) return finish();
      }
      sweep();
      if (now >= deadline) return SignInResult::failure("Sign-in timed out. The browser never came back — try again.");

      Clock::time_point wake = std::min(deadline, now + opts_.accept_pause);
      fds.assign(1, pollfd{listener_.get(), POLLIN, 0});
      polled.clear();
      for (auto& c : conns_) {
        wake = std::min(wake, c->wake());
        fds.push_back(pollfd{c->fd.get(), static_cast<short>(c->answering() ? POLLOUT : POLLIN), 0});
        polled.push_back(c.get());
      }
      const int ready = ::poll(fds.data(), fds.size(), poll_timeout(wake - now));
      if (ready < 0 && errno != EINTR) {
        return SignInResult::failure(fmt::format("Sign-in listener failed: {}", describe(errno)));
      }
      if (ready <= 0) continue;
      now = Clock::now();
      // Connections already here go first, so a burst of new arrivals cannot
      // push one out before what it has sent is looked at.
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 1].revents == 0 || !polled[i]->open()) continue;
        service(*polled[i], now);
        if (outcome_) return finish();
      }
      if (fds[0].revents != 0) {
        if (auto failed = accept_pending(now)) return std::move(*failed);
        if (outcome_) return finish();
      }
      sweep();
    }
  }

 private:
  // Takes what the listener has queued, up to one cap's worth per round so the
  // connections already held still get their turn during a flood.
  std::optional<SignInResult> accept_pending(Clock::time_point now) {
    for (std::size_t n = 0; n < cap_; ++n) {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
        if (transient_accept_error(err)) continue;
        return SignInResult::failure(fmt::format("Sign-in listener failed: {}", describe(err)));
      }
      if (open_count() >= cap_) make_room();
      conns_.push_back(std::make_unique<Connection>(std::move(conn), now, opts_));
      // A browser sends its request with the connection, so it is usually
      // here already: read it now, before a later arrival could need its slot.
      read_from(*conns_.back(), now);
      if (outcome_) return std::nullopt;
    }
    return std::nullopt;
  }

  // All slots are taken. Whoever is still held has not delivered the
  // redirect (that ends the wait at once), so one of them makes way for the
  // newcomer, which may be the browser: the oldest that has not even sent a
  // request line, or failing that the oldest of all. Waiting for a slot
  // instead would let clients that connect and stall keep the redirect out.
  void make_room() {
    Connection* victim = nullptr;
    for (auto& c : conns_) {
      if (!c->open()) continue;
      if (!victim) victim = c.get();
      if (!c->answering() && !c->has_line()) {
        victim = c.get();
        break;
      }
    }
    if (victim) victim->fd.reset();
  }

  void service(Connection& c, Clock::time_point now) {
    if (c.answering()) {
      write_to(c);
    } else {
      read_from(c, now);
    }
  }

  // Reads what has arrived; decides once the head is complete or the peer has
  // ended its sending. The headers are read and thrown away so closing the
  // socket does not reset the connection under the browser before it has the
  // page. Over-long lines and heads are dropped without a reply.
  void read_from(Connection& c, Clock::time_point now) {
    char chunk[kReadBuffer];
    while (c.open()) {
      const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // A failure: a finished line is still answered, a partial one is not.
        if (c.has_line()) {
          decide(c, now);
        } else {
          c.fd.reset();
        }
        return;
      }
      if (n == 0) {
        decide(c, now);  // the peer ended its sending side
        return;
      }
      c.quiet_until = now + opts_.receive_timeout;
      const std::size_t before = c.head.size();
      c.head.append(chunk, static_cast<std::size_t>(n));
      if (!c.has_line()) {
        const std::size_t lf = c.head.find('\n', before);
        if (lf != std::string::npos) c.line_end = lf + 1;
      }
      const std::size_t line_length = c.has_line() ? c.line_end : c.head.size();
      if (line_length > kMaxRequestLine || c.head.size() > kMaxRequestHead) {
        c.fd.reset();
      } else if (c.head_complete()) {
        decide(c, now);
      }
    }
  }

  // Silence or the connection's deadline: a finished line is still answered.
  void expire(Connection& c, Clock::time_point now) {
    if (!c.answering() && c.has_line()) {
      decide(c, now);
    } else {
      c.fd.reset();
    }
  }

  void decide(Connection& c, Clock::time_point now) {
    detail::Decision decision = detail::decide_request(c.line(), state_);
    std::string().swap(c.head);
    if (decision.reply == detail::Reply::kNone) {
      c.fd.reset();
      return;
    }
    c.reply = detail::http_reply(detail::reply_body(decision.reply));
    // The reply gets its own bound, like one receive, whatever is left of the
    // connection's deadline: a line finished in time is answered.
    c.quiet_until = now + opts_.receive_timeout;
    if (decision.outcome) {
      outcome_ = std::move(decision.outcome);
      winner_ = &c;
    }
    write_to(c);
  }

  // Sends what the socket takes now; closes once all is gone or on failure.
  // No write raises SIGPIPE.
  void write_to(Connection& c) {
    while (c.sent < c.reply.size()) {
      const ssize_t n = ::send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    c.fd.reset();
  }

  // The wait is over: stop listening, let every other client go, and give the
  // winner's browser the rest of its page within the reply's bound.
  SignInResult finish() {
    listener_.reset();
    for (auto& c : conns_) {
      if (c.get() != winner_) c->fd.reset();
    }
    Connection& w = *winner_;
    while (w.open()) {
      const Clock::time_point now = Clock::now();
      if (now >= w.quiet_until) break;
      pollfd p{w.fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, poll_timeout(w.quiet_until - now));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) write_to(w);
    }
    conns_.clear();
    return std::move(*outcome_);
  }

  std::size_t open_count() const {
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->open(); }));
  }
  void sweep() {
    std::erase_if(conns_, [](const auto& c) { return !c->open(); });
  }

  Fd listener_;
  std::string_view state_;
  const ListenerOptions& opts_;
  const std::size_t cap_;
  std::vector<std::unique_ptr<Connection>> conns_;  // in order of arrival
  std::optional<SignInResult> outcome_;
  Connection* winner_ = nullptr;
};

SignInResult wait_for_reply(Fd listener, std::string_view state, Clock::time_point deadline,
                            const ListenerOptions& opts) {
  return ReplyLoop(std::move(listener), state, opts).run(deadline);
}

}  // namespace

std::string discord_redirect_uri() { return fmt::format("http://127.0.0.1:{}/callback", kDiscordReplyPort); }

bool is_discord_authorize_url(std::string_view url) {
  // Parsed rather than matched as text: the scheme and the whole host are
  // compared, and the host ends at the first delimiter a browser honours, so
  // neither "discord.com.evil.example" nor "discord.com@evil.example" passes.
  constexpr std::string_view kScheme = "https";
  constexpr std::string_view kHost = "discord.com";
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon) != kScheme) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::size_t host_end = rest.find_first_of("/\\?#");
  if (host_end == std::string_view::npos || rest.substr(0, host_end) != kHost) return false;
  return rest[host_end] == '/';
}

SignInResult await_discord_reply(std::string state, const ListenerOptions& opts) {
  // An empty state would match a redirect that carries none.
  if (state.empty()) return SignInResult::failure(std::string(kNoState));
  auto opened = open_listener(opts);
  if (auto* failed = std::get_if<SignInResult>(&opened)) return std::move(*failed);
  const Clock::time_point deadline = Clock::now() + opts.deadline;
  return wait_for_reply(std::get<Fd>(std::move(opened)), state, deadline, opts);
}

SignInResult discord_login(const std::string& url, const std::string& state, const BrowserOpener& open,
                           const ListenerOptions& opts) {
  try {
    if (!is_discord_authorize_url(url)) return SignInResult::failure("refusing to open a non-Discord URL");
    if (state.empty()) return SignInResult::failure(std::string(kNoState));
    // Listen first: Discord may redirect as soon as the tab opens (an operator
    // already signed in there consents at once), and the port must be ours then.
    auto opened = open_listener(opts);
    if (auto* failed = std::get_if<SignInResult>(&opened)) return std::move(*failed);
    Fd listener = std::get<Fd>(std::move(opened));
    const Clock::time_point deadline = Clock::now() + opts.deadline;
    if (std::optional<std::string> not_opened = open(url)) return SignInResult::failure(std::move(*not_opened));
    return wait_for_reply(std::move(listener), state, deadline, opts);
  } catch (const std::exception& e) {
    return SignInResult::failure(fmt::format("Sign-in was interrupted: {}", e.what()));
  } catch (...) {
    return SignInResult::failure("Sign-in was interrupted: an unknown failure ended the listener");
  }
}

}  // namespace quorix::oauth
