// Presses or releases one X key through XTest on $DISPLAY, as another program's
// input would arrive. Used by the end-to-end tests to reach the program's global
// key capture:  xtest_key <keycode> down|up
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "down") != 0 && std::strcmp(argv[2], "up") != 0)) {
    std::fprintf(stderr, "usage: xtest_key <keycode> down|up\n");
    return 2;
  }
  const long keycode = std::strtol(argv[1], nullptr, 10);
  if (keycode < 8 || keycode > 255) {
    std::fprintf(stderr, "keycode out of range: %s\n", argv[1]);
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 1;
  }
  const bool down = std::strcmp(argv[2], "down") == 0;
  xcb_void_cookie_t sent =
      xcb_test_fake_input_checked(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(keycode),
                                  XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_generic_error_t* error = xcb_request_check(c, sent);
  // The request check waits for the server, so the event is delivered before we leave.
  xcb_disconnect(c);
  if (error) {
    std::fprintf(stderr, "XTest refused the key (error %d)\n", error->error_code);
    std::free(error);
    return 1;
  }
  return 0;
}
