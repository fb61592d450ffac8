// The windows by label, and what runs when one is gone. Private to src/shell;
// GUI thread only.
#pragma once

#include <QPointer>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/web_window.h"

class QObject;

namespace quorix {

class WindowRegistry {
 public:
  WebWindow* find(std::string_view label) const;
  // Keeps `window` under its label until it is destroyed, then runs the
  // label's gone handler, if any. `context` carries the connection and must
  // outlive every window.
  void add(WebWindow* window, QObject* context);
  // What runs once the window of `label` is gone.
  void on_gone(std::string_view label, std::function<void()> gone);
  void for_each(const std::function<void(WebWindow&)>& visit) const;
  // Deletes every window at shutdown, without any of its handlers running.
  void delete_all();

 private:
  std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
  std::map<std::string, std::function<void()>, std::less<>> on_gone_;
};

}  // namespace quorix
