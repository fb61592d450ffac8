/*
 * Turns one HTTP request line into a decision and the text sent back for it. decide_request checks
 * the line as UTF-8, takes its second white-space piece as the target, and reads state, error and
 * code from the query in that order, so error and code count only once state has matched. The
 * Reply it picks goes to reply_body for the HTML, and http_reply puts the status line and headers
 * in front. The functions work on their arguments alone; the two pages, built on first use, are
 * the only data kept between calls.
 */
#include "oauth/request.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace quorix::oauth {
namespace {

constexpr std::string_view kCallbackPrefix = "/callback";
constexpr std::string_view kCancelled = "access_denied";

// One step of UTF-8 decoding at s[i]. On a bad sequence, len is the length of
// its maximal valid prefix (at least 1), which is what one U+FFFD replaces.
struct Utf8Step {
  bool valid;
  char32_t code_point;
  std::size_t len;
};

// Needs i < s.size(). For E2 82 41 the third byte is out of range, so the result is invalid with
// len 2, and the caller's next step starts at 41 and keeps the letter A.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {true, b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. Stray
  // continuation bytes and F5 to FF reach the last branch and count as one bad byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text that ends inside a sequence is bad too: a final F0 9F gives len 2, which takes the
    // caller exactly to the end.
    if (i + k >= s.size()) return {false, 0, k};
    const unsigned char b = byte(i + k);
    const bool in_range = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return {false, 0, k};
    // Each continuation byte adds six bits: E2 82 AC goes 2, then 130, then 8364, which is U+20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {true, cp, need + 1};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

// Copies valid sequences unchanged and moves on by at least one byte per round, so it ends on any
// input. The result can outgrow the reserved size, since one bad byte becomes three.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.len;
  }
  return out;
}

