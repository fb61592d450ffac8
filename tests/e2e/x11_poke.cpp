// Acts on $DISPLAY the way another program or the window manager would, for the
// end-to-end tests of the side windows:
//   x11_poke click <x> <y> [b]  moves the pointer there and clicks button b (XTest;
//                               default 1, the left button)
//   x11_poke close <title>      asks the top-level window with that title to close
//                               (WM_DELETE_WINDOW, what Alt+F4 sends)
//   x11_poke describe <title>   prints that window as the window manager has it,
//                               one fact a line: "state NAME", "type NAME",
//                               "frame_extents L R T B", "outer X Y W H" (the
//                               top-level window around it: the frame under a
//                               reparenting manager), "client X Y W H",
//                               "viewable 0|1" and "workarea X Y W H" (the
//                               screen less panels)
//                               "override_redirect 0|1", "managed 0|1" (WM_STATE:
//                               a manager took it), "input 0|1" (WM_HINTS:
//                               whether it asks for the keyboard) and
//                               "transient 1" when it is transient for a window
//   x11_poke focused <title> [pid]
//                               exits 0 when that window (of process pid) holds
//                               the keyboard focus, 1 when it does not (yet)
//   x11_poke top <x> <y>        prints the title of the top-level window seen at
//                               that point of the screen (the highest shown one
//                               there; a frame is named by the client inside it)
//   x11_poke pointer <x> <y>    moves the pointer there (XTest)
//   x11_poke button down|up [b] presses or releases button b (default 1) where
//                               the pointer is (XTest)
//   x11_poke watch <seconds>    counts for that long the events that can change
//                               the stacking of the root's children (map,
//                               configure, circulate, reparent) and prints
//                               "stacking_events N" (for the benchmarks)
//   x11_poke game <title>       a stand-in game window: a normal window of the
//                               screen's whole size less a margin; prints
//                               "ready", then "click X Y" for each button press
//                               and "focus in|out" as it gains or loses the
//                               keyboard; reads "activate" (asks the window
//                               manager to make it the active window, or takes
//                               the focus and the top itself on a bare server)
//                               and "fullscreen" (_NET_WM_STATE_FULLSCREEN, or
//                               the whole screen and the top on a bare server)
//                               and "below <title>" (asks to go just under that
//                               window: what a manager that keeps its windows
//                               under the unmanaged ones does at a raise; a
//                               manager's frame refuses it) from its standard
//                               input, and ends with it
//   x11_poke menu               exits 0 when a popup menu is on screen, printing
//                               "menu X Y W H" for the topmost, 1 when none is (yet)
//   x11_poke cover <title> <x> <y> <w> <h> [keep-top]
//                               a window no manager touches and that holds no
//                               client (override-redirect, as a screen locker, a
//                               menu or a notification is) at that place, titled
//                               for the tests; prints "ready" once it is on
//                               screen; with keep-top it raises itself again
//                               whenever something covers it, as lockers do; ends
//                               with its standard input
//   x11_poke stack              prints the root's shown children, bottom first,
//                               one title a line ("(untitled)" for a window
//                               without one)
//   x11_poke pixel <x> <y>      prints "R G B" (0-255 each), the colour the screen
//                               shows at that point
//   x11_poke resize <title> <w> <h> [<w> <h>...]
//                               resizes that window to w x h as the operator would:
//                               through the window manager (_NET_MOVERESIZE_WINDOW
//                               from a pager, which managers take as they take a
//                               drag of the frame's edge), or on a bare server,
//                               where nobody else would, by configuring it; each
//                               further size in a row after it, as a drag does
//   x11_poke move <title> <x> <y>
//                               moves that window's inside there, as a drag of
//                               its frame would, in the same ways
//   x11_poke maximise <title> on|off
//                               maximises or restores that window through the
//                               window manager (_NET_WM_STATE), as its title
//                               bar's button does
//   x11_poke tray               a system tray host (the XEmbed system tray
//                               protocol, as panels run it): prints "ready" once
//                               it holds the tray, then "docked X Y W H" for each
//                               icon it takes; runs until its standard input closes
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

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

