// libFuzzer target: one request line through the loopback listener's
// decision. Input: one length byte, that many bytes of expected state (a
// fixed state when that leaves it empty), then the request line.
// Invariants checked:
// - only a line that is not UTF-8 is dropped without a reply, judged by the
//   updater's own, separately written UTF-8 check;
// - the success page always carries a non-empty code, and only it does;
// - a sign-in outcome needs the request's state to be the expected one;
// - every decoded query value is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oauth/request.h"
#include "support/fuzz_check.h"
#include "update/signature.h"

using namespace quorix;
using fuzz::check;
using oauth::detail::Reply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t state_len = std::min<std::size_t>(data[0], size - 1);
  std::string_view state(reinterpret_cast<const char*>(data + 1), state_len);
  if (state.empty()) state = "Qx7-state";
  const std::string_view line(reinterpret_cast<const char*>(data + 1 + state_len), size - 1 - state_len);

  const auto decision = oauth::detail::decide_request(line, state);
  check((decision.reply == Reply::kNone) == !update::detail::valid_utf8(line),
        "only a line that is not UTF-8 goes unanswered");
  if (decision.reply == Reply::kNone || decision.reply == Reply::kEmpty)
    check(!decision.outcome, "no outcome without a page");
  if (decision.reply == Reply::kSuccessPage)
    check(decision.outcome && decision.outcome->ok() && !decision.outcome->text().empty(),
          "the success page carries a code");
  if (decision.outcome && decision.outcome->ok())
    check(decision.reply == Reply::kSuccessPage, "a code comes with the success page");
  if (decision.outcome) {
    // The same line against any other state ends nothing.
    const std::string other = std::string(state) + "~";
    const auto refused = oauth::detail::decide_request(line, other);
    check(refused.reply == Reply::kFailurePage && !refused.outcome, "another state ends nothing");
  }

  for (std::string_view key : {"state", "code", "error"})
    if (const auto value = oauth::read_query_param(line, key))
      check(update::detail::valid_utf8(*value), "a decoded query value is UTF-8");
  return 0;
}
