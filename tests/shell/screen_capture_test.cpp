// Who may capture the screen: only a top-level QUORIX page, only with a screen
// to capture, and only when the operator said yes. The question is never put
// for a request no answer could make right.
#include "shell/screen_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorix::screen_capture_gate;
using quorix::screen_capture_granted;
using quorix::ScreenCaptureRequest;

// The origin is written without a trailing slash; a row below gives it with one, and both forms
// must be accepted.
constexpr const char* kOurs = "quorixapp://localhost";
constexpr const char* kComms = "quorixapp://localhost/index.html";

TEST(ScreenCapture, OnlyOurTopFrameWithAScreenAndTheOperatorsYesIsGranted) {
  struct Case {
    const char* label;
    ScreenCaptureRequest request;
    bool asked;
    // True in every row where asked is false, so a grant withheld there comes from the request
    // itself and not from the operator's no.
    bool yes;
    bool granted;
  };
  const Case cases[] = {
      {"our top frame, operator agrees", {kOurs, kComms, true}, true, true, true},
      {"the engine's origin with a trailing slash", {"quorixapp://localhost/", kComms, true}, true, true, true},
      {"our top frame, operator refuses", {kOurs, kComms, true}, true, false, false},
      {"a frame of another origin inside our page", {"https://video.example", kComms, true}, false, true, false},
      {"our origin framed inside another page", {kOurs, "https://evil.example/", true}, false, true, false},
      {"a look-alike host", {"quorixapp://localhost.evil", kComms, true}, false, true, false},
      {"a look-alike scheme", {"https://localhost", kComms, true}, false, true, false},
      {"no origin reported", {"", kComms, true}, false, true, false},
      {"no screen to capture", {kOurs, kComms, false}, false, true, false},
  };
  for (const Case& c : cases) {
    auto gate = screen_capture_gate(c.request);
    EXPECT_EQ(gate.ask, c.asked) << c.label;
    // The refusal is empty exactly when the question is to be put, so a gate either asks or gives
    // a reason, never both or neither.
    EXPECT_EQ(gate.refusal.empty(), c.asked) << c.label << ": a refusal says why";
    EXPECT_EQ(screen_capture_granted(c.request, c.yes), c.granted) << c.label;
  }
}

TEST(ScreenCapture, AYesIsWorthNothingOnceTheWindowHasLeftOurPage) {
  ScreenCaptureRequest asked{kOurs, kComms, true};
  // Stops the test here if the request could not be asked about at first, since the refusals below
  // would then prove nothing about the change.
  ASSERT_TRUE(screen_capture_gate(asked).ask);
  ScreenCaptureRequest now = asked;
  now.top_frame_url = "https://elsewhere.example/";
  EXPECT_FALSE(screen_capture_granted(now, true));
  // Starts again from the good request, so that the missing screen alone can cause the second
  // refusal.
  now = asked;
  now.screen_available = false;
  EXPECT_FALSE(screen_capture_granted(now, true)) << "the screen went away while the question was open";
}

TEST(ScreenCapture, RefusalsNameTheOriginThatAsked) {
  auto gate = screen_capture_gate({"https://video.example", kComms, true});
  EXPECT_NE(gate.refusal.find("https://video.example"), std::string::npos) << gate.refusal;
}

}  // namespace
