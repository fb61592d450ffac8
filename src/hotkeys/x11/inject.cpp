// Keystroke injection through XTest FakeInput, the X server's own synthetic
// input path; each stroke is recorded first so the keyboard capture can tell
// it from other clients' XTest input.
#include <fmt/format.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "base/log.h"
#include "hotkeys/key_table.h"
#include "hotkeys/x11/internal.h"

namespace quorix::x11 {

void InjectLedger::record(std::uint8_t keycode, bool down, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.push_back({keycode, down, now + kDeadline});
}

bool InjectLedger::claim(std::uint32_t keycode, bool down, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  while (!entries_.empty() && entries_.front().deadline < now) entries_.pop_front();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->keycode == keycode && it->down == down) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

Injector::~Injector() = default;

std::size_t Injector::inject(std::span<const KeyStroke> strokes) {
  std::lock_guard<std::mutex> guard(lock_);
  if (conn_ && conn_->error()) conn_.reset();
  if (!conn_) {
    auto opened = XConn::open(shared_.display);
    if (!opened) {
      if (!warned_) log(fmt::format("[keysend] cannot reach the X server to send keys ({})", opened.error()));
      warned_ = true;
      return 0;
    }
    conn_ = std::move(*opened);
    warned_ = false;
  }
  xcb_connection_t* c = conn_->get();
  std::vector<xcb_void_cookie_t> sent;
  sent.reserve(strokes.size());
  // All requests go out in one write, so the server takes the tap as one
  // run of input.
  for (const KeyStroke& stroke : strokes) {
    const KeyRow* row = key_for_vk(stroke.vk);
    if (!row || row->x_keycode > 255) continue;
    const auto keycode = static_cast<std::uint8_t>(row->x_keycode);
    shared_.ledger.record(keycode, !stroke.up);
    sent.push_back(xcb_test_fake_input_checked(c, stroke.up ? XCB_KEY_RELEASE : XCB_KEY_PRESS, keycode,
                                               XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
  }
  xcb_flush(c);
  std::size_t accepted = 0;
  for (xcb_void_cookie_t cookie : sent) {
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
      log(fmt::format("[keysend] the X server refused an injected keystroke: {}", protocol_error_text(*error)));
      std::free(error);
      continue;
    }
    ++accepted;
  }
  // A broken connection answers every check without an error.
  return conn_->error() ? 0 : accepted;
}

}  // namespace quorix::x11
