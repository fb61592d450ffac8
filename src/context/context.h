// The application context: identity, updater settings, the capability set of
// the windows and the built-in asset set. Fixed at build time; built once at
// start-up and read-only afterwards. No Qt here.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/embedded.h"

namespace quorix {

// Pages are served from this origin, and commands are answered only there.
inline constexpr std::string_view kAppScheme = "quorixapp";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quorixapp://localhost";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<std::string> bundle_icons;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // exactly one https address
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string install_mode;            // "passive"
  // A CA file trusted instead of the system store. Set only in the end-to-end
  // test build, whose update server runs on the loopback; empty in the program.
  std::string test_ca_file;
};

// The operation every page may use to invoke the program's own commands.
inline constexpr std::string_view kInvokeOperation = "invoke";

// One grant: these page-interface operations for these windows, and only for
// pages of the application origin. Anything not granted is refused.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> operations;
};

// A page that may send an event: the label of its window and the page that
// window shows (its path without the leading "/"). The main window shows two
// pages, the comms page and the first-run page, which may not send the same.
struct EventSender {
  std::string window;
  std::string page;
};

// One row of the event table: who may send this event between windows. Events
// the program sends itself have no sending window and no row.
struct EventGrant {
  std::string event;
  std::vector<EventSender> senders;
};

// Every event the program sends itself (AppHandle's emit_to and emit_all), by
// name: no page may send one, and a page may listen to one. With the event
// table's rows these are every name a page can listen to; a listen to any
// other is refused, so a page cannot make the program keep names it invents.
inline constexpr std::string_view kProgramEvents[] = {
    "quorix://overlay-mode", "quorix://overlay-visible", "quorix://overlay-opacity", "quorix://cam-visible",
    "quorix://update",       "quorix://refresh",         "quorix://ptt-test-hit",    "quorix://joy-capture",
};

// The built-in asset set, served decompressed on the application origin.
class AssetSet {
 public:
  explicit AssetSet(EmbeddedSet set) : set_(set) {}
  const EmbeddedFile* find(std::string_view path) const;
  // The decompressed bytes, or a failure when the stored stream is damaged.
  static Result<std::string> bytes(const EmbeddedFile& file);
  Result<std::string> bytes(std::string_view path) const;
  std::vector<std::string> paths() const;

 private:
  EmbeddedSet set_;
};

// Content type served for a path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

struct AppContext {
  Identity identity;
  UpdaterSettings updater;
  std::vector<Capability> capabilities;
  std::vector<EventGrant> event_grants;
  AssetSet assets{EmbeddedSet{nullptr, 0}};
  std::string window_icon_png;  // 32 x 32 RGBA PNG, the default window and tray icon
  std::string bridge_script;    // the desktop bridge run by the main window's init script

  // Deny by default: true only when a capability names both the window and the operation.
  bool allows(std::string_view window, std::string_view operation) const;
  // Deny by default: true only when the event's row names this window showing this page.
  bool may_send(std::string_view window, std::string_view page, std::string_view event) const;
  // True when the event is one of the program's own or a row of the event table.
  bool may_listen(std::string_view event) const;
};

// The capability set of the program's windows, named by their labels (start-up
// knows which windows it builds).
std::vector<Capability> default_capabilities(std::vector<std::string> windows);

// Which of the program's windows may send which event to the others, beside
// the capability set so that one place says who may call or send what. Every
// one of `side_pages` (start-up passes its side-window table) may ask for the
// whole state again; the other rows name their pages.
std::vector<EventGrant> default_event_grants(std::vector<EventSender> side_pages);

// Builds the context from the compiled-in data, granting `windows` and the
// side windows' events to `side_pages`. Throws only when the compiled-in
// bundle is damaged, which the start-up treats as fatal.
AppContext build_context(std::vector<std::string> windows, std::vector<EventSender> side_pages);

// The updater settings in the form the self-update reads them:
// {"updater": {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}}.
nlohmann::json updater_plugin_settings(const AppContext& context);

// True when `url` (as text) lies on the application origin.
bool is_app_origin(std::string_view url);

}  // namespace quorix
