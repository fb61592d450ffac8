// The loopback listener on POSIX sockets: one IPv4 socket on 127.0.0.1, polled
// so the deadline is looked at between connections, one connection at a time.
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
#include <system_error>
#include <utility>
#include <variant>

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

// Sends the whole reply and closes the connection. A failed or empty send
// ends the writing; nothing is reported, and no write raises SIGPIPE.
void write_http_reply(Fd conn, std::string_view body) {
  const std::string reply = detail::http_reply(body);
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(conn.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// The request line, or nothing when the connection is to be dropped unanswered.
// The headers after the line are read and thrown away so closing the socket
// does not reset the connection under the browser before it has the page.
std::optional<std::string> read_request_line(int fd, const ListenerOptions& opts) {
  const Clock::time_point give_up = Clock::now() + opts.connection_deadline;
  std::string head;
  std::size_t line_end = std::string::npos;  // one past the line's LF
  char chunk[kReadBuffer];

  auto head_complete = [&] {
    if (line_end == std::string::npos) return false;
    const std::size_t from = line_end - 1;  // the LF that ends the line
    return head.find("\n\n", from) != std::string::npos || head.find("\n\r\n", from) != std::string::npos;
  };
  auto the_line = [&]() -> std::optional<std::string> {
    if (line_end == std::string::npos) return head;
    return head.substr(0, line_end);
  };

  while (!head_complete()) {
    const auto left = std::min<Clock::duration>(opts.receive_timeout, give_up - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Silence or a failure: a finished line is still answered, a partial one is not.
      if (line_end == std::string::npos) return std::nullopt;
      return the_line();
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (line_end == std::string::npos) return std::nullopt;
      return the_line();
    }
    if (n == 0) return the_line();  // the peer ended its sending side
    const std::size_t before = head.size();
    head.append(chunk, static_cast<std::size_t>(n));
    if (line_end == std::string::npos) {
      const std::size_t lf = head.find('\n', before);
      if (lf != std::string::npos) line_end = lf + 1;
    }
    const std::size_t line_length = line_end == std::string::npos ? head.size() : line_end;
    if (line_length > kMaxRequestLine || head.size() > kMaxRequestHead) return std::nullopt;
  }
  return the_line();
}

// One connection from accept to close; an outcome ends the wait.
std::optional<SignInResult> handle_connection(Fd conn, std::string_view state, const ListenerOptions& opts) {
  // Bounds the reply's writing too; a failure to set it only loses that bound.
  const auto ms = opts.receive_timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::optional<std::string> line = read_request_line(conn.get(), opts);
  if (!line) return std::nullopt;
  detail::Decision decision = detail::decide_request(*line, state);
  if (decision.reply == detail::Reply::kNone) return std::nullopt;
  write_http_reply(std::move(conn), detail::reply_body(decision.reply));
  return std::move(decision.outcome);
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

SignInResult wait_for_reply(Fd listener, std::string_view state, Clock::time_point deadline,
                            const ListenerOptions& opts) {
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return SignInResult::failure("Sign-in timed out. The browser never came back — try again.");
    pollfd p{listener.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout(std::min<Clock::duration>(opts.accept_pause, deadline - now)));
    if (ready < 0 && errno != EINTR) {
      return SignInResult::failure(fmt::format("Sign-in listener failed: {}", describe(errno)));
    }
    if (ready <= 0) continue;
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      const int err = errno;
      if (transient_accept_error(err)) continue;
      return SignInResult::failure(fmt::format("Sign-in listener failed: {}", describe(err)));
    }
    if (auto outcome = handle_connection(std::move(conn), state, opts)) return std::move(*outcome);
  }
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