// A 32-bit client message of `type` about `window`, sent to `to` with `mask`.
xcb_void_cookie_t send_message(xcb_connection_t* c, xcb_window_t to, std::uint32_t mask, xcb_window_t window,
                               xcb_atom_t type, std::initializer_list<std::uint32_t> data) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = type;
  std::copy(data.begin(), data.end(), ev.data.data32);
  return xcb_send_event_checked(c, 0, to, mask, reinterpret_cast<const char*>(&ev));
}

// Waits for the X server or the standard input. The tools that run end with
// their standard input, so the test that started one never leaves it behind.
// Answers the exit code once the connection failed or the input closed; what
// came on the input is added to `input`.
std::optional<int> wait_for_x_or_input(xcb_connection_t* c, std::string& input) {
  if (xcb_connection_has_error(c)) return 1;
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return 1;
  if (fds[1].revents) {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    input.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

int click(xcb_connection_t* c, xcb_window_t root, int x, int y, std::uint8_t button) {
  bool ok = checked(c, xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0), "motion");
  ok = ok &&
       checked(c, xcb_test_fake_input_checked(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, root, 0, 0, 0), "press");
  ok = ok && checked(c, xcb_test_fake_input_checked(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root, 0, 0, 0),
                     "release");
  return ok ? 0 : 1;
}

// A client window: a child of the root on a bare server, inside the manager's
// frame under a reparenting one, so the whole tree is searched.
xcb_window_t find_titled(xcb_connection_t* c, xcb_window_t parent, const std::string& title, xcb_atom_t net_wm_name,
                         xcb_atom_t utf8) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
  if (!tree) return XCB_NONE;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  xcb_window_t found = XCB_NONE;
  const int n = xcb_query_tree_children_length(tree);
  for (int i = 0; i < n && found == XCB_NONE; ++i) {
    if (text_property(c, children[i], net_wm_name, utf8) == title ||
        text_property(c, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title) {
      found = children[i];
    }
  }
  for (int i = 0; i < n && found == XCB_NONE; ++i) found = find_titled(c, children[i], title, net_wm_name, utf8);
  std::free(tree);
  return found;
}

xcb_window_t top_level(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_window_t found = find_titled(c, root, title, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"));
  if (found == XCB_NONE) std::fprintf(stderr, "no top-level window titled %s\n", title.c_str());
  return found;
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, const char* property, xcb_atom_t type) {
  std::vector<std::uint32_t> out;
  auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom(c, property), type, 0, 1024), nullptr);
  if (reply && reply->format == 32) {
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    out.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return out;
}

void print_atoms(xcb_connection_t* c, const char* prefix, const std::vector<std::uint32_t>& atoms) {
  for (std::uint32_t a : atoms) {
    auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
    if (name) std::printf("%s%.*s\n", prefix, xcb_get_atom_name_name_length(name), xcb_get_atom_name_name(name));
    std::free(name);
  }
}

// A window's rectangle in root coordinates.
bool root_rect(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, int out[4]) {
  auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
  const bool ok = geo && at;
  if (ok) {
    out[0] = at->dst_x;
    out[1] = at->dst_y;
    out[2] = geo->width;
    out[3] = geo->height;
  }
  std::free(geo);
  std::free(at);
  return ok;
}

int describe(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_window_t w = top_level(c, root, title);
  if (w == XCB_NONE) return 1;
  print_atoms(c, "state ", cardinals(c, w, "_NET_WM_STATE", XCB_ATOM_ATOM));
  print_atoms(c, "type ", cardinals(c, w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM));
  const auto extents = cardinals(c, w, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
  if (extents.size() == 4) std::printf("frame_extents %u %u %u %u\n", extents[0], extents[1], extents[2], extents[3]);
  // The ancestor that is a child of the root is what stacks and takes clicks.
  xcb_window_t outer = w;
  for (;;) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, outer), nullptr);
    const xcb_window_t parent = tree ? tree->parent : root;
    std::free(tree);
    if (parent == root || parent == XCB_NONE) break;
    outer = parent;
  }
  int r[4];
  if (root_rect(c, root, outer, r)) std::printf("outer %d %d %d %d\n", r[0], r[1], r[2], r[3]);
  if (root_rect(c, root, w, r)) std::printf("client %d %d %d %d\n", r[0], r[1], r[2], r[3]);
  auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  std::printf("viewable %d\n", attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE ? 1 : 0);
  std::printf("override_redirect %d\n", attrs && attrs->override_redirect ? 1 : 0);
  // A manager marks each window it manages with WM_STATE.
  auto* wm_state = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, atom(c, "WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  std::printf("managed %d\n", wm_state && wm_state->type != XCB_NONE ? 1 : 0);
  std::free(wm_state);
  std::free(attrs);
  // WM_NORMAL_HINTS: flags, then (from the sixth field) the smallest size, where
  // flag 16 says there is one.
  const auto normal = cardinals(c, w, "WM_NORMAL_HINTS", XCB_ATOM_WM_SIZE_HINTS);
  if (normal.size() >= 7 && (normal[0] & 16)) std::printf("smallest %u %u\n", normal[5], normal[6]);
  // WM_HINTS: flags, then input; without the input flag a manager may focus it.
  const auto hints = cardinals(c, w, "WM_HINTS", XCB_ATOM_WM_HINTS);
  std::printf("input %d\n", hints.size() >= 2 && (hints[0] & 1) ? (hints[1] ? 1 : 0) : 1);
  auto* transient = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1), nullptr);
  if (transient && transient->type != XCB_NONE && xcb_get_property_value_length(transient) > 0) {
    std::printf("transient 1\n");
  }
  std::free(transient);
  const auto area = cardinals(c, root, "_NET_WORKAREA", XCB_ATOM_CARDINAL);
  if (area.size() >= 4) {
    std::printf("workarea %u %u %u %u\n", area[0], area[1], area[2], area[3]);
  } else if (root_rect(c, root, root, r)) {
    std::printf("workarea %d %d %d %d\n", r[0], r[1], r[2], r[3]);
  }
  return 0;
}

