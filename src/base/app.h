// What the portable code needs of the desktop shell: windows by label, script
// evaluation, events, the task pool and the browser. The Qt shell implements
// it; tests use a recording fake. No Qt here.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quorix {

struct WindowRect {
  double x = 0, y = 0, width = 0, height = 0;  // logical pixels
  bool visible = false;
};

// What a page call answers: a JSON value, or JSON text that its own writer
// produced and that goes to the page unchanged (nlohmann's objects sort their
// members, which would lose an order the answer is meant to keep).
class CommandAnswer {
 public:
  CommandAnswer(nlohmann::json value) : value_(std::move(value)) {}
  static CommandAnswer written(std::string json_text) {
    CommandAnswer answer(nullptr);
    answer.text_ = std::move(json_text);
    return answer;
  }
  // The JSON text the page receives.
  std::string text() const {
    if (text_) return *text_;
    return value_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  nlohmann::json value_;
  std::optional<std::string> text_;
};

// The answer to one page call: called exactly once with the answer or the
// failure text.
using CommandReply = std::function<void(Result<CommandAnswer>)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application context's package version ("0.1.45").
  virtual std::string package_version() const = 0;

  // These three only queue work for the GUI thread and never wait: dispatch
  // threads call them while holding the dispatcher's locks.
  virtual void eval(std::string_view label, std::string script) = 0;
  virtual void emit_to(std::string_view label, std::string event, nlohmann::json payload) = 0;
  virtual void emit_all(std::string event, nlohmann::json payload) = 0;

  // Window operations run on the GUI thread; from another thread they wait for
  // it, so never call them while holding a dispatcher lock.
  virtual bool window_exists(std::string_view label) = 0;
  virtual Status show_window(std::string_view label, bool focus) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status set_ignore_mouse(std::string_view label, bool ignore) = 0;
  virtual std::optional<WindowRect> window_rect(std::string_view label) = 0;
  virtual Status destroy_window(std::string_view label) = 0;

  // Runs work on the shell's task pool (blocking work allowed there).
  virtual void spawn_task(std::function<void()> work) = 0;

  // Opens an http or https address in the operator's browser.
  virtual Status open_url(const std::string& url) = 0;

  // Ends the event loop; the process exits with this code.
  virtual void exit(int code) = 0;
};

}  // namespace quorix
