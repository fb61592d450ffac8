// Discord sign-in from the desktop: the authorisation page opens in the
// operator's browser and Discord's redirect comes back to a loopback listener
// of this program, which checks the state and hands the code to the page.
// No Qt here: the browser opener is handed in by the shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::oauth {

// The redirect address and the listener share this port; the server builds
// Discord's address with the redirect below, so both must change together.
inline constexpr std::uint16_t kDiscordReplyPort = 47821;

// "http://127.0.0.1:47821/callback", what the command discord_redirect_uri answers.
std::string discord_redirect_uri();

// The outcome of a sign-in: Discord's code, or the message the page shows to
// the operator. Never both.
class SignInResult {
 public:
  static SignInResult success(std::string code) { return SignInResult(true, std::move(code)); }
  static SignInResult failure(std::string message) { return SignInResult(false, std::move(message)); }

  bool ok() const { return ok_; }
  // The code when ok(), otherwise the failure message.
  const std::string& text() const { return text_; }

  friend bool operator==(const SignInResult&, const SignInResult&) = default;

 private:
  SignInResult(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
  bool ok_;
  std::string text_;
};

// Opens a URL in the operator's browser; answers the failure text, or nothing
// once the browser has it.
using BrowserOpener = std::function<std::optional<std::string>(const std::string& url)>;

// A request line longer than this, or a request head (line and headers) longer
// than the second, is dropped without a reply: a browser's redirect is far smaller.
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxRequestHead = 32768;

struct ListenerOptions {
  std::uint16_t port = kDiscordReplyPort;
  // How long the listener waits for the browser after it is ready.
  std::chrono::milliseconds deadline{180'000};
  // The longest gap between two looks at the deadline while nothing connects.
  std::chrono::milliseconds accept_pause{120};
  // The longest silence of a connection while its request is being read, and
  // the longest its reply may take to go out.
  std::chrono::milliseconds receive_timeout{5000};
  // The most one connection may take from accept to reply, however it trickles
  // its bytes, so no client holds its place for long.
  std::chrono::milliseconds connection_deadline{10'000};
  // How many connections are read at once, side by side. A browser needs one
  // or two (a preconnect, then the redirect); 16 leaves room for those and a
  // few stray local clients while bounding what others can make us hold (16
  // sockets of at most kMaxRequestHead bytes each). A connection arriving when
  // all are taken pushes out the oldest one that has not sent a request line
  // (else the oldest of all) rather than waiting in the backlog, so clients that
  // connect and stall can never keep the browser's redirect out.
  std::size_t max_connections = 16;
};

// True when the address is on Discord's web site: scheme "https", the host
// exactly "discord.com" (no user name, no port) and a path after it.
bool is_discord_authorize_url(std::string_view url);

// The body of the command discord_login. Blocks the calling thread until
// Discord's redirect arrives, the deadline passes or the listener fails; the
// listener is bound before the browser opens so the reply cannot come early.
SignInResult discord_login(const std::string& url, const std::string& state, const BrowserOpener& open,
                           const ListenerOptions& opts = {});

// The loopback listener alone: binds 127.0.0.1 on opts.port, waits for a
// request under /callback carrying the expected state and answers the code or
// the message. Blocking.
SignInResult await_discord_reply(std::string state, const ListenerOptions& opts = {});

// The decoded value of the first query parameter named key in a request
// target ('+' as a space, %XX escapes, invalid UTF-8 replaced by U+FFFD).
std::optional<std::string> read_query_param(std::string_view target, std::string_view key);

}  // namespace quorix::oauth
