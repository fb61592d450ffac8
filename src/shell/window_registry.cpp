// The windows by label.
#include "shell/window_registry.h"

#include <utility>

namespace quorix {

WebWindow* WindowRegistry::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

void WindowRegistry::add(WebWindow* window, QObject* context) {
  const std::string label = window->label();
  windows_[label] = window;
  // destroyed comes from ~QObject, when the window's own members are gone, so
  // its handler is kept here rather than in the window.
  QObject::connect(window, &QObject::destroyed, context, [this, label] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    windows_.erase(it);
    std::function<void()> gone;
    if (auto d = on_gone_.find(label); d != on_gone_.end()) {
      gone = std::move(d->second);
      on_gone_.erase(d);
    }
    if (gone) gone();
  });
}

void WindowRegistry::on_gone(std::string_view label, std::function<void()> gone) {
  on_gone_[std::string(label)] = std::move(gone);
}

void WindowRegistry::for_each(const std::function<void(WebWindow&)>& visit) const {
  for (const auto& [label, w] : windows_) {
    if (w) visit(*w);
  }
}

void WindowRegistry::delete_all() {
  // Deleting a window erases it from the map through its destroyed handler.
  auto windows = std::move(windows_);
  windows_.clear();
  on_gone_.clear();
  for (auto& [label, w] : windows) {
    if (w) {
      w->set_close_handler({});
      w->set_hide_handler({});
      delete w.data();
    }
  }
}

}  // namespace quorix
