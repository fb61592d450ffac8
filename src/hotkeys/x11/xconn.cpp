// XCB connection set-up and device look-ups for the X11 input backend; XCB so
// that X errors and a lost server are values, never an exit of the process.
#include "hotkeys/x11/xconn.h"

#include <fmt/format.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <string_view>

namespace quorix::x11 {
namespace {

// XCB allocates replies with malloc, so they must go back through free, not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

Result<std::unique_ptr<XConn>> XConn::open(const std::string& display) {
  const char* env = std::getenv("DISPLAY");
  // Besides giving a clearer message than a failed connect, this guarantees that env is a
  // non-empty string wherever display is empty, which the failure text below relies on.
  if (display.empty() && (!env || !*env)) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return fail(wayland && *wayland ? "DISPLAY is not set (a Wayland session without XWayland)" : "DISPLAY is not set");
  }
  int screen = 0;
  std::unique_ptr<XConn> conn(new XConn());
  // xcb_connect returns an object even on failure, and that object still has to be disconnected.
  // Since conn already owns it, each early return below does so. A null name makes XCB read
  // $DISPLAY itself.
  conn->c_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (int code = xcb_connection_has_error(conn->c_)) {
    return fail(
        fmt::format("cannot open X display '{}': {}", display.empty() ? env : display, connection_error_text(code)));
  }
  // xcb_connect stored the screen number from the display name: ":0.1" gives 1, so the loop steps
  // once, to the second screen.
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn->c_));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("the X display has no screen");
  conn->root_ = it.data->root;

  // This reply is cached inside the connection and belongs to it, so it is not wrapped in Reply
  // and must not be freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn->c_, &xcb_input_id);
  if (!ext || !ext->present) return fail("the X server has no XInput extension");
  conn->xi_opcode_ = ext->major_opcode;
  // XInput2 expects each client to announce its version before it uses other XInput2 requests, so
  // this exchange is needed even apart from the check. We announce 2.2.
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(conn->c_, xcb_input_xi_query_version(conn->c_, 2, 2), nullptr));
  if (!version) return fail("the X server did not answer the XInput version query");
  // 2.0 is refused; 2.1, 2.2 and a higher major version pass.
  if (version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
    return fail(fmt::format("the X server speaks XInput {}.{}; raw events during grabs need 2.1",
                            version->major_version, version->minor_version));
  return conn;
}

XConn::~XConn() {
  if (c_) xcb_disconnect(c_);
}

std::uint16_t XConn::xtest_keyboard() const {
  Reply<xcb_input_xi_query_device_reply_t> reply(
      xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL), nullptr));
  if (!reply) return 0;
  // Device records vary in length, so the iterator has to step through them. The type test matters
  // because the XTest pointer carries XTEST in its name too.
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
    if (it.data->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD) continue;
    // The name is not null-terminated; its length comes from the record.
    std::string_view name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
    if (name.find("XTEST") != std::string_view::npos) return it.data->deviceid;
  }
  // 0 can stand for none because XInput2 reserves it for "all devices", so no real device has it.
  return 0;
}

std::uint16_t XConn::master_pointer() const {
  // XCB_NONE asks about this connection's own client pointer.
  Reply<xcb_input_xi_get_client_pointer_reply_t> reply(
      xcb_input_xi_get_client_pointer_reply(c_, xcb_input_xi_get_client_pointer(c_, XCB_NONE), nullptr));
  return reply && reply->set ? reply->deviceid : 2;  // 2 is the server's first master pointer
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection broke (server gone or socket error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a file descriptor failed";
    default:
      return fmt::format("connection error {}", code);
  }
}

std::string protocol_error_text(const xcb_generic_error_t& error) {
  static constexpr std::string_view kNames[] = {
      "",          "BadRequest",       "BadValue",  "BadWindow", "BadPixmap",   "BadAtom", "BadCursor",   "BadFont",
      "BadMatch",  "BadDrawable",      "BadAccess", "BadAlloc",  "BadColormap", "BadGC",   "BadIDChoice", "BadName",
      "BadLength", "BadImplementation"};
  // Core error codes run from 1 to 17 and index the table directly, 3 giving BadWindow. Higher
  // codes belong to extensions, whose numbers the server assigns, so they get a general name.
  const std::string_view name = error.error_code < std::size(kNames) ? kNames[error.error_code] : "extension error";
  return fmt::format("error {} ({}) on request {}.{}", error.error_code, name, error.major_code, error.minor_code);
}

}  // namespace quorix::x11