// With `pid` (not 0), the focused window must also belong to that process
// (_NET_WM_PID): two programs' windows may share a title.
int focused(xcb_connection_t* c, xcb_window_t root, const std::string& title, std::uint32_t pid) {
  auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
  std::free(reply);
  if (pid != 0) {
    const bool titled = text_property(c, focus, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING")) == title;
    const auto owner = cardinals(c, focus, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    return titled && owner.size() == 1 && owner[0] == pid ? 0 : 1;
  }
  const xcb_window_t w = top_level(c, root, title);
  return w != XCB_NONE && focus == w ? 0 : 1;
}

int close_window(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), delete_window = atom(c, "WM_DELETE_WINDOW");
  const xcb_window_t found = top_level(c, root, title);
  if (found == XCB_NONE) return 1;
  return checked(c,
                 send_message(c, found, XCB_EVENT_MASK_NO_EVENT, found, protocols, {delete_window, XCB_CURRENT_TIME}),
                 "close")
             ? 0
             : 1;
}

// A popup menu is a window of a program (it names its class) that the window
// manager does not manage (override-redirect), on screen. Prints where the
// topmost one is, so that a test can click its entries.
int menu_shown(xcb_connection_t* c, xcb_window_t root) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 1;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  xcb_window_t found = XCB_NONE;
  for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && found == XCB_NONE; --i) {
    auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->override_redirect &&
        !text_property(c, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).empty())
      found = children[i];
    std::free(attrs);
  }
  std::free(tree);
  if (found == XCB_NONE) return 1;
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, found), nullptr);
  if (!g) return 1;
  std::printf("menu %d %d %d %d\n", g->x, g->y, g->width, g->height);
  std::free(g);
  return 0;
}

