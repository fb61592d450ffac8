// The tray icon and its menu.
#pragma once

#include <memory>

#include "base/result.h"
#include "shell/shell.h"

class QMenu;
class QSystemTrayIcon;

namespace quorix {

// Shown from creation until destroyed; the menu opens on the context click
// only, a left click does nothing. GUI thread only.
class Tray {
 public:
  // Fails with a text when the image cannot be read or no tray runs on this desktop.
  static Result<std::unique_ptr<Tray>> create(const TraySpec& spec);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  // The icon goes before the menu it shows.
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace quorix
