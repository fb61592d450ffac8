// The tray, on Qt's system tray icon.
#include "shell/tray.h"

#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <string>

namespace quorix {

// Builds the menu first, then checks the image and the desktop's tray, and shows the icon last, so
// a failure returns its text with nothing shown and the unique_ptr frees the half-built tray.
Result<std::unique_ptr<Tray>> Tray::create(const TraySpec& spec) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->menu_ = std::make_unique<QMenu>();
  for (const auto& item : spec.items) {
    QAction* action = tray->menu_->addAction(QString::fromStdString(item.text));
    // The handler and id are captured by copy, so clicks work after the spec is gone.
    QObject::connect(action, &QAction::triggered, tray->menu_.get(), [on_menu = spec.on_menu, id = item.id] {
      if (on_menu) on_menu(id);
    });
  }
  QPixmap pixmap;
  if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(spec.icon_png.data()),
                           static_cast<uint>(spec.icon_png.size()), "PNG")) {
    return fail("the tray image could not be read");
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return fail("no system tray is running on this desktop");
  tray->icon_ = std::make_unique<QSystemTrayIcon>(QIcon(pixmap));
  tray->icon_->setObjectName(QString::fromStdString(spec.id));
  tray->icon_->setToolTip(QString::fromStdString(spec.tooltip));
  // The icon does not take ownership of the menu; menu_ must outlive it.
  tray->icon_->setContextMenu(tray->menu_.get());
  tray->icon_->show();
  return tray;
}

// Defined here because deleting the members needs the complete Qt types, which the header only
// forward-declares.
Tray::~Tray() = default;

}  // namespace quorix
