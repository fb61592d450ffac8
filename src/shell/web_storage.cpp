// The shared web profile and its storage folder.
#include "shell/web_storage.h"

#include <sys/stat.h>

#include <QString>
#include <QWebEngineProfile>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/log.h"

namespace quorix {
namespace {

// The web view's own storage (local storage, IndexedDB, cookies) beside the
// configuration, owner-only like it.
std::optional<std::filesystem::path> storage_dir() {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  auto dir = *base / "webview";
  std::error_code ec;
  std::filesystem::create_directories(base->parent_path(), ec);
  ::mkdir(base->c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

QWebEngineProfile* make_web_profile(QObject* parent) {
  QWebEngineProfile* profile = nullptr;
  if (auto dir = storage_dir()) {
    profile = new QWebEngineProfile(QStringLiteral("quorix"), parent);
    profile->setPersistentStoragePath(QString::fromStdString(dir->string()));
    profile->setCachePath(QString::fromStdString((*dir / "cache").string()));
  } else {
    profile = new QWebEngineProfile(parent);
  }
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  // Qt 6.8 would remember permission answers (on disk, for a stored profile) and
  // stop asking; the shell decides every request itself, as with earlier versions.
  profile->setPersistentPermissionsPolicy(QWebEngineProfile::PersistentPermissionsPolicy::AskEveryTime);
#endif
  return profile;
}

}  // namespace quorix
