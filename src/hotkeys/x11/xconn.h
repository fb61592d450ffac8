// XCB connections for the X11 input backend: XCB rather than Xlib because an X
// error or a lost server comes back here as a value we can log, never as the
// process exit Xlib's default handlers make of it.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace quorix::x11 {

// One connection to the X server with the root window and XInput2's opcode.
class XConn {
 public:
  // Opens a connection to `display` (empty: $DISPLAY) and checks that the
  // server speaks XInput 2.1 or later, which delivers raw events to us even
  // while another client holds the keyboard or pointer grab.
  static Result<std::unique_ptr<XConn>> open(const std::string& display);
  ~XConn();
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  std::uint8_t xi_opcode() const { return xi_opcode_; }
  int fd() const { return xcb_get_file_descriptor(c_); }
  // Zero while the connection is usable, else XCB's error code.
  int error() const { return xcb_connection_has_error(c_); }

  // The slave keyboard XTest injects through ("Virtual core XTEST keyboard"),
  // or 0 when the server has none.
  std::uint16_t xtest_keyboard() const;
  // The master pointer whose button state answers for the side buttons.
  std::uint16_t master_pointer() const;

 private:
  XConn() = default;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint8_t xi_opcode_ = 0;
};

// A readable text for one of XCB's connection error codes.
std::string connection_error_text(int code);
// "error 8 (BadMatch) on request 131.46" for an X protocol error.
std::string protocol_error_text(const xcb_generic_error_t& error);

}  // namespace quorix::x11
