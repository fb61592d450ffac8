// Plain XCB: the window's structure events and RandR's on a connection of its
// own, and ConfigureWindow for its fits.
#include "shell/manager_link.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace quorix {

std::unique_ptr<ManagerLink> ManagerLink::open(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  return std::unique_ptr<ManagerLink>(new ManagerLink(c, window));
}

ManagerLink::ManagerLink(xcb_connection_t* c, std::uint32_t window) : c_(c), window_(window) {
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  parent_ = root_;
  // Each client has its own event mask on a window: this one does not touch
  // Qt's. A manager's synthetic reports go to every client that asked for
  // structure events, this one too.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, window_, XCB_CW_EVENT_MASK, &mask);
  // A change of the screens reaches the manager as RandR's events, and it
  // moves its windows onto what is left: heard here in their place among the
  // window's reports.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
  if (randr && randr->present) {
    randr_event_ = randr->first_event;
    xcb_randr_select_input(
        c_, root_,
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  if (auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, window_), nullptr)) {
    parent_ = tree->parent;
    std::free(tree);
  }
  xcb_flush(c_);
}

ManagerLink::~ManagerLink() { xcb_disconnect(c_); }

int ManagerLink::fd() const { return xcb_get_file_descriptor(c_); }

std::uint32_t ManagerLink::ask(const ScreenRect& at) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(at.x), static_cast<std::uint32_t>(at.y),
                                  static_cast<std::uint32_t>(std::max(1, at.width)),
                                  static_cast<std::uint32_t>(std::max(1, at.height))};
  const xcb_void_cookie_t asked = xcb_configure_window(
      c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
      values);
  xcb_flush(c_);
  return asked.sequence;
}

bool ManagerLink::root_place(ScreenRect& at) {
  auto* to = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window_, root_, 0, 0), nullptr);
  if (!to) return false;
  at.x = to->dst_x;
  at.y = to->dst_y;
  std::free(to);
  return true;
}

// A manager's own report (synthetic) is on the root window, as ICCCM asks; the
// server's is in the window's parent, which is the root only on a bare server
// or for a manager that does not frame.
bool ManagerLink::read(const std::function<void(const Report&)>& each, const std::function<void()>& screens,
                       bool catch_up) {
  if (catch_up) std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
    const std::uint8_t kind = ev->response_type & ~0x80;
    if (kind == XCB_REPARENT_NOTIFY) {
      const auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(ev);
      if (r->window == window_) parent_ = r->parent;
    } else if (kind == XCB_CONFIGURE_NOTIFY) {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
      if (e->window == window_) {
        Report report{{e->x, e->y, e->width, e->height}, ev->full_sequence};
        const bool synthetic = ev->response_type & 0x80;
        if (synthetic || parent_ == root_ || root_place(report.at)) each(report);
      }
    }
    if (randr_event_ &&
        (kind == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || kind == randr_event_ + XCB_RANDR_NOTIFY))
      screens();
    std::free(ev);
  }
  return xcb_connection_has_error(c_) == 0;
}

}  // namespace quorix
