// Later starts on the same configuration folder: their requests to show the
// main window, and the box a start shows when it cannot run.
#pragma once

#include <functional>
#include <vector>

class QObject;
class QWidget;

namespace quorix {

// Takes over `listen_fd` (a listening, non-blocking local socket): each
// request to show runs on_show on the GUI thread and is then answered. The
// connections in `waiting` asked already (and were told this copy is
// starting): once the event loop runs, on_show runs once for all of them and
// each is answered. The watch lives as long as `owner`.
void answer_other_starts(QObject* owner, int listen_fd, std::vector<int> waiting, std::function<void()> on_show);

// Raises `window` and gives it the focus on the user's behalf. A request from
// another process carries no X event, so Qt's own activation would go out with
// a stale time that the X server or the window manager refuses (focus-stealing
// prevention); the user's own start is what asked, so it is sent as a
// direct user action at the current time. No-op off X11.
void bring_to_front(QWidget& window);

}  // namespace quorix