// Unicode's White_Space set: request lines are split on it as a whole.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The pieces of a valid UTF-8 line between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open, so leading, trailing and repeated white space gives no empty
  // pieces. The pieces are views into line and must not outlive it.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    const Utf8Step step = utf8_step(line, i);
    if (is_white_space(step.code_point)) {
      if (start != std::string_view::npos) pieces.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += step.len;
  }
  if (start != std::string_view::npos) pieces.push_back(line.substr(start));
  return pieces;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view raw) {
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c".
  std::string plus_as_space(raw);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  std::string bytes;
  bytes.reserve(plus_as_space.size());
  for (std::size_t i = 0; i < plus_as_space.size(); ++i) {
    const char c = plus_as_space[i];
    // An escape needs both hex digits inside the text. "%41" gives 4 * 16 + 1 = 65, the letter A,
    // while "%4" at the end or "%zz" is copied as it stands.
    if (c == '%' && i + 2 < plus_as_space.size() && hex_value(plus_as_space[i + 1]) >= 0 &&
        hex_value(plus_as_space[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(plus_as_space[i + 1]) * 16 + hex_value(plus_as_space[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is checked only after all escapes are decoded, because one character may span several:
  // "%C3%A9" is a single letter, and a lone "%FF" becomes U+FFFD.
  return utf8_lossy(bytes);
}

// Fixed pages: nothing from the request is ever written into them.
std::string page(std::string_view heading_colour, std::string_view sentence) {
  // Doubled braces come out of fmt as single CSS braces; only the two plain {} take arguments, the
  // colour first and then the sentence.
  return fmt::format(
      "<!DOCTYPE html><meta charset=\"utf-8\"><title>QUORIX</title><style>"
      "body{{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;text-align:center;"
      "background:radial-gradient(900px 480px at 50% 38%,rgba(47,111,219,.14),transparent 65%),#0a1019;"
      "color:#d6e1eb;font-family:\"IBM Plex Sans\",\"Segoe UI\",system-ui,sans-serif}}"
      ".c{{padding:28px 40px;border:1px solid rgba(216,176,74,.28);border-radius:6px;"
      "background:linear-gradient(180deg,rgba(14,26,46,.92),rgba(6,12,22,.94))}}"
      ".b{{font-weight:700;font-size:26px;line-height:1;"
      "font-family:\"IBM Plex Sans Condensed\",\"Arial Narrow\",sans-serif;letter-spacing:.18em;"
      "color:{};margin-bottom:14px}}"
      ".b::after{{content:\"\";display:block;width:120px;height:1px;margin:14px auto 0;"
      "background:rgba(216,176,74,.45)}}"
      "p{{font-size:13px;color:#93a6ba;margin:0}}"
      "</style><div class=\"c\"><div class=\"b\">QUORIX</div><p>{}</p></div>",
      heading_colour, sentence);
}

}  // namespace

// The first piece with the key wins, and the key is compared undecoded. Splitting comes before
// decoding, so "code=x%26y" gives "x&y" whole. "code=" gives an empty string, whereas a bare
// "code" without an equals sign is passed over.
std::optional<std::string> read_query_param(std::string_view target, std::string_view key) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

namespace detail {

bool same_secret(std::string_view received, std::string_view expected) {
  // An empty expected value must be handled here, since the loop below takes a remainder by its
  // size.
  if (expected.empty()) return received.empty();
  // Every received byte is compared whatever came before, so the time taken
  // tells a caller nothing about how much of the expected state matched.
  unsigned diff = received.size() != expected.size() ? 1u : 0u;
  for (std::size_t i = 0; i < received.size(); ++i) {
    // The remainder keeps the index in range when received is longer. "abcabc" against "abc"
    // differs in no byte here, and only the length test above makes it fail.
    diff |= static_cast<unsigned char>(received[i]) ^ static_cast<unsigned char>(expected[i % expected.size()]);
  }
  return diff == 0;
}

Decision decide_request(std::string_view line, std::string_view expected_state) {
  if (!valid_utf8(line)) return {Reply::kNone, std::nullopt};
  const auto pieces = split_white_space(line);
  if (pieces.size() < 2) return {Reply::kEmpty, std::nullopt};
  const std::string_view target = pieces[1];
  // Requests for other paths, such as /favicon.ico, get an empty reply and no outcome, so they do
  // not end the wait.
  if (!target.starts_with(kCallbackPrefix)) return {Reply::kEmpty, std::nullopt};

  // A missing state is treated as an empty one, which cannot match because expected_state is never
  // empty.
  const std::string state = read_query_param(target, "state").value_or("");
  // The page reports failure but no outcome is set, so a request with the wrong state cannot end a
  // sign-in still under way.
  if (!same_secret(state, expected_state)) return {Reply::kFailurePage, std::nullopt};

  // error is read before code, so a target that carries both counts as a refusal.
  if (const auto error = read_query_param(target, "error")) {
    if (*error == kCancelled) return {Reply::kFailurePage, SignInResult::failure("You cancelled the Discord sign-in.")};
    return {Reply::kFailurePage, SignInResult::failure(fmt::format("Discord refused the sign-in ({}).", *error))};
  }
  if (auto code = read_query_param(target, "code"); code && !code->empty()) {
    return {Reply::kSuccessPage, SignInResult::success(std::move(*code))};
  }
  return {Reply::kFailurePage, SignInResult::failure("Discord came back without a login code. Try again.")};
}

// The views point into function-local statics, so they stay valid after the call. kNone and kEmpty
// both give an empty body, so the caller has to tell them apart by the Reply itself.
std::string_view reply_body(Reply reply) {
  static const std::string failure = page("#ee6262", "Sign-in did not complete. Close this tab and check the app.");
  static const std::string success = page("#8ec5ff", "Signed in. You can close this tab and return to the app.");
  switch (reply) {
    case Reply::kSuccessPage:
      return success;
    case Reply::kFailurePage:
      return failure;
    case Reply::kNone:
    case Reply::kEmpty:
      break;
  }
  return {};
}

std::string http_reply(std::string_view body) {
  // size() counts bytes, as Content-Length requires, and an empty body gives a length of 0.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

}  // namespace detail
}  // namespace quorix::oauth
