// Plain XCB: the root window's structure events on a connection of our own,
// the server's stacking order from QueryTree, and ConfigureWindow to raise.
#include "shell/stack_keeper.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorix {

std::unique_ptr<StackKeeper> StackKeeper::open() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  return std::unique_ptr<StackKeeper>(new StackKeeper(c));
}

StackKeeper::StackKeeper(xcb_connection_t* c) : c_(c) {
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  // Each client has its own event mask on a window: this one does not touch Qt's.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
  static constexpr char kWmState[] = "WM_STATE";
  auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(kWmState), kWmState), nullptr);
  if (reply) wm_state_ = reply->atom;
  std::free(reply);
  xcb_flush(c_);
}

StackKeeper::~StackKeeper() { xcb_disconnect(c_); }

int StackKeeper::fd() const { return xcb_get_file_descriptor(c_); }

void StackKeeper::keep(std::uint32_t window) {
  if (std::find(kept_.begin(), kept_.end(), window) == kept_.end()) kept_.push_back(window);
}

void StackKeeper::drop(std::uint32_t window) {
  kept_.erase(std::remove(kept_.begin(), kept_.end(), window), kept_.end());
  shown_.erase(std::remove(shown_.begin(), shown_.end(), window), shown_.end());
}

bool StackKeeper::read_events() {
  bool moved = false;
  auto kept = [this](xcb_window_t w) { return std::find(kept_.begin(), kept_.end(), w) != kept_.end(); };
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
    // Which kept windows are on screen, from their own maps and unmaps: while
    // none is, nothing on the desktop costs a check.
    const std::uint8_t kind = ev->response_type & ~0x80;
    if (kind == XCB_MAP_NOTIFY) {
      const xcb_window_t w = reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window;
      if (kept(w) && std::find(shown_.begin(), shown_.end(), w) == shown_.end()) shown_.push_back(w);
    } else if (kind == XCB_UNMAP_NOTIFY || kind == XCB_DESTROY_NOTIFY) {
      const xcb_window_t w = kind == XCB_UNMAP_NOTIFY ? reinterpret_cast<const xcb_unmap_notify_event_t*>(ev)->window
                                                      : reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window;
      shown_.erase(std::remove(shown_.begin(), shown_.end(), w), shown_.end());
      if (w == cap_) {
        cap_ = 0;
        ++counts_.events;
        moved = true;
      }
    }
    switch (kind) {
      // What can put a window above another: a map (a window keeps its place
      // in the stack while unmapped), a restack (ConfigureNotify also comes
      // for moves and resizes, which the check then finds harmless), a
      // circulate, and a reparent to the root (which puts it on top).
      case XCB_MAP_NOTIFY:
      case XCB_CONFIGURE_NOTIFY:
      case XCB_CIRCULATE_NOTIFY:
      case XCB_REPARENT_NOTIFY:
        ++counts_.events;
        moved = true;
        break;
      default:
        break;
    }
    std::free(ev);
  }
  return moved;
}

std::optional<StackKeeper::Clock::time_point> StackKeeper::on_events(Clock::time_point now, bool check_anyway) {
  std::optional<Clock::time_point> again;
  // The check's round trips queue the events that came meanwhile inside xcb,
  // where the descriptor no longer shows them: read until none is left. A
  // window that keeps climbing over ours is held off by the budget, not here.
  for (int round = 0; round < 8; ++round) {
    const bool moved = read_events();
    if ((!moved && !check_anyway) || shown_.empty()) return again;
    check_anyway = false;
    again = check(now);
  }
  return now + std::chrono::milliseconds(50);
}

// A window manager's frame holds the client (the window carrying WM_STATE) one
// or two levels down.
bool StackKeeper::holds_client(std::uint32_t window, int depth) {
  auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int n = xcb_query_tree_children_length(tree);
  bool found = false;
  for (int i = 0; i < n && !found; ++i) {
    auto* prop = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, children[i], wm_state_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    found = prop && prop->type != XCB_NONE;
    std::free(prop);
  }
  for (int i = 0; i < n && !found && depth > 1; ++i) found = holds_client(children[i], depth - 1);
  std::free(tree);
  return found;
}

std::optional<StackKeeper::Clock::time_point> StackKeeper::check(Clock::time_point now) {
  if (kept_.empty()) return std::nullopt;
  ++counts_.checks;
  auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int n = xcb_query_tree_children_length(tree);
  // Every attribute request goes out before the first answer is read.
  std::vector<xcb_get_window_attributes_cookie_t> cookies(n);
  std::vector<xcb_get_geometry_cookie_t> geometries(n);
  for (int i = 0; i < n; ++i) {
    cookies[i] = xcb_get_window_attributes(c_, children[i]);
    geometries[i] = xcb_get_geometry(c_, children[i]);
  }
  std::vector<StackedWindow> stack(n);
  for (int i = 0; i < n; ++i) {
    auto* attrs = xcb_get_window_attributes_reply(c_, cookies[i], nullptr);
    auto* geo = xcb_get_geometry_reply(c_, geometries[i], nullptr);
    stack[i].id = children[i];
    // A window that went away meanwhile answers neither, and is left out as not shown.
    if (attrs && geo) {
      stack[i].viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE && attrs->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
      stack[i].unmanaged = attrs->override_redirect;
      // A root child's place is in the root's pixels.
      stack[i].rect = {geo->x, geo->y, geo->width + 2 * geo->border_width, geo->height + 2 * geo->border_width};
    }
    std::free(attrs);
    std::free(geo);
  }
  std::free(tree);
  const StackPlan plan = restacks(stack, kept_, [this](std::uint32_t w) { return holds_client(w, 2); });
  cap_ = plan.cap;
  if (plan.moves.empty()) return std::nullopt;
  if (!budget_.take(now)) return budget_.next_allowed();
  ++counts_.raises;
  for (const Restack& m : plan.moves) {
    // Value order follows the mask bits: the sibling, then the stack mode.
    const std::uint32_t values[] = {m.sibling,
                                    static_cast<std::uint32_t>(m.above ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW)};
    xcb_configure_window(c_, m.window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
  }
  xcb_flush(c_);
  return std::nullopt;
}

}  // namespace quorix
