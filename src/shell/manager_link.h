// A managed window's own X connection to the window manager (plain XCB): its
// fits are asked on it, and every report of the window is read from it, in
// order, each numbered against those asks. Qt's connection keeps only the last
// of the configure reports it has not read yet, so a move of the operator's
// followed at once by the manager's answer to a fit reached the program as the
// answer alone; and its events are numbered against Qt's requests, not the
// fit's. Private to src/shell; the window watches fd() and calls read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "shell/screen_fit.h"

struct xcb_connection_t;

namespace quorix {

class ManagerLink {
 public:
  // Nothing when no X display answers.
  static std::unique_ptr<ManagerLink> open(std::uint32_t window);
  ~ManagerLink();
  ManagerLink(const ManagerLink&) = delete;
  ManagerLink& operator=(const ManagerLink&) = delete;

  int fd() const;
  // Asks for the window's inside at `at`, device pixels on the root window
  // (its gravity is Qt's static one, so a manager places the inside there);
  // the request's number.
  std::uint32_t ask(const ScreenRect& at);

  // One report of the window's place and size, on the root window, sent by the
  // server once it had read this connection's request numbered `sequence`.
  struct Report {
    ScreenRect at;
    std::uint32_t sequence = 0;
  };
  // Hands over every report that has come, in order, and a change of the
  // screens (a manager moves its windows onto what is left of them) in its
  // place among them; with `catch_up`, every one the server sent before now
  // (a round trip), so that what Qt's own connection has seen of the window is
  // here too. False once the connection is broken (the X server gone), when
  // nothing more will come.
  bool read(const std::function<void(const Report&)>& each, const std::function<void()>& screens,
            bool catch_up = false);

 private:
  ManagerLink(xcb_connection_t* c, std::uint32_t window);
  // The window's inside on the root now (a round trip): a real report from a
  // framed window gives its place in the frame.
  bool root_place(ScreenRect& at);

  xcb_connection_t* c_;
  std::uint32_t window_;
  std::uint32_t root_ = 0;
  // The number of RandR's first event on this connection, where it has RandR.
  std::uint8_t randr_event_ = 0;
  // The window's parent: the root, or the manager's frame.
  std::uint32_t parent_ = 0;
};

}  // namespace quorix
