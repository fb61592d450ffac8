// Who may capture the screen. Decided here without Qt, so the rule is tested
// without a display; web_window.cpp feeds it what the engine reports and asks
// the operator in between.
//
// Qt WebEngine 6.4 has no source picker: a granted request shares the whole
// first screen the X server lists, with everything on it. So nothing is granted
// without the operator's word, and only to a top-level QUORIX page. The engine
// reports only the requesting frame's origin; a frame counts as the top frame
// when that origin is ours and the window's top-level document is ours too
// (a frame of another origin reports its own origin and is refused; our own
// pages frame no page of our origin).
#pragma once

#include <string>

namespace quorix {

struct ScreenCaptureRequest {
  std::string requesting_origin;  // of the frame that asked, as the engine has it
  std::string top_frame_url;      // the window's top-level document now
  bool screen_available = false;  // a screen exists that this engine can capture
};

struct ScreenCaptureGate {
  bool ask = false;     // put the question to the operator
  std::string refusal;  // otherwise why not, for the log
};

// Before the question: refuses what no answer could make right.
ScreenCaptureGate screen_capture_gate(const ScreenCaptureRequest& request);

// After the operator answered, on the request as it stands then (the window
// may have moved on while the question was open).
bool screen_capture_granted(const ScreenCaptureRequest& now, bool operator_agreed);

}  // namespace quorix
