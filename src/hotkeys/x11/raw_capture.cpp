// The XInput2 raw-event loop through XCB: listen-only and grab-proof capture
// on its own connection, where a lost server ends the loop with a log line.
#include "hotkeys/x11/raw_capture.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdlib>

#include "base/log.h"

namespace quorix::x11 {

Result<std::unique_ptr<RawCapture>> RawCapture::open(const std::string& display, Source source, std::string what) {
  auto conn = XConn::open(display);
  if (!conn) return fail(conn.error());
  std::unique_ptr<RawCapture> capture(new RawCapture());
  capture->conn_ = std::move(*conn);
  capture->what_ = std::move(what);
  // From here each failed return destroys the half-built capture, which closes its connection and,
  // once opened, this descriptor. Non-blocking, so the write in remove() can never stall its
  // caller.
  capture->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (capture->wake_fd_ < 0) return fail(fmt::format("eventfd failed (errno {})", errno));

  // The request carries a header followed directly by mask_len 32-bit words. Placing the one word
  // right behind the header lets &mask.head send both.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{};
  mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  mask.head.mask_len = 1;
  mask.bits = source == Source::Keys
                  ? XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE
                  : XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
  xcb_connection_t* c = capture->conn_->get();
  // The checked form waits for the server's verdict, so a refusal fails the install here instead
  // of turning up later in the event loop as a logged and ignored error.
  if (xcb_generic_error_t* error =
          xcb_request_check(c, xcb_input_xi_select_events_checked(c, capture->conn_->root(), 1, &mask.head))) {
    std::string text = protocol_error_text(*error);
    std::free(error);
    return fail(fmt::format("selecting XInput2 raw events failed: {}", text));
  }
  return capture;
}

RawCapture::~RawCapture() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RawCapture::remove() {
  // The flag is set before the write, so a loop woken by the descriptor is sure to find it set.
  // Later calls return here; a call made before run() makes run() return at once.
  if (removed_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void RawCapture::handle(xcb_generic_event_t* event, const std::function<void(const RawInput&)>& on_event) {
  // The top bit marks events another client sent with SendEvent and is not part of the type. Type
  // 0 is an error, not an event.
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == 0) {
    log(fmt::format("[hook] X error on the {} capture: {} -- ignored", what_,
                    protocol_error_text(*reinterpret_cast<xcb_generic_error_t*>(event))));
    return;
  }
  if (type != XCB_GE_GENERIC) return;
  auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
  // Extensions share the generic event type, and the server assigns their opcodes at run time, so
  // event_type means something only after this match.
  if (ge->extension != conn_->xi_opcode()) return;
  // The four raw event types share one layout.
  auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
  RawInput in;
  switch (ge->event_type) {
    case XCB_INPUT_RAW_KEY_PRESS:
      in = {true, true, raw->detail, raw->sourceid};
      break;
    case XCB_INPUT_RAW_KEY_RELEASE:
      in = {true, false, raw->detail, raw->sourceid};
      break;
    case XCB_INPUT_RAW_BUTTON_PRESS:
      in = {false, true, raw->detail, raw->sourceid};
      break;
    case XCB_INPUT_RAW_BUTTON_RELEASE:
      in = {false, false, raw->detail, raw->sourceid};
      break;
    default:
      return;
  }
  on_event(in);
}

RawCapture::End RawCapture::run(const std::function<void(const RawInput&)>& on_event, std::uint32_t tick_ms,
                                const std::function<void()>& on_tick) {
  using Clock = std::chrono::steady_clock;
  xcb_connection_t* c = conn_->get();
  const auto period = std::chrono::milliseconds(tick_ms);
  auto next_tick = Clock::now() + period;
  while (!removed_.load()) {
    // XCB may already have read events off the socket into its own queue, where poll() cannot see
    // them. Draining the queue before sleeping keeps them from waiting for the next input.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      handle(event, on_event);
      std::free(event);
      // on_event may itself call remove(); the events still queued are then not delivered.
      if (removed_.load()) return End::Removed;
    }
    // A null event means either an empty queue or a dead connection. Asking after the drain tells
    // them apart and still delivers what arrived before the break.
    if (int code = conn_->error()) {
      log(fmt::format("[hook] X connection of the {} capture lost ({}) -- the {} capture has ended", what_,
                      connection_error_text(code), what_));
      return End::ConnectionLost;
    }
    // -1 sleeps until input or remove(). With a 250 ms tick and 100 ms already spent, the wait is
    // at most 150 ms; an overdue tick gives 0, a poll that does not sleep.
    int timeout = -1;
    if (tick_ms) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      log(fmt::format("[hook] waiting for X events on the {} capture failed (errno {}) -- the {} capture has ended",
                      what_, errno, what_));
      return End::ConnectionLost;
    }
    // Checked after every wake, whatever caused it, so steady input that keeps poll() from timing
    // out does not hold back the tick.
    if (tick_ms && Clock::now() >= next_tick) {
      // A late tick is not made up for: the next one is a full period away.
      next_tick = Clock::now() + period;
      on_tick();
    }
  }
  return End::Removed;
}

}  // namespace quorix::x11