// The tray of the freedesktop.org system tray protocol: the owner of the
// selection _NET_SYSTEM_TRAY_S0 announces itself with a MANAGER message on the
// root window, and an icon asks to be docked with a SYSTEM_TRAY_REQUEST_DOCK
// opcode message; the host reparents the icon's window into its own, maps it
// and tells it so with XEMBED_EMBEDDED_NOTIFY.
int tray(xcb_connection_t* c, const xcb_screen_t* screen) {
  constexpr int kIcon = 24;
  const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S0"), opcode = atom(c, "_NET_SYSTEM_TRAY_OPCODE"),
                   manager = atom(c, "MANAGER"), xembed = atom(c, "_XEMBED");
  // Top right, out of the window manager's hands like a panel's.
  const xcb_window_t host = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, host, screen->root, screen->width_in_pixels - 8 * kIcon, 0, 8 * kIcon,
                    kIcon, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, host);
  xcb_set_selection_owner(c, host, selection, XCB_CURRENT_TIME);
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool ours = owner && owner->owner == host;
  std::free(owner);
  if (!ours) {
    std::fprintf(stderr, "another tray holds the screen\n");
    return 1;
  }
  send_message(c, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, screen->root, manager,
               {XCB_CURRENT_TIME, selection, host});
  xcb_flush(c);
  std::printf("ready\n");
  std::fflush(stdout);
  int docked = 0;
  std::string input;
  for (;;) {
    if (const auto code = wait_for_x_or_input(c, input)) return *code;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      const auto* msg = reinterpret_cast<const xcb_client_message_event_t*>(ev);
      if ((ev->response_type & ~0x80) == XCB_CLIENT_MESSAGE && msg->type == opcode && msg->data.data32[1] == 0) {
        const xcb_window_t icon = msg->data.data32[2];
        const int x = docked++ * kIcon;
        xcb_reparent_window(c, icon, host, static_cast<std::int16_t>(x), 0);
        const std::uint32_t size[] = {kIcon, kIcon};
        xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_map_window(c, icon);
        // XEMBED_EMBEDDED_NOTIFY (0), from the host, protocol version 0.
        send_message(c, icon, XCB_EVENT_MASK_NO_EVENT, icon, xembed, {XCB_CURRENT_TIME, 0, 0, host, 0});
        xcb_flush(c);
        int r[4];
        if (root_rect(c, screen->root, icon, r)) std::printf("docked %d %d %d %d\n", r[0], r[1], r[2], r[3]);
        std::fflush(stdout);
      }
      std::free(ev);
    }
  }
}


// A frame is named by the client inside it (the window with WM_STATE), not by
// whatever name the manager gave the frame itself.
std::string client_title(xcb_connection_t* c, xcb_window_t w, xcb_atom_t wm_state, int depth) {
  auto* prop = xcb_get_property_reply(c, xcb_get_property(c, 0, w, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  const bool client = prop && prop->type != XCB_NONE;
  std::free(prop);
  const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  if (client) {
    std::string t = text_property(c, w, net_wm_name, utf8);
    return t.empty() ? text_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : t;
  }
  std::string t;
  auto* tree = depth > 0 ? xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr) : nullptr;
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && t.empty(); ++i) {
      t = client_title(c, children[i], wm_state, depth - 1);
    }
  }
  std::free(tree);
  return t;
}

std::string title_of(xcb_connection_t* c, xcb_window_t w) {
  std::string t = client_title(c, w, atom(c, "WM_STATE"), 3);
  if (!t.empty()) return t;
  t = text_property(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"));
  return t.empty() ? text_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : t;
}

// The root's children, top first: the first shown one that covers the point is
// what the screen shows there.
int top_at(xcb_connection_t* c, xcb_window_t root, int x, int y) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 1;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  std::string found;
  for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && found.empty(); --i) {
    auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    const bool shown = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    std::free(attrs);
    int r[4];
    if (!shown || !root_rect(c, root, children[i], r)) continue;
    if (x >= r[0] && y >= r[1] && x < r[0] + r[2] && y < r[1] + r[3]) {
      found = title_of(c, children[i]);
      if (found.empty()) found = "(untitled)";
    }
  }
  std::free(tree);
  std::printf("%s\n", found.empty() ? "(root)" : found.c_str());
  return 0;
}

