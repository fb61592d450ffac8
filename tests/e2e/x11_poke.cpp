// Acts on $DISPLAY the way another program or the window manager would, for the
// end-to-end tests of the side windows:
//   x11_poke click <x> <y>      moves the pointer there and clicks button 1 (XTest)
//   x11_poke close <title>      asks the top-level window with that title to close
//                               (WM_DELETE_WINDOW, what Alt+F4 sends)
//   x11_poke states <title>     prints the _NET_WM_STATE atoms that window carries,
//                               one name a line (what a taskbar or pager reads)
//   x11_poke focused <title>    exits 0 when that window holds the keyboard focus,
//                               1 when it does not (yet)
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return a;
}

std::string text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1024), nullptr);
  std::string out;
  if (reply && reply->type != XCB_NONE) {
    out.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
  }
  std::free(reply);
  return out;
}

bool checked(xcb_connection_t* c, xcb_void_cookie_t cookie, const char* what) {
  if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
    std::fprintf(stderr, "%s refused (error %d)\n", what, e->error_code);
    std::free(e);
    return false;
  }
  return true;
}

int click(xcb_connection_t* c, xcb_window_t root, int x, int y) {
  bool ok = checked(c, xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0), "motion");
  ok = ok && checked(c, xcb_test_fake_input_checked(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0), "press");
  ok = ok &&
       checked(c, xcb_test_fake_input_checked(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0), "release");
  return ok ? 0 : 1;
}

xcb_window_t top_level(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return XCB_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  xcb_window_t found = XCB_NONE;
  for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
    if (text_property(c, children[i], net_wm_name, utf8) == title ||
        text_property(c, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title) {
      found = children[i];
    }
  }
  std::free(tree);
  if (found == XCB_NONE) std::fprintf(stderr, "no top-level window titled %s\n", title.c_str());
  return found;
}

int print_states(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_window_t w = top_level(c, root, title);
  if (w == XCB_NONE) return 1;
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 1024),
                                       nullptr);
  if (reply && reply->format == 32) {
    const auto* states = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) {
      auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, states[i]), nullptr);
      if (name) std::printf("%.*s\n", xcb_get_atom_name_name_length(name), xcb_get_atom_name_name(name));
      std::free(name);
    }
  }
  std::free(reply);
  return 0;
}

int focused(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_window_t w = top_level(c, root, title);
  if (w == XCB_NONE) return 1;
  auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  const bool has = reply && reply->focus == w;
  std::free(reply);
  return has ? 0 : 1;
}

int close_window(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), delete_window = atom(c, "WM_DELETE_WINDOW");
  const xcb_window_t found = top_level(c, root, title);
  if (found == XCB_NONE) return 1;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = found;
  ev.type = protocols;
  ev.data.data32[0] = delete_window;
  ev.data.data32[1] = XCB_CURRENT_TIME;
  return checked(c, xcb_send_event_checked(c, 0, found, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev)),
                 "close")
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool is_click = argc == 4 && std::strcmp(argv[1], "click") == 0;
  const bool is_close = argc == 3 && std::strcmp(argv[1], "close") == 0;
  const bool is_states = argc == 3 && std::strcmp(argv[1], "states") == 0;
  const bool is_focused = argc == 3 && std::strcmp(argv[1], "focused") == 0;
  if (!is_click && !is_close && !is_states && !is_focused) {
    std::fprintf(stderr,
                 "usage: x11_poke click <x> <y> | x11_poke close <title> | x11_poke states <title>"
                 " | x11_poke focused <title>\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 1;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  int rc = is_click   ? click(c, root, std::atoi(argv[2]), std::atoi(argv[3]))
           : is_states  ? print_states(c, root, argv[2])
           : is_focused ? focused(c, root, argv[2])
                        : close_window(c, root, argv[2]);
  xcb_disconnect(c);
  return rc;
}
