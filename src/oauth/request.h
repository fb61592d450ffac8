// What the listener makes of one request line, and the bytes it answers with.
// Pure text work, so every case can be tried without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "oauth/oauth.h"

namespace quorix::oauth::detail {

enum class Reply {
  kNone,         // close without answering
  kEmpty,        // the reply with an empty body
  kFailurePage,  // the red card
  kSuccessPage,  // the blue card
};

struct Decision {
  Reply reply;
  // Set when this request ends the wait.
  std::optional<SignInResult> outcome;
};

// line: the request line as received, line feed included when there was one.
// expected_state is never empty (the listener refuses to start without one).
Decision decide_request(std::string_view line, std::string_view expected_state);

// The whole HTTP reply for a body: status 200, HTML, length, Connection: close.
std::string http_reply(std::string_view body);
std::string_view reply_body(Reply reply);

// Equal length and bytes, in time that depends only on the received length.
bool same_secret(std::string_view received, std::string_view expected);

}  // namespace quorix::oauth::detail
