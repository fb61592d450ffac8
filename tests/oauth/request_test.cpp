// The listener's text work: query parameters, the address check, what each
// request line gets, and the reply bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oauth/oauth.h"
#include "oauth/request.h"

namespace quorix::oauth {
namespace {

using detail::Reply;

// The browser is sent back to this address, so its port and path have to agree with the listener.
// decide_request answers a target that starts with /callback; another path here would bring the
// login code back to a request that gets the empty reply.
TEST(RedirectUri, IsTheLoopbackCallbackOnTheListenerPort) {
  EXPECT_EQ(discord_redirect_uri(), "http://127.0.0.1:47821/callback");
}

// Each piece of the query is split at its first = before its value is decoded, which is how a=b=c
// stays whole under the name code. Plus signs and percent escapes have to be handled in one pass
// or plus first: a%2Bb+c gives "a+b c", while decoding %2B first would turn that plus into a space
// as well.
TEST(ReadQueryParam, DecodesTheFirstParameterOfThatName) {
  struct Case {
    const char* label;
    std::string target;
    std::string key;
    // Unset means the name is absent and an empty string means it is present without text.
    // decide_request depends on the difference: error= ends the sign-in with a failure, while a
    // missing error lets the code be looked at.
    std::optional<std::string> want;
  };
  // An escape needs two hex digits, else the percent sign stays as text. Bytes are checked as
  // UTF-8 after decoding: %e2%82x%ff gives E2 82, x, FF, where the cut-off E2 82 is one bad
  // sequence and FF another, so the result is U+FFFD, x, U+FFFD.
  const Case cases[] = {
      {"plain value", "/callback?code=abc&state=S", "code", "abc"},
      {"no query at all", "/callback", "state", std::nullopt},
      {"bare word without = is skipped", "/callback?state&code=x", "state", std::nullopt},
      {"empty value is present", "/callback?error=&state=S", "error", ""},
      {"first of two wins", "/callback?state=X&state=S", "state", "X"},
      {"names compare case-sensitively", "/callback?State=S", "state", std::nullopt},
      {"names are not decoded", "/callback?st%61te=S", "state", std::nullopt},
      {"value keeps further =", "/callback?code=a=b=c", "code", "a=b=c"},
      {"plus is a space, %2B a plus that stays", "/callback?code=a%2Bb+c", "code", "a+b c"},
      {"lone percent stays", "/callback?code=50%", "code", "50%"},
      {"percent with one byte after stays", "/callback?code=5%4", "code", "5%4"},
      {"percent with non-hex stays", "/callback?code=%zz", "code", "%zz"},
      {"lower and upper hex", "/callback?code=%c3%A9", "code", "\xC3\xA9"},
      {"invalid UTF-8 becomes U+FFFD", "/callback?code=%e9", "code", "\xEF\xBF\xBD"},
      {"each bad sequence is one U+FFFD", "/callback?code=%e2%82x%ff", "code",
       "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"only the first ? starts the query", "/callback?a=1?code=2&code=3", "code", "3"},
      {"empty pieces are skipped", "/callback?&&code=z&", "code", "z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_query_param(c.target, c.key), c.want) << c.label;
  }
}

TEST(DiscordAddress, OnlyHttpsOnDiscordsOwnHostIsOpened) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // Spellings that a browser would treat as the same place, such as capitals in the scheme or host
  // or an explicit :443, are refused too, because the text is compared as it stands and not
  // normalised first.
  const Case cases[] = {
      {"https://discord.com/oauth2/authorize?client_id=1&state=S", true},
      {"https://discord.com/", true},
      {"https://discord.com", false},
      {"https://discord.co", false},
      {"http://discord.com/oauth2/authorize", false},
      {"HTTPS://discord.com/oauth2/authorize", false},
      {"https://DISCORD.COM/oauth2/authorize", false},
      {"https://discord.com.evil.example/oauth2/authorize", false},
      {"https://discord.com@evil.example/", false},
      {"https://user@discord.com/oauth2/authorize", false},
      {"https://discord.com:443/oauth2/authorize", false},
      {"https://discord.com\\@evil.example/", false},
      {"https://discord.com?/", false},
      {"https:/discord.com/", false},
      {" https://discord.com/", false},
      {"https://evil.example/https://discord.com/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_discord_authorize_url(c.url), c.accepted) << c.url;
  }
}

TEST(SameSecret, NeedsTheSameLengthAndBytes) {
  struct Case {
    std::string received, expected;
    bool same;
  };
  // Both directions of a shared prefix are listed, since comparing just the common length would
  // accept ab for abc. The row abcabc catches a comparison that wraps round the shorter string.
  // Two empty strings count as the same.
  const Case cases[] = {
      {"S", "S", true},         {"abc", "abc", true},   {"abd", "abc", false}, {"ab", "abc", false},
      {"abcabc", "abc", false}, {"", "abc", false},     {"ABC", "abc", false}, {"", "", true},
      {"abc", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::same_secret(c.received, c.expected), c.same) << c.received << " vs " << c.expected;
  }
}

// The checks run in a fixed order: valid UTF-8, then the path, then the state, then error, then
// code. A line that fails an early check never reaches a later one, so a wrong state gives no
// outcome even when a code comes with it.
TEST(DecideRequest, EachRequestLineGetsItsReplyAndOutcome) {
  // No outcome means the request is answered without settling the sign-in. A favicon request or a
  // callback with a foreign state must not end the attempt that is still waiting for its own
  // answer.
  const std::optional<SignInResult> goes_on;
  auto code = [](const char* c) { return std::optional(SignInResult::success(c)); };
  auto fail = [](const char* m) { return std::optional(SignInResult::failure(m)); };
  struct Case {
    const char* label;
    std::string line;
    Reply reply;
    std::optional<SignInResult> outcome;
  };
  // The line is split at Unicode white space, not just ASCII: E3 80 80 is U+3000 and C2 A0 is
  // U+00A0, and both separate the target from its neighbours. C0 AF is a two-byte form of a slash,
  // which UTF-8 forbids, so that line gets no reply at all.
  const Case cases[] = {
      {"matching state answers the code", "GET /callback?code=abc&state=S HTTP/1.1\r\n", Reply::kSuccessPage,
       code("abc")},
      {"other state", "GET /callback?code=abc&state=T HTTP/1.1\r\n", Reply::kFailurePage, goes_on},
      {"longer state sharing the prefix", "GET /callback?code=abc&state=SS HTTP/1.1\r\n", Reply::kFailurePage,
       goes_on},
      {"no state", "GET /callback?code=abc HTTP/1.1\r\n", Reply::kFailurePage, goes_on},
      {"no query", "GET /callback HTTP/1.1\r\n", Reply::kFailurePage, goes_on},
      {"bare state word", "GET /callback?state HTTP/1.1\r\n", Reply::kFailurePage, goes_on},
      {"first state decides", "GET /callback?state=X&state=S&code=a HTTP/1.1\r\n", Reply::kFailurePage, goes_on},
      {"capital State is another name", "GET /callback?State=S&code=a HTTP/1.1\r\n", Reply::kFailurePage, goes_on},
      {"cancelled", "GET /callback?error=access_denied&state=S HTTP/1.1\r\n", Reply::kFailurePage,
       fail("You cancelled the Discord sign-in.")},
      {"empty error", "GET /callback?state=S&error= HTTP/1.1\r\n", Reply::kFailurePage,
       fail("Discord refused the sign-in ().")},
      {"error wins over code", "GET /callback?state=S&error=x&code=y HTTP/1.1\r\n", Reply::kFailurePage,
       fail("Discord refused the sign-in (x).")},
      {"error value is decoded", "GET /callback?state=S&error=server+error%21 HTTP/1.1\r\n", Reply::kFailurePage,
       fail("Discord refused the sign-in (server error!).")},
      {"empty code", "GET /callback?state=S&code= HTTP/1.1\r\n", Reply::kFailurePage,
       fail("Discord came back without a login code. Try again.")},
      {"no code", "GET /callback?state=S HTTP/1.1\r\n", Reply::kFailurePage,
       fail("Discord came back without a login code. Try again.")},
      {"code is decoded", "GET /callback?code=a%2Bb+c&state=S HTTP/1.1\r\n", Reply::kSuccessPage, code("a+b c")},
      {"method is not checked", "POST /callback?code=abc&state=S HTTP/1.1\r\n", Reply::kSuccessPage, code("abc")},
      {"anything may follow /callback", "GET /callbackXYZ?code=abc&state=S HTTP/1.1\r\n", Reply::kSuccessPage,
       code("abc")},
      {"line without LF", "GET /callback?code=abc&state=S HTTP/1.1", Reply::kSuccessPage, code("abc")},
      {"Unicode spaces split the line", "GET\xE3\x80\x80/callback?code=abc&state=S\xC2\xA0HTTP/1.1",
       Reply::kSuccessPage, code("abc")},
      {"other path", "GET /favicon.ico HTTP/1.1\r\n", Reply::kEmpty, goes_on},
      {"path compared case-sensitively", "GET /Callback?code=abc&state=S HTTP/1.1\r\n", Reply::kEmpty, goes_on},
      {"absolute form", "GET http://127.0.0.1:47821/callback?code=abc&state=S HTTP/1.1\r\n", Reply::kEmpty,
       goes_on},
      {"no target", "GET\r\n", Reply::kEmpty, goes_on},
      {"empty line", "", Reply::kEmpty, goes_on},
      {"not UTF-8", "GET /callback?code=abc&state=S\xFF HTTP/1.1\r\n", Reply::kNone, goes_on},
      {"overlong encoding is not UTF-8", "GET /callback\xC0\xAF HTTP/1.1\r\n", Reply::kNone, goes_on},
  };
  for (const Case& c : cases) {
    // S is the awaited state in all rows, which is why SS, T and a first state of X are refused.
    const detail::Decision d = detail::decide_request(c.line, "S");
    // Reply and outcome are compared separately because the failure page goes with both kinds of
    // result: a wrong state shows it and leaves the outcome unset, while a cancelled sign-in shows
    // it and ends with a failure.
    EXPECT_EQ(d.reply, c.reply) << c.label;
    EXPECT_EQ(d.outcome, c.outcome) << c.label;
  }
}

TEST(HttpReply, CarriesTheBodyWithItsLengthAndClosesTheConnection) {
  // An empty body still needs Content-Length: 0, which tells the browser that the response is
  // complete.
  EXPECT_EQ(detail::http_reply(""),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // A real page tests a length other than zero. size() counts bytes, which is the unit
  // Content-Length uses, so a character outside ASCII would count once for each of its UTF-8
  // bytes.
  const std::string_view page = detail::reply_body(Reply::kSuccessPage);
  EXPECT_EQ(detail::http_reply(page),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page));
}

// Each page has its own colour and sentence replaced by the same placeholders, and the remainders
// must then be equal. A style or markup change made to one page alone fails the last comparison.
TEST(ReplyPages, DifferOnlyInHeadingColourAndSentence) {
  struct Case {
    Reply reply;
    const char* colour;
    const char* sentence;
  };
  const Case cases[] = {
      {Reply::kSuccessPage, "#8ec5ff", "Signed in. You can close this tab and return to the app."},
      {Reply::kFailurePage, "#ee6262", "Sign-in did not complete. Close this tab and check the app."},
  };
  std::string normalised[2];
  for (int i = 0; i < 2; ++i) {
    std::string page(detail::reply_body(cases[i].reply));
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html><meta charset=\"utf-8\"><title>QUORIX</title><style>")) << i;
    EXPECT_NE(page.find(std::string("<div class=\"c\"><div class=\"b\">QUORIX</div><p>") + cases[i].sentence +
                        "</p></div>"),
              std::string::npos)
        << i;
    // Seven is the length of a colour such as #8ec5ff, the hash and six digits. Just the first
    // occurrence is replaced, so a colour used twice would leave the two pages different.
    page.replace(page.find(cases[i].colour), 7, "COLOUR");
    page.replace(page.find(cases[i].sentence), std::string_view(cases[i].sentence).size(), "SENTENCE");
    normalised[i] = page;
  }
  EXPECT_EQ(normalised[0], normalised[1]);
  // Passed through http_reply, this empty body gives the zero-length response pinned in the
  // HttpReply test.
  EXPECT_TRUE(detail::reply_body(Reply::kEmpty).empty());
}

}  // namespace
}  // namespace quorix::oauth
