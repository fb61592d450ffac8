// The sign-in end to end over real loopback sockets: a scripted browser stands
// in for the operator's, and each request it sends gets checked for the page
// it is answered with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "oauth/oauth.h"

namespace quorix::oauth {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUrl = "https://discord.com/oauth2/authorize?client_id=1&state=S";

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_accepts(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A listening socket held by the test, standing for another program on the port.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  explicit PortHolder(std::uint16_t want = 0, bool reuse = false) {
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(want);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A port nobody listens on right now.
std::uint16_t free_port() { return PortHolder().port; }

struct Request {
  std::string bytes;
  std::chrono::milliseconds per_byte{0};  // trickle the bytes one at a time
  bool end_sending = false;                // shut down the sending side after the bytes
};

Request get(const std::string& target) { return {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}; }

// Reads until the listener closes the connection; "" when it answered nothing.
std::string read_reply(int fd) {
  timeval tv{30, 0};  // a listener that never closes fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// Sends one request and reads until the listener closes; "" when it answered nothing.
std::string exchange(std::uint16_t port, const Request& r) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<refused>";
  if (r.per_byte > 0ms) {
    for (char c : r.bytes) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(r.per_byte);
    }
  } else if (!r.bytes.empty()) {
    (void)::send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
  }
  if (r.end_sending) ::shutdown(fd, SHUT_WR);
  std::string got = read_reply(fd);
  ::close(fd);
  return got;
}

void send_all(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// True once the listener has closed its end: end of stream or a reset. Waits a
// while for it, so a listener that holds on fails the check instead of hanging.
bool closed_by_listener(int fd, std::chrono::milliseconds wait = 5000ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::size_t open_fds() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

enum class Page { kNothing, kEmpty, kFailure, kSuccess, kMalformed };

const char* name(Page p) {
  switch (p) {
    case Page::kNothing: return "nothing";
    case Page::kEmpty: return "empty";
    case Page::kFailure: return "failure page";
    case Page::kSuccess: return "success page";
    case Page::kMalformed: return "malformed";
  }
  return "?";
}

void PrintTo(Page p, std::ostream* os) { *os << name(p); }

// What the browser was shown; every reply must have the fixed head and its
// body's exact length.
Page classify(const std::string& reply) {
  if (reply.empty()) return Page::kNothing;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  if (!reply.starts_with(head)) return Page::kMalformed;
  const std::string tail = "\r\nConnection: close\r\n\r\n";
  const std::size_t end = reply.find(tail, head.size());
  if (end == std::string::npos) return Page::kMalformed;
  const std::string body = reply.substr(end + tail.size());
  if (reply.substr(head.size(), end - head.size()) != std::to_string(body.size())) return Page::kMalformed;
  if (body.empty()) return Page::kEmpty;
  const bool success = body.find("Signed in. You can close this tab and return to the app.") != std::string::npos &&
                       body.find("#8ec5ff") != std::string::npos;
  const bool failure =
      body.find("Sign-in did not complete. Close this tab and check the app.") != std::string::npos &&
      body.find("#ee6262") != std::string::npos;
  if (success == failure) return Page::kMalformed;
  return success ? Page::kSuccess : Page::kFailure;
}

// Stands in for the operator's browser: once asked to open the address it
// sends the scripted requests, one after another, from its own thread.
class ScriptedBrowser {
 public:
  ScriptedBrowser(std::uint16_t port, std::vector<Request> requests) : port_(port), requests_(std::move(requests)) {}
  ~ScriptedBrowser() { finish(); }

  BrowserOpener opener() {
    return [this](const std::string& url) -> std::optional<std::string> {
      opened_.push_back(url);
      client_ = std::thread([this] {
        for (const Request& r : requests_) replies_.push_back(exchange(port_, r));
      });
      return std::nullopt;
    };
  }
  // Waits for the scripted requests; then the pages each one was shown.
  std::vector<Page> finish() {
    if (client_.joinable()) client_.join();
    std::vector<Page> pages;
    for (const std::string& r : replies_) pages.push_back(classify(r));
    return pages;
  }
  const std::vector<std::string>& opened() const { return opened_; }

 private:
  std::uint16_t port_;
  std::vector<Request> requests_;
  std::vector<std::string> replies_;
  std::vector<std::string> opened_;
  std::thread client_;
};

ListenerOptions on_port(std::uint16_t port) {
  ListenerOptions o;
  o.port = port;
  o.deadline = 20s;  // never reached by a passing row; bounds a failing one
  return o;
}

std::string describe(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

std::string port_taken(std::uint16_t port) {
  return "Could not listen on port " + std::to_string(port) + " for the Discord reply (" + describe(EADDRINUSE) +
         "). Another program may be using it, or a previous sign-in is still open.";
}

TEST(DiscordLogin, EachRedirectGetsItsPageAndTheSignInItsAnswer) {
  const std::string big(kMaxRequestHead + 1000, 'x');
  struct Case {
    const char* label;
    std::vector<Request> requests;
    std::vector<Page> pages;
    SignInResult result;
    std::chrono::milliseconds receive_timeout = 5000ms;
    std::chrono::milliseconds connection_deadline = 10000ms;
  };
  const std::vector<Case> cases = {
      {"matching state answers the code",
       {get("/callback?code=abc&state=S")},
       {Page::kSuccess},
       SignInResult::success("abc")},
      {"wrong state is refused and the wait goes on",
       {get("/callback?code=evil&state=T"), get("/callback?code=abc&state=S")},
       {Page::kFailure, Page::kSuccess},
       SignInResult::success("abc")},
      {"operator cancelled",
       {get("/callback?error=access_denied&state=S")},
       {Page::kFailure},
       SignInResult::failure("You cancelled the Discord sign-in.")},
      {"other error from Discord",
       {get("/callback?error=%3Cscript%3E&state=S")},
       {Page::kFailure},
       SignInResult::failure("Discord refused the sign-in (<script>).")},
      {"missing code",
       {get("/callback?state=S")},
       {Page::kFailure},
       SignInResult::failure("Discord came back without a login code. Try again.")},
      {"wrong path gets an empty reply and the wait goes on",
       {get("/favicon.ico"), get("/callback?code=abc&state=S")},
       {Page::kEmpty, Page::kSuccess},
       SignInResult::success("abc")},
      {"request line over its cap is dropped unanswered",
       {get("/callback?pad=" + big + "&code=evil&state=S"), get("/callback?code=abc&state=S")},
       {Page::kNothing, Page::kSuccess},
       SignInResult::success("abc")},
      {"headers over their cap are dropped unanswered",
       {{"GET /callback?code=evil&state=S HTTP/1.1\r\nX-Pad: " + big + "\r\n\r\n"},
        get("/callback?code=abc&state=S")},
       {Page::kNothing, Page::kSuccess},
       SignInResult::success("abc")},
      {"bytes that are not UTF-8 are dropped unanswered",
       {get("/callback?code=evil&state=S\xFF"), get("/callback?code=abc&state=S")},
       {Page::kNothing, Page::kSuccess},
       SignInResult::success("abc")},
      {"a line ended by the client's shutdown counts as complete",
       {{"GET /callback?code=abc&state=S HTTP/1.1", 0ms, true}},
       {Page::kSuccess},
       SignInResult::success("abc")},
      {"a client that ends without sending gets an empty reply",
       {{"", 0ms, true}, get("/callback?code=abc&state=S")},
       {Page::kEmpty, Page::kSuccess},
       SignInResult::success("abc")},
      {"a silent client is dropped after the receive time-out",
       {{""}, get("/callback?code=abc&state=S")},
       {Page::kNothing, Page::kSuccess},
       SignInResult::success("abc"),
       200ms},
      {"a complete line is answered when the headers never finish",
       {{"GET /callback?code=abc&state=S HTTP/1.1\r\nHost: 127.0.0.1\r\n"}},
       {Page::kSuccess},
       SignInResult::success("abc"),
       200ms},
      // Each byte arrives well inside the receive time-out; only the
      // connection's overall deadline stops it from completing its redirect.
      {"a trickling client is cut off at the connection deadline",
       {{"GET /callback?code=slow&state=S HTTP/1.1\r\n\r\n", 20ms}, get("/callback?code=abc&state=S")},
       {Page::kNothing, Page::kSuccess},
       SignInResult::success("abc"),
       2000ms,
       300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ListenerOptions opts = on_port(free_port());
    opts.receive_timeout = c.receive_timeout;
    opts.connection_deadline = c.connection_deadline;
    ScriptedBrowser browser(opts.port, c.requests);
    const SignInResult result = discord_login(kUrl, "S", browser.opener(), opts);
    const std::vector<Page> pages = browser.finish();
    EXPECT_EQ(result, c.result) << result.text();
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i], c.pages[i]) << "request " << i;
    }
    EXPECT_EQ(browser.opened(), std::vector<std::string>{kUrl});
    EXPECT_FALSE(port_accepts(opts.port)) << "the listener must be closed once the sign-in ends";
  }
}

TEST(DiscordLogin, RefusalsOpenNoBrowserAndLeaveNoListener) {
  struct Case {
    const char* label;
    std::string url, state;
    std::function<std::optional<std::string>(const std::string&)> opener;
    std::string message;
    bool opens;
  };
  const std::string no_browser = "Could not open your browser (ShellExecute returned 2). Open this URL manually:\n";
  const std::vector<Case> cases = {
      {"look-alike host", "https://discord.com.evil.example/oauth2/authorize", "S", nullptr,
       "refusing to open a non-Discord URL", false},
      {"plain http", "http://discord.com/oauth2/authorize", "S", nullptr, "refusing to open a non-Discord URL",
       false},
      {"empty state", kUrl, "", nullptr, "refusing to start the Discord sign-in without a state value", false},
      {"browser does not open", kUrl, "S",
       [&](const std::string& url) { return std::optional(no_browser + url); }, no_browser + kUrl, true},
      {"opener fails outright", kUrl, "S",
       [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("no desktop session"); },
       "Sign-in was interrupted: no desktop session", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ListenerOptions opts = on_port(free_port());
    bool opened = false;
    bool listening_when_opened = false;
    BrowserOpener opener = [&](const std::string& url) -> std::optional<std::string> {
      opened = true;
      listening_when_opened = port_accepts(opts.port);
      return c.opener(url);
    };
    const SignInResult result = discord_login(c.url, c.state, opener, opts);
    EXPECT_EQ(result, SignInResult::failure(c.message)) << result.text();
    EXPECT_EQ(opened, c.opens);
    // The port is bound before the browser opens, and let go when it did not.
    EXPECT_EQ(listening_when_opened, c.opens);
    EXPECT_FALSE(port_accepts(opts.port));
  }
}

TEST(DiscordLogin, TimesOutWhenTheBrowserNeverComesBackAndFreesThePort) {
  ListenerOptions opts = on_port(free_port());
  opts.deadline = 300ms;
  const SignInResult result = discord_login(kUrl, "S", [](const std::string&) { return std::nullopt; }, opts);
  EXPECT_EQ(result, SignInResult::failure("Sign-in timed out. The browser never came back — try again."));
  EXPECT_FALSE(port_accepts(opts.port));
}

TEST(DiscordLogin, PortHeldByAnotherProgramFailsBeforeTheBrowserOpens) {
  PortHolder other;
  ASSERT_GE(other.fd, 0);
  bool opened = false;
  const SignInResult result = discord_login(
      kUrl, "S", [&](const std::string&) { opened = true; return std::nullopt; }, on_port(other.port));
  EXPECT_EQ(result, SignInResult::failure(port_taken(other.port)));
  EXPECT_FALSE(opened);
}

TEST(DiscordLogin, SecondConcurrentSignInFailsAndTheFirstStillCompletes) {
  const ListenerOptions opts = on_port(free_port());
  std::promise<void> first_open;
  auto first = std::async(std::launch::async, [&] {
    return discord_login(kUrl, "S", [&](const std::string&) { first_open.set_value(); return std::nullopt; }, opts);
  });
  first_open.get_future().wait();

  bool second_opened = false;
  const SignInResult second = discord_login(
      kUrl, "T", [&](const std::string&) { second_opened = true; return std::nullopt; }, opts);
  EXPECT_EQ(second, SignInResult::failure(port_taken(opts.port)));
  EXPECT_FALSE(second_opened);

  EXPECT_EQ(classify(exchange(opts.port, get("/callback?code=first&state=S"))), Page::kSuccess);
  EXPECT_EQ(first.get(), SignInResult::success("first"));
}

TEST(DiscordLogin, SignInRightAfterAnotherBindsTheSamePort) {
  // The first sign-in closes its connections first, leaving them in TIME_WAIT
  // on the port; the next one must bind anyway.
  const ListenerOptions opts = on_port(free_port());
  for (const char* code : {"one", "two", "three"}) {
    SCOPED_TRACE(code);
    ScriptedBrowser browser(opts.port, {get("/favicon.ico"), get(std::string("/callback?code=") + code + "&state=S")});
    EXPECT_EQ(discord_login(kUrl, "S", browser.opener(), opts), SignInResult::success(code));
    EXPECT_EQ(browser.finish(), (std::vector<Page>{Page::kEmpty, Page::kSuccess}));
  }
}

TEST(DiscordLogin, WorksOnTheRedirectPortWithDefaultOptions) {
  {
    // Reusing like the listener does, so an earlier run's TIME_WAIT is no obstacle.
    PortHolder probe(kDiscordReplyPort, true);
    if (probe.fd < 0) GTEST_SKIP() << "port " << kDiscordReplyPort << " is in use on this machine";
  }
  ScriptedBrowser browser(kDiscordReplyPort, {get("/callback?code=real&state=0b5e-4c")});
  EXPECT_EQ(discord_login(kUrl, "0b5e-4c", browser.opener()), SignInResult::success("real"));
  EXPECT_EQ(browser.finish(), std::vector<Page>{Page::kSuccess});
}

// Local programs that connect and then stall, as any program on the machine
// may. They must not keep the browser's redirect from being answered long
// before the sign-in's deadline.
TEST(DiscordLogin, StalledClientsCannotStarveTheRedirect) {
  struct Case {
    const char* label;
    int idle;      // connect and send nothing
    int dripping;  // trickle a request line that never ends, each byte well inside the receive time-out
  };
  const Case cases[] = {
      {"forty idle connections", 40, 0},
      {"three slow-drip connections", 0, 3},
      {"both at once", 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t fds_before = open_fds();
    // Default receive time-out and connection deadline: served one after
    // another, the stalled clients alone would outlast the sign-in's deadline.
    const ListenerOptions opts = on_port(free_port());
    std::vector<int> idle;
    std::vector<int> dripping;
    std::vector<std::thread> drips;
    std::atomic<bool> stop{false};
    std::string reply;
    std::thread browser;
    BrowserOpener opener = [&](const std::string&) -> std::optional<std::string> {
      // All of them are queued on the listener before the browser's redirect.
      for (int i = 0; i < c.idle; ++i) idle.push_back(connect_loopback(opts.port));
      for (int i = 0; i < c.dripping; ++i) {
        const int fd = connect_loopback(opts.port);
        dripping.push_back(fd);
        drips.emplace_back([fd, &stop] {
          const std::string line = "GET /callback?pad=" + std::string(4000, 'a');
          for (char ch : line) {
            if (stop || ::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(100ms);
          }
        });
      }
      browser = std::thread([&] { reply = exchange(opts.port, get("/callback?code=real&state=S")); });
      return std::nullopt;
    };
    const SignInResult result = discord_login(kUrl, "S", opener, opts);
    browser.join();
    EXPECT_EQ(result, SignInResult::success("real")) << result.text();
    EXPECT_EQ(classify(reply), Page::kSuccess);

    // Whatever was still connected is let go once the sign-in ends.
    for (int fd : idle) EXPECT_TRUE(closed_by_listener(fd));
    for (int fd : dripping) EXPECT_TRUE(closed_by_listener(fd));
    stop = true;
    for (std::thread& t : drips) t.join();
    for (int fd : idle) ::close(fd);
    for (int fd : dripping) ::close(fd);
    EXPECT_FALSE(port_accepts(opts.port));
    EXPECT_EQ(open_fds(), fds_before) << "the listener leaked a socket";
  }
}

TEST(DiscordLogin, WhenEveryConnectionSlotIsTakenTheOldestStalledOneMakesWay) {
  ListenerOptions opts = on_port(free_port());
  opts.max_connections = 4;
  // Only making room may close a client here, never its own silence.
  opts.receive_timeout = opts.connection_deadline = 60s;
  std::promise<void> opened;
  auto signin = std::async(std::launch::async, [&] {
    return discord_login(
        kUrl, "S",
        [&](const std::string&) {
          opened.set_value();
          return std::nullopt;
        },
        opts);
  });
  opened.get_future().wait();

  // A client part way through a request (its line sent, headers pending) takes
  // a slot before four silent ones; with four slots, each later arrival pushes
  // out the oldest client that has not even sent a request line.
  const int busy = connect_loopback(opts.port);
  send_all(busy, "GET /favicon.ico HTTP/1.1\r\n");
  int silent[4];
  for (int& fd : silent) fd = connect_loopback(opts.port);
  // The newest arrival is always served, here with the failure page.
  EXPECT_EQ(classify(exchange(opts.port, get("/callback?code=evil&state=T"))), Page::kFailure);

  EXPECT_TRUE(closed_by_listener(silent[0]));
  EXPECT_TRUE(closed_by_listener(silent[1]));
  EXPECT_FALSE(closed_by_listener(silent[2], 0ms));
  EXPECT_FALSE(closed_by_listener(silent[3], 0ms));
  EXPECT_FALSE(closed_by_listener(busy, 0ms));

  EXPECT_EQ(classify(exchange(opts.port, get("/callback?code=abc&state=S"))), Page::kSuccess);
  const SignInResult result = signin.get();
  EXPECT_EQ(result, SignInResult::success("abc")) << result.text();
  // The request in progress goes unanswered: the sign-in has ended.
  EXPECT_EQ(classify(read_reply(busy)), Page::kNothing);
  ::close(busy);
  for (int fd : silent) ::close(fd);
}

TEST(DiscordLogin, OnlyTheFirstOfTwoRedirectsCounts) {
  // Both arrive before the listener looks: one ends the sign-in, and only that
  // one's browser tab is told it signed in.
  const ListenerOptions opts = on_port(free_port());
  int first = -1, second = -1;
  BrowserOpener opener = [&](const std::string&) -> std::optional<std::string> {
    first = connect_loopback(opts.port);
    send_all(first, get("/callback?code=one&state=S").bytes);
    second = connect_loopback(opts.port);
    send_all(second, get("/callback?code=two&state=S").bytes);
    return std::nullopt;
  };
  const SignInResult result = discord_login(kUrl, "S", opener, opts);
  const Page first_page = classify(read_reply(first));
  const Page second_page = classify(read_reply(second));
  ::close(first);
  ::close(second);
  ASSERT_TRUE(result.ok()) << result.text();
  if (result.text() == "one") {
    EXPECT_EQ(first_page, Page::kSuccess);
    EXPECT_EQ(second_page, Page::kNothing);
  } else {
    EXPECT_EQ(result.text(), "two");
    EXPECT_EQ(first_page, Page::kNothing);
    EXPECT_EQ(second_page, Page::kSuccess);
  }
}

TEST(AwaitDiscordReply, RefusesAnEmptyStateWithoutListening) {
  const ListenerOptions opts = on_port(free_port());
  EXPECT_EQ(await_discord_reply("", opts),
            SignInResult::failure("refusing to start the Discord sign-in without a state value"));
  EXPECT_FALSE(port_accepts(opts.port));
}

}  // namespace
}  // namespace quorix::oauth