int button(xcb_connection_t* c, xcb_window_t root, bool down, std::uint8_t b) {
  return checked(c,
                 xcb_test_fake_input_checked(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME,
                                             root, 0, 0, 0),
                 down ? "press" : "release")
             ? 0
             : 1;
}

int pointer(xcb_connection_t* c, xcb_window_t root, int x, int y) {
  return checked(c, xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0), "motion")
             ? 0
             : 1;
}

// Whether the pointer is free: a manager holds it grabbed through a drag of a
// frame, until it has handled the button's release. Exit 0 when free.
int pointer_free(xcb_connection_t* c, xcb_window_t root) {
  auto* grab = xcb_grab_pointer_reply(
      c, xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  const bool free = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(grab);
  if (free) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  xcb_flush(c);
  return free ? 0 : 1;
}

// A manager announces itself on the root window.
bool manager_runs(xcb_connection_t* c, xcb_window_t root) {
  auto* check = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool runs = check && check->type != XCB_NONE && xcb_get_property_value_length(check) > 0;
  std::free(check);
  return runs;
}

// The stand-in game. On a bare server nobody else would give it the focus or
// the whole screen, so it takes them itself, as a game would.
int game(xcb_connection_t* c, const xcb_screen_t* screen, const std::string& title) {
  const xcb_window_t root = screen->root;
  const bool managed = manager_runs(c, root);
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {0x204060, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE |
                                                XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 40, 40, screen->width_in_pixels - 200,
                    screen->height_in_pixels - 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, title.size(),
                      title.data());
  // WM_HINTS: the input flag, and it wants the keyboard.
  const std::uint32_t hints[9] = {1, 1};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  xcb_map_window(c, w);
  xcb_flush(c);
  const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW"), state = atom(c, "_NET_WM_STATE"),
                   fullscreen = atom(c, "_NET_WM_STATE_FULLSCREEN");
  const std::uint32_t to_root = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  auto raise = [&] {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  };
  bool ready = false;
  std::string line;
  // Events first: the replies read above may have queued some where poll no longer sees them.
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      switch (ev->response_type & ~0x80) {
        case XCB_EXPOSE:
          if (!ready) std::printf("ready\n");
          ready = true;
          break;
        case XCB_BUTTON_PRESS: {
          const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(ev);
          std::printf("click %d %d\n", b->root_x, b->root_y);
          break;
        }
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT: {
          const auto* f = reinterpret_cast<const xcb_focus_in_event_t*>(ev);
          // The pointer's own focus events say nothing about the keyboard's window.
          if (f->detail != XCB_NOTIFY_DETAIL_POINTER) {
            std::printf("focus %s\n", (ev->response_type & ~0x80) == XCB_FOCUS_IN ? "in" : "out");
          }
          break;
        }
        case XCB_CONFIGURE_NOTIFY: {
          int r[4];
          if (root_rect(c, root, w, r)) std::printf("geometry %d %d %d %d\n", r[0], r[1], r[2], r[3]);
          break;
        }
        default:
          break;
      }
      std::free(ev);
    }
    std::fflush(stdout);
    if (const auto code = wait_for_x_or_input(c, line)) return *code;
    for (std::size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
      const std::string cmd = line.substr(0, nl);
      if (cmd == "activate" && managed) {
        // Source 2: a pager, which every manager obeys at once.
        send_message(c, root, to_root, w, active, {2, XCB_CURRENT_TIME, 0});
      } else if (cmd == "activate") {
        raise();
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
      } else if (cmd.rfind("below ", 0) == 0) {
        const xcb_window_t under = top_level(c, root, cmd.substr(6));
        const std::uint32_t values[] = {under, XCB_STACK_MODE_BELOW};
        if (under != XCB_NONE) {
          xcb_configure_window(c, w, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        }
      } else if (cmd == "fullscreen" && managed) {
        send_message(c, root, to_root, w, state, {1, fullscreen, 0, 1});
      } else if (cmd == "fullscreen") {
        const std::uint32_t whole[] = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             whole);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &fullscreen);
        raise();
      }
      xcb_flush(c);
    }
  }
}

