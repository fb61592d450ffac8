// The XInput2 raw-event loop behind both captures: raw events on the root
// window are listen-only (every key still reaches the focused game) and keep
// arriving while another client holds the keyboard or pointer grab.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "hotkeys/x11/xconn.h"

namespace quorix::x11 {

struct RawInput {
  bool key = true;  // a key, else a pointer button
  bool down = false;
  std::uint32_t detail = 0;  // the X keycode or button number
  std::uint16_t source = 0;  // the slave device it came from
};

class RawCapture {
 public:
  enum class Source { Keys, Buttons };
  enum class End { Removed, ConnectionLost };

  // Its own connection, selecting raw key or raw button events on the root
  // window of every master device. `what` names it in log lines.
  static Result<std::unique_ptr<RawCapture>> open(const std::string& display, Source source, std::string what);
  ~RawCapture();

  // Hands each raw event to on_event, and calls on_tick every tick_ms (never
  // when 0), on the calling thread, until remove() or until the server goes.
  End run(const std::function<void(const RawInput&)>& on_event, std::uint32_t tick_ms,
          const std::function<void()>& on_tick);
  // From any thread, any number of times: the loop ends at its next wake.
  void remove();

  XConn& conn() { return *conn_; }

 private:
  RawCapture() = default;
  void handle(xcb_generic_event_t* event, const std::function<void(const RawInput&)>& on_event);

  std::unique_ptr<XConn> conn_;
  std::string what_;
  int wake_fd_ = -1;
  std::atomic<bool> removed_{false};
};

}  // namespace quorix::x11
