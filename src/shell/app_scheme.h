// The application scheme, quorixapp://localhost/: the origin every page of the
// program is served from and the only one whose calls the program answers.
#pragma once

class QObject;
class QWebEngineProfile;

namespace quorix {

class AssetSet;

// Registers the scheme as secure and CORS-enabled. Qt WebEngine reads the
// registrations once, so this comes before the QApplication is made.
void register_app_scheme();

// Serves the built-in asset set, decompressed, on the scheme in `profile`:
// GET on the application host only, a missing path as not found. The handler
// lives as long as `owner`; `assets` must outlive it.
void serve_assets(QWebEngineProfile& profile, const AssetSet& assets, QObject* owner);

}  // namespace quorix