// The operator's move or resize of a managed window: what the manager does
// with it is what it does with a drag of the frame or its edge (the window's
// minimum held). `values` holds x, y, width and height; `present` says which
// of them count (bits 0-3, as _NET_MOVERESIZE_WINDOW has them from bit 8).
int move_resize(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, std::uint32_t present,
                const std::array<std::int32_t, 4>& values) {
  if (!manager_runs(c, root)) {
    std::vector<std::uint32_t> list;
    std::uint16_t mask = 0;
    const std::uint16_t bits[] = {XCB_CONFIG_WINDOW_X, XCB_CONFIG_WINDOW_Y, XCB_CONFIG_WINDOW_WIDTH,
                                  XCB_CONFIG_WINDOW_HEIGHT};
    for (int k = 0; k < 4; ++k) {
      if (present & (1u << k)) {
        mask |= bits[k];
        list.push_back(static_cast<std::uint32_t>(values[k]));
      }
    }
    return checked(c, xcb_configure_window_checked(c, w, mask, list.data()), "configure") ? 0 : 1;
  }
  // The window's own gravity, from a pager (2).
  const std::uint32_t flags = (present << 8) | (2u << 12);
  return checked(c,
                 send_message(c, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, w,
                              atom(c, "_NET_MOVERESIZE_WINDOW"),
                              {flags, static_cast<std::uint32_t>(values[0]), static_cast<std::uint32_t>(values[1]),
                               static_cast<std::uint32_t>(values[2]), static_cast<std::uint32_t>(values[3])}),
                 "_NET_MOVERESIZE_WINDOW")
             ? 0
             : 1;
}

// One resize, or several in a row as a drag of the frame's edge makes them.
int resize(xcb_connection_t* c, xcb_window_t root, const std::string& title, char** sizes, int count) {
  const xcb_window_t w = top_level(c, root, title);
  if (w == XCB_NONE) return 1;
  for (int k = 0; k + 1 < count; k += 2) {
    if (move_resize(c, root, w, 0b1100, {0, 0, std::atoi(sizes[k]), std::atoi(sizes[k + 1])}) != 0) return 1;
  }
  return 0;
}

int move(xcb_connection_t* c, xcb_window_t root, const std::string& title, int x, int y) {
  const xcb_window_t w = top_level(c, root, title);
  return w == XCB_NONE ? 1 : move_resize(c, root, w, 0b0011, {x, y, 0, 0});
}

// Maximises or restores the window as its title bar's button does.
int maximise(xcb_connection_t* c, xcb_window_t root, const std::string& title, bool on) {
  const xcb_window_t w = top_level(c, root, title);
  if (w == XCB_NONE) return 1;
  if (!manager_runs(c, root)) {
    std::fprintf(stderr, "no window manager maximises on a bare server\n");
    return 1;
  }
  return checked(c,
                 send_message(c, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, w,
                              atom(c, "_NET_WM_STATE"),
                              {on ? 1u : 0u, atom(c, "_NET_WM_STATE_MAXIMIZED_VERT"),
                               atom(c, "_NET_WM_STATE_MAXIMIZED_HORZ"), 2}),
                 "_NET_WM_STATE")
             ? 0
             : 1;
}

