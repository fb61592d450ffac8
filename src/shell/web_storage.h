// The web profile every window shares, and where it keeps its storage.
#pragma once

class QObject;
class QWebEngineProfile;

namespace quorix {

// One named profile for every window, so they share local storage and
// IndexedDB, kept on disk in an owner-only folder beside the configuration
// (Qt's default profile would keep nothing). Without a home to store into it
// keeps nothing either; start-up's setup step then stops with its own reason.
QWebEngineProfile* make_web_profile(QObject* parent);

}  // namespace quorix
