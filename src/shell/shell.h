// The desktop shell: the GUI application, windows by label holding one web
// view each, the application scheme, the page interface and its checked
// command transport, script evaluation, events and the tray. This header is
// the whole surface; it carries no Qt so src/main stays portable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app.h"
#include "base/result.h"
#include "context/context.h"
#include "shell/engine_switches.h"

namespace quorix {

// A navigation that a window's guard decides on: lower-case scheme and host.
struct NavigationTarget {
  std::string scheme;
  std::string host;
  bool main_frame = true;
};

struct WindowSpec {
  std::string label;
  std::string page;  // path on the application origin, e.g. "index.html"
  std::string title;
  int width = 800, height = 600;  // inner size, logical pixels
  int min_width = 0, min_height = 0;
  bool visible = true;
  // Runs in the top frame of every document, before any page script and after
  // the page interface exists.
  std::string init_script;
  // Decides every navigation of the window (top frame and frames); empty
  // allows everything.
  std::function<bool(const NavigationTarget&)> guard;
  // The top frame started loading a new document (not a same-document jump).
  std::function<void()> on_new_document;
  // The window's pages may ask to share the screen (the operator is asked first).
  bool screen_capture = false;
  // Side-window looks.
  bool transparent = false;
  bool decorated = true;
  // A window no window manager touches (override-redirect): never focused,
  // kept above the managed windows by the program (never over a locker or a
  // menu), placed at x, y and kept wholly on a screen,
  // moved and resized by the program, on every workspace and in no taskbar.
  bool unmanaged = false;
  std::optional<int> x, y;  // placed only when both are set
  // The first show centres the window, frame included, in the available area
  // of its screen, and that is its place until the operator moves it (every
  // managed window is shown inside that area, shrunk when it cannot fit).
  bool keep_on_screen = false;
};

// A window's placement in physical pixels (logical × scale), as the window
// system has it: the outer top-left corner and the inner (page) size.
struct WindowPlacement {
  double scale = 1;
  int x = 0, y = 0;
  int width = 0, height = 0;
};

struct WindowEvents {
  // Answers whether the window may close; a handler that refuses typically hides it.
  std::function<bool()> on_close_requested{};
  // The window is gone.
  std::function<void()> on_destroyed{};
  // The program hid the window, by whatever path (a minimise from outside does not count).
  std::function<void()> on_hidden{};
};

struct TrayItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string icon_png;
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_menu;  // GUI thread
};

// The command table the page transport hands every checked `invoke` to: the
// calling window's label, the command name and its arguments.
using CommandTable = std::function<void(const std::string& label, const std::string& name, const nlohmann::json& args,
                                        CommandReply reply)>;

class Shell : public AppHandle {
 public:
  // Makes the GUI application and the shared web profile. Fails with a text
  // (never aborts) when no display can be opened.
  static Result<std::unique_ptr<Shell>> create(const AppContext& context, CommandTable commands, const char* argv0);

  // The rest run on the GUI thread.
  virtual Status build_window(const WindowSpec& spec) = 0;
  virtual std::string window_url(std::string_view label) = 0;
  // Any thread, like AppHandle's window operations; nothing without such a window.
  virtual std::optional<WindowPlacement> window_placement(std::string_view label) = 0;
  virtual void watch_window(std::string_view label, WindowEvents events) = 0;
  virtual Status create_tray(const TraySpec& spec) = 0;
  // SIGTERM and SIGINT call on_quit on the GUI thread; SIGPIPE is ignored.
  virtual void quit_on_signals(std::function<void()> on_quit) = 0;
  // Takes over `listen_fd`, the listening socket of claim_config_folder: a
  // later start's request to show runs on_show on the GUI thread, brings the
  // window `label` to the front on the user's behalf (their start asked), and
  // is answered. `waiting` are later starts that asked while this copy was
  // starting (StartAnswers): they are shown the window once and answered.
  virtual void answer_other_starts(int listen_fd, std::vector<int> waiting, std::string label,
                                   std::function<void()> on_show) = 0;
  // Runs setup once the event loop is up (a failure ends the loop with a
  // panic line and code 101), then the loop; on_exit runs when it ends.
  virtual int run(std::function<Status()> setup, std::function<void()> on_exit) = 0;
};

// Before any shell exists: shows `text` in a message box of its own and
// returns once the operator closes it; false, showing nothing, when no display
// can be opened.
bool show_start_message(const std::string& title, const std::string& text);

}  // namespace quorix