// What a locker (i3lock, xsecurelock), a menu or a notification puts on the
// screen: an override-redirect window, created last and so on top.
int cover(xcb_connection_t* c, const xcb_screen_t* screen, const std::string& title, const int r[4], bool keep_top) {
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t values[] = {0x303030, 1, XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(r[0]),
                    static_cast<std::int16_t>(r[1]), static_cast<std::uint16_t>(r[2]), static_cast<std::uint16_t>(r[3]),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, title.size(),
                      title.data());
  xcb_map_window(c, w);
  xcb_flush(c);
  std::string input;
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      const std::uint8_t kind = ev->response_type & ~0x80;
      if (kind == XCB_MAP_NOTIFY) {
        std::printf("ready\n");
        std::fflush(stdout);
      } else if (kind == XCB_VISIBILITY_NOTIFY && keep_top &&
                 reinterpret_cast<const xcb_visibility_notify_event_t*>(ev)->state != XCB_VISIBILITY_UNOBSCURED) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(c);
      }
      std::free(ev);
    }
    if (const auto code = wait_for_x_or_input(c, input)) return *code;
  }
}

int stack(xcb_connection_t* c, xcb_window_t root) {
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 1;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
    const bool shown = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    std::free(attrs);
    if (!shown) continue;
    const std::string t = title_of(c, children[i]);
    std::printf("%s\n", t.empty() ? "(untitled)" : t.c_str());
  }
  std::free(tree);
  return 0;
}

// What the screen shows is read from the root window, the only way to see
// what windows of other depths (the side windows' ARGB ones) look like there.
int pixel(xcb_connection_t* c, const xcb_screen_t* screen, int x, int y) {
  const auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                                    static_cast<std::int16_t>(y), 1, 1, ~0u);
  auto* image = xcb_get_image_reply(c, cookie, nullptr);
  if (!image) {
    std::fprintf(stderr, "cannot read the screen at %d,%d\n", x, y);
    return 1;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) visual = v.data;
    }
  }
  const std::uint8_t* bytes = xcb_get_image_data(image);
  const int length = xcb_get_image_data_length(image);
  std::uint32_t value = 0;
  const bool lsb_first = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (int i = 0; i < std::min(length, 4); ++i) {
    value |= std::uint32_t{bytes[i]} << (8 * (lsb_first ? i : std::min(length, 4) - 1 - i));
  }
  auto channel = [value](std::uint32_t mask) {
    if (!mask) return 0u;
    std::uint32_t v = value & mask;
    while (!(mask & 1)) {
      mask >>= 1;
      v >>= 1;
    }
    return mask == 0xff ? v : v * 255 / mask;
  };
  if (visual) {
    std::printf("%u %u %u\n", channel(visual->red_mask), channel(visual->green_mask), channel(visual->blue_mask));
  }
  std::free(image);
  return visual ? 0 : 1;
}

