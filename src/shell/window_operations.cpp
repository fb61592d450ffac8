// The table of operations the shell answers itself.
#include "shell/window_operations.h"

#include <fmt/format.h>

#include <QWindow>
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "context/context.h"
#include "shell/shell_impl.h"
#include "shell/web_window.h"

namespace quorix {
namespace {

using nlohmann::json;
using Answer = Result<json>;

std::optional<int> number_arg(const WindowCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_number()) return std::nullopt;
  return static_cast<int>(it->get<double>());
}

// Strict about the type as well: a number under `key` is not turned into text but counts as
// missing.
std::optional<std::string> text_arg(const WindowCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `args` is const, and nlohmann's const operator[] must not be given an absent key, so contains()
// has to come first. An event sent without a payload carries JSON null.
json payload_arg(const WindowCall& call) { return call.args.contains("payload") ? call.args["payload"] : json(); }

// An event call's answer to the page: null once done, else the refusal.
Answer sent(const Status& status) {
  // Passes the refusal on word for word, so the page sees the text that listen_from or emit_from
  // produced.
  if (!status) return fail(status.error());
  return json();
}

// listen and unlisten keep a count per event name the program knows, one for
// each of the page's handlers; an unlisten never takes it below none.
Answer count_listener(const WindowCall& call, bool listen) {
  // Serves two rows, so the failure text takes the operation's name from the call. An event name
  // that is not a string is refused before the shell is asked.
  auto name = text_arg(call, "event");
  if (!name) return fail(fmt::format("{} needs an event name", call.op));
  return sent(call.shell.listen_from(call.window, *name, listen));
}

// The page interface names an edge or a corner by its compass direction.
Answer start_resize_dragging(const WindowCall& call) {
  // Built once, on the first call. A corner is the union of its two edges, so NorthWest is TopEdge
  // | LeftEdge.
  static const std::map<std::string, Qt::Edges> kEdges = {
      {"North", Qt::TopEdge},
      {"South", Qt::BottomEdge},
      {"East", Qt::RightEdge},
      {"West", Qt::LeftEdge},
      {"NorthEast", Qt::TopEdge | Qt::RightEdge},
      {"NorthWest", Qt::TopEdge | Qt::LeftEdge},
      {"SouthEast", Qt::BottomEdge | Qt::RightEdge},
      {"SouthWest", Qt::BottomEdge | Qt::LeftEdge},
  };
  // A missing or non-text direction falls back to the bottom right corner, while a text that is
  // not in the map, such as "north" in lower case, is refused.
  auto edge = kEdges.find(text_arg(call, "direction").value_or("SouthEast"));
  if (edge == kEdges.end()) return fail("unknown resize direction");
  // No window manager resizes an unmanaged window: it follows the pointer itself.
  if (call.window.unmanaged()) {
    // The edges tell follow_pointer which sides move with the pointer; window.startDragging passes
    // none to move the whole window.
    if (!call.window.follow_pointer(edge->second)) return fail("the mouse button was already released");
    return json();
  }
  // windowHandle() is null until the widget has a native window, so it is tested before use.
  // startSystemResize returns false where the platform does not support it, and the page then gets
  // a failure instead of a silent null.
  QWindow* handle = call.window.windowHandle();
  if (!handle || !handle->startSystemResize(edge->second)) return fail("the window cannot be resized here");
  return json();
}

// `run` is a plain function pointer, so a row's lambda cannot capture anything: all it works on
// must come through the WindowCall. The names are views of string literals, which live as long as
// the program.
struct WindowOperation {
  std::string_view name;  // as the page interface sends it
  Answer (*run)(const WindowCall& call);
};

// run_window_operation searches from the top and takes the first match, so a second row with the
// same name would never run. A row that only acts answers null; a row that reads state answers the
// value.
const WindowOperation kOperations[] = {
    // events
    {"event.listen", [](const WindowCall& c) { return count_listener(c, true); }},
    {"event.unlisten", [](const WindowCall& c) { return count_listener(c, false); }},
    {"event.emit",
     [](const WindowCall& c) -> Answer {
       auto name = text_arg(c, "event");
       if (!name) return fail("event.emit needs an event name");
       // The empty braces stand where event.emitTo passes its window label: this event names no
       // single window.
       return sent(c.shell.emit_from(c.window, {}, *name, payload_arg(c)));
     }},
    {"event.emitTo",
     [](const WindowCall& c) -> Answer {
       auto name = text_arg(c, "event");
       auto target = text_arg(c, "target");
       // An empty label is refused along with a missing one, so a call meant for one window cannot
       // go on without naming it.
       if (!name || !target || target->empty()) return fail("event.emitTo needs a window label and an event name");
       return sent(c.shell.emit_from(c.window, *target, *name, payload_arg(c)));
     }},
    // the program
    {"app.version", [](const WindowCall& c) -> Answer { return json(c.identity.version); }},
    {"app.name", [](const WindowCall& c) -> Answer { return json(c.identity.product_name); }},
    {"app.identifier", [](const WindowCall& c) -> Answer { return json(c.identity.identifier); }},
    // the calling window's changes
    {"window.show",
     [](const WindowCall& c) -> Answer {
       c.window.show();
       return json();
     }},
    {"window.hide",
     [](const WindowCall& c) -> Answer {
       c.window.hide();
       return json();
     }},
    {"window.close",
     [](const WindowCall& c) -> Answer {
       // Queued, so the answer still reaches the page before it may be gone.
       WebWindow& w = c.window;
       // The lambda holds the window itself and not `c`, because the call is over by the time it
       // runs. The window is also the context object, so Qt drops the queued close if the window
       // is destroyed first.
       QMetaObject::invokeMethod(
           &w, [&w] { w.close(); }, Qt::QueuedConnection);
       return json();
     }},
    {"window.setFocus",
     [](const WindowCall& c) -> Answer {
       c.window.raise();
       // Activation is a request to the window manager, which does not look after an unmanaged
       // window, so such a window is only raised.
       if (!c.window.unmanaged()) c.window.activateWindow();
       return json();
     }},
    {"window.setPosition",
     [](const WindowCall& c) -> Answer {
       auto x = number_arg(c, "x"), y = number_arg(c, "y");
       // Both coordinates are required: a call with x alone moves nothing.
       if (!x || !y) return fail("window.setPosition needs x and y");
       c.window.move_for_operator(QPoint(*x, *y));
       return json();
     }},
    {"window.setSize",
     [](const WindowCall& c) -> Answer {
       auto width = number_arg(c, "width"), height = number_arg(c, "height");
       if (!width || !height) return fail("window.setSize needs width and height");
       // resize_for_operator takes a whole rectangle, so the current position is put in with the
       // new size.
       c.window.resize_for_operator(QRect(c.window.pos(), QSize(*width, *height)));
       return json();
     }},
    {"window.startDragging",
     [](const WindowCall& c) -> Answer {
       if (c.window.unmanaged()) {
         // No edges means a move: the window follows the pointer without changing its size.
         if (!c.window.follow_pointer({})) return fail("the mouse button was already released");
         return json();
       }
       QWindow* handle = c.window.windowHandle();
       // The same two conditions as for a resize: a native window must exist and the platform must
       // accept the request.
       if (!handle || !handle->startSystemMove()) return fail("the window cannot be dragged here");
       return json();
     }},
    {"window.startResizeDragging", start_resize_dragging},
    {"window.toggleMaximize",
     [](const WindowCall& c) -> Answer {
       // The state is read at the moment of the call, so the page need not know it. Leaving the
       // maximized state goes through showNormal().
       c.window.isMaximized() ? c.window.showNormal() : c.window.showMaximized();
       return json();
     }},
    // the calling window's state, place and size, in logical pixels
    {"window.isVisible", [](const WindowCall& c) -> Answer { return json(c.window.isVisible()); }},
    {"window.isMinimized", [](const WindowCall& c) -> Answer { return json(c.window.isMinimized()); }},
    {"window.isMaximized", [](const WindowCall& c) -> Answer { return json(c.window.isMaximized()); }},
    {"window.isFocused", [](const WindowCall& c) -> Answer { return json(c.window.isActiveWindow()); }},
    {"window.title", [](const WindowCall& c) -> Answer { return json(c.window.windowTitle().toStdString()); }},
    {"window.scaleFactor", [](const WindowCall& c) -> Answer { return json(c.window.devicePixelRatioF()); }},
    {"window.innerPosition",
     [](const WindowCall& c) -> Answer {
       // The client area's own origin mapped to the screen, so a title bar and borders are left
       // out. With a 30 pixel title bar and an outer y of 100, the y given here is 130.
       QPoint p = c.window.mapToGlobal(QPoint(0, 0));
       return json{{"x", p.x()}, {"y", p.y()}};
     }},
    {"window.outerPosition",
     [](const WindowCall& c) -> Answer {
       // frameGeometry() includes the window frame, unlike width() and height(), which
       // window.innerSize uses.
       const QRect outer = c.window.frameGeometry();
       return json{{"x", outer.x()}, {"y", outer.y()}};
     }},
    {"window.innerSize",
     [](const WindowCall& c) -> Answer {
       return json{{"width", c.window.width()}, {"height", c.window.height()}};
     }},
    {"window.outerSize",
     [](const WindowCall& c) -> Answer {
       const QRect outer = c.window.frameGeometry();
       return json{{"width", outer.width()}, {"height", outer.height()}};
     }},
};

}  // namespace

Result<nlohmann::json> run_window_operation(const WindowCall& call) {
  // A linear search by exact, case-sensitive name; the end of the table means no row matched.
  const auto* row = std::find_if(std::begin(kOperations), std::end(kOperations),
                                 [&](const WindowOperation& op) { return op.name == call.op; });
  if (row == std::end(kOperations)) return fail(fmt::format("{} is not available in this shell", call.op));
  return row->run(call);
}

}  // namespace quorix