int watch(xcb_connection_t* c, xcb_window_t root, int seconds) {
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  long events = 0;
  const int xfd = xcb_get_file_descriptor(c);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left = seconds * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
    if (left <= 0) break;
    pollfd fd = {xfd, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) < 0) return 1;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      switch (ev->response_type & ~0x80) {
        case XCB_MAP_NOTIFY:
        case XCB_CONFIGURE_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
        case XCB_REPARENT_NOTIFY:
          ++events;
          break;
        default:
          break;
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(c)) return 1;
  }
  std::printf("stacking_events %ld\n", events);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc >= 2 ? argv[1] : "";
  const bool is_click = (argc == 4 || argc == 5) && cmd == "click";
  const bool is_tray = argc == 2 && cmd == "tray";
  const bool is_menu = argc == 2 && cmd == "menu";
  const bool is_close = argc == 3 && cmd == "close";
  const bool is_focused = (argc == 3 || argc == 4) && cmd == "focused";
  const bool is_describe = argc == 3 && cmd == "describe";
  const bool is_top = argc == 4 && cmd == "top";
  const bool is_pointer = argc == 4 && cmd == "pointer";
  const bool is_free = argc == 2 && cmd == "free";
  const bool is_button = (argc == 3 || argc == 4) && cmd == "button" &&
                         (std::strcmp(argv[2], "down") == 0 || std::strcmp(argv[2], "up") == 0);
  const bool is_game = argc == 3 && cmd == "game";
  const bool is_watch = argc == 3 && cmd == "watch";
  const bool is_cover = (argc == 7 || (argc == 8 && std::strcmp(argv[7], "keep-top") == 0)) && cmd == "cover";
  const bool is_stack = argc == 2 && cmd == "stack";
  const bool is_pixel = argc == 4 && cmd == "pixel";
  const bool is_resize = argc >= 5 && argc % 2 == 1 && cmd == "resize";
  const bool is_move = argc == 5 && cmd == "move";
  const bool is_maximise =
      argc == 4 && cmd == "maximise" && (std::strcmp(argv[3], "on") == 0 || std::strcmp(argv[3], "off") == 0);
  if (!is_resize && !is_move && !is_maximise && !is_pixel && !is_click && !is_close && !is_focused && !is_describe &&
      !is_tray && !is_menu && !is_top && !is_pointer && !is_free && !is_button && !is_game && !is_watch && !is_cover && !is_stack) {
    std::fprintf(stderr,
                 "usage: x11_poke click <x> <y> [button] | x11_poke close <title> | x11_poke focused <title> [pid]"
                 " | x11_poke describe <title> | x11_poke menu | x11_poke tray | x11_poke top <x> <y>"
                 " | x11_poke pointer <x> <y> | x11_poke free | x11_poke button down|up [button] | x11_poke game <title>"
                 " | x11_poke watch <seconds> | x11_poke cover <title> <x> <y> <w> <h> [keep-top] | x11_poke stack"
                 " | x11_poke pixel <x> <y> | x11_poke resize <title> <w> <h> [<w> <h>...]"
                 " | x11_poke move <title> <x> <y> | x11_poke maximise <title> on|off\n");
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t root = screen->root;
  const int rect[4] = {is_cover ? std::atoi(argv[3]) : 0, is_cover ? std::atoi(argv[4]) : 0,
                       is_cover ? std::atoi(argv[5]) : 0, is_cover ? std::atoi(argv[6]) : 0};
  int rc = is_resize     ? resize(c, root, argv[2], argv + 3, argc - 3)
           : is_move     ? move(c, root, argv[2], std::atoi(argv[3]), std::atoi(argv[4]))
           : is_maximise ? maximise(c, root, argv[2], std::strcmp(argv[3], "on") == 0)
           : is_tray     ? tray(c, screen)
           : is_cover    ? cover(c, screen, argv[2], rect, argc == 8)
           : is_stack    ? stack(c, root)
           : is_pixel    ? pixel(c, screen, std::atoi(argv[2]), std::atoi(argv[3]))
           : is_game     ? game(c, screen, argv[2])
           : is_watch    ? watch(c, root, std::atoi(argv[2]))
           : is_menu     ? menu_shown(c, root)
           : is_top      ? top_at(c, root, std::atoi(argv[2]), std::atoi(argv[3]))
           : is_pointer  ? pointer(c, root, std::atoi(argv[2]), std::atoi(argv[3]))
           : is_free     ? pointer_free(c, root)
           : is_button   ? button(c, root, std::strcmp(argv[2], "down") == 0,
                                  static_cast<std::uint8_t>(argc == 4 ? std::atoi(argv[3]) : 1))
           : is_click    ? click(c, root, std::atoi(argv[2]), std::atoi(argv[3]),
                                 static_cast<std::uint8_t>(argc == 5 ? std::atoi(argv[4]) : 1))
           : is_focused  ? focused(c, root, argv[2], argc == 4 ? static_cast<std::uint32_t>(std::atol(argv[3])) : 0)
           : is_describe ? describe(c, root, argv[2])
                         : close_window(c, root, argv[2]);
  xcb_disconnect(c);
  return rc;
}
