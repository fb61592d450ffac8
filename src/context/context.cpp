/*
 * Builds the program's application context: identity, updater settings, permissions, page assets,
 * window icon and bridge script, and answers the questions asked of it later. build_context fills
 * an AppContext from constants, build-time macros and two embedded file sets, one for pages and
 * one for the bundle; both hold Brotli-compressed files and share one lookup and one decoder. The
 * permission checks afterwards only read the lists put there, and whatever no list names is
 * refused. Content types and the origin test are worked out from their argument alone.
 */
#include "context/context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.h"

namespace quorix {
namespace {

// The length test must come first: with a tail longer than the string the subtraction would wrap,
// and substr would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A linear search for the exact, case-sensitive path; the first match wins. The answer points into
// the set's own array, so nothing is copied, and null means no such file.
const EmbeddedFile* find_in(EmbeddedSet set, std::string_view key) {
  for (std::size_t i = 0; i < set.count; ++i) {
    // The null test guards the comparison, since a string_view cannot be made from a null pointer.
    if (set.files[i].path && key == set.files[i].path) return &set.files[i];
  }
  return nullptr;
}

// Turns a missing or undecodable file into an exception, because build_context returns a plain
// AppContext and has no Result to carry the failure.
std::string bundle_file(std::string_view key) {
  const EmbeddedFile* file = find_in(embedded_bundle(), key);
  if (!file) throw std::runtime_error("the bundle has no " + std::string(key));
  auto bytes = AssetSet::bytes(*file);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

}  // namespace

const EmbeddedFile* AssetSet::find(std::string_view path) const { return find_in(set_, path); }

Result<std::string> AssetSet::bytes(const EmbeddedFile& file) {
  std::string out(file.raw_size, '\0');
  // In and out: the room in the buffer before the call, the number of bytes decoded after it.
  size_t size = out.size();
  auto status = BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  // Both tests are needed. Data that decodes to more than raw_size does not end in success, while
  // data that decodes to less does and is caught only by the size: 90 bytes where raw_size says
  // 100 is refused, not returned with ten zero bytes at its end.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.raw_size) {
    return fail("the built-in file " + std::string(file.path) + " is damaged; reinstall QUORIX");
  }
  return out;
}

Result<std::string> AssetSet::bytes(std::string_view path) const {
  const EmbeddedFile* file = find(path);
  if (!file) return fail("no built-in file " + std::string(path));
  return bytes(*file);
}

std::vector<std::string> AssetSet::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < set_.count; ++i) {
    // Entries without a path are skipped here as in find_in, so each path listed can also be
    // looked up.
    if (set_.files[i].path) out.emplace_back(set_.files[i].path);
  }
  return out;
}

// Goes by the end of the path alone, so "a.css?v=1" gets the opaque type; callers pass the path
// without its query. The view returned points at a string literal and outlives the call.
std::string_view content_type_for(std::string_view path) {
  // Extensions of the files the page build writes, plus the few a page tree
  // commonly grows; anything else is served as opaque bytes.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::string lower = ascii_lower(path);
  for (const auto& [ext, type] : kTypes) {
    // The dot is part of each ending, so no entry shadows another: "app.mjs" does not end in
    // ".js", nor does "data.json". The order of the table therefore does not matter.
    if (ends_with(lower, ext)) return type;
  }
  return "application/octet-stream";
}

// Window and operation must meet in the same capability. If one grants window A "event.emit" and
// another grants window B "window.hide", A still may not hide. Names are compared exactly, with no
// wildcards.
bool AppContext::allows(std::string_view window, std::string_view operation) const {
  for (const auto& cap : capabilities) {
    bool has_window = std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end();
    if (!has_window) continue;
    if (std::find(cap.operations.begin(), cap.operations.end(), operation) != cap.operations.end()) return true;
  }
  return false;
}

bool AppContext::may_send(std::string_view window, std::string_view page, std::string_view event) const {
  for (const auto& grant : event_grants) {
    if (grant.event != event) continue;
    for (const auto& sender : grant.senders) {
      // The pair has to match as a whole: the right window showing another page is refused, and so
      // is the right page in another window.
      if (sender.window == window && sender.page == page) return true;
    }
  }
  return false;
}

// The caller's side pages become the senders of the resync event and of nothing else. With an
// empty list nobody may send it, yet the event keeps its entry, so may_listen still accepts it.
std::vector<EventGrant> default_event_grants(std::vector<EventSender> side_pages) {
  // Every event a page sends, with the one page that speaks for it: the comms
  // page feeds the side windows their state and drives the cam window's
  // connection; the overlay's clicks go back to the comms page; every side page
  // asks for the whole state again, and two pick a stream for the cam window. Events
  // the program sends (the overlay's mode and visibility, update notices, the
  // Hotkeys window's refresh and test hits) are not a page's to send.
  const EventSender comms{"main", "index.html"};
  const EventSender overlay{"overlay", "overlay.html"};
  const EventSender roster{"roster", "roster.html"};
  const EventSender cam{"cam", "cam.html"};
  return {
      {"quorix://state", {comms}},
      {"quorix://state-delta", {comms}},
      {"quorix://cam-offer", {comms}},
      {"quorix://cam-idle", {comms}},
      {"quorix://cam-hello", {comms}},
      {"quorix://state-resync", std::move(side_pages)},
      {"quorix://collapse", {overlay}},
      {"quorix://net-control", {overlay}},
      {"quorix://cam-select", {overlay, roster}},
      {"quorix://cam-ctl", {cam}},
      {"quorix://cam-answer", {cam}},
  };
}

// Takes no window: an event is open to listeners if the program sends it or if it has a grant,
// whoever the grant's senders are. An event added to neither list cannot be listened to.
bool AppContext::may_listen(std::string_view event) const {
  for (std::string_view own : kProgramEvents)
    if (own == event) return true;
  return std::any_of(event_grants.begin(), event_grants.end(),
                     [event](const EventGrant& grant) { return grant.event == event; });
}

std::vector<Capability> default_capabilities(std::vector<std::string> windows) {
  // The page interface's operations, family by family. Pages use few of them
  // (events, dragging, hiding, visibility); the grant is the same for every
  // window. Creating windows, changing window properties beyond the last group
  // (always on top, decorations, click-through, ...), webview changes and any
  // update or global-shortcut operation are deliberately absent.
  std::vector<std::string> ops = {
      std::string(kInvokeOperation),
      // application
      "app.version",
      "app.name",
      "app.identifier",
      "app.bundleType",
      "app.kitVersion",
      "app.listen",
      "app.unlisten",
      "app.supportsMultipleWindows",
      // events
      "event.listen",
      "event.unlisten",
      "event.emit",
      "event.emitTo",
      // images
      "image.new",
      "image.fromBytes",
      "image.fromPath",
      "image.rgba",
      "image.size",
      // menus
      "menu.new",
      "menu.append",
      "menu.prepend",
      "menu.insert",
      "menu.remove",
      "menu.removeAt",
      "menu.items",
      "menu.get",
      "menu.popup",
      "menu.createDefault",
      "menu.setAsAppMenu",
      "menu.setAsWindowMenu",
      "menu.setAsWindowsMenu",
      "menu.setAsHelpMenu",
      "menu.text",
      "menu.setText",
      "menu.isEnabled",
      "menu.setEnabled",
      "menu.isChecked",
      "menu.setChecked",
      "menu.setAccelerator",
      "menu.setIcon",
      // paths
      "path.resolveDirectory",
      "path.resolve",
      "path.normalize",
      "path.join",
      "path.dirname",
      "path.extname",
      "path.basename",
      "path.isAbsolute",
      // resources
      "resources.close",
      // tray
      "tray.new",
      "tray.getById",
      "tray.removeById",
      "tray.setIcon",
      "tray.setMenu",
      "tray.setTooltip",
      "tray.setTitle",
      "tray.setVisible",
      "tray.setTempDirPath",
      "tray.setIconAsTemplate",
      "tray.setShowMenuOnLeftClick",
      "tray.setMenuOnLeftClick",
      // webview queries
      "webview.all",
      "webview.position",
      "webview.size",
      "webview.toggleDevtools",
      // window queries
      "window.all",
      "window.scaleFactor",
      "window.innerPosition",
      "window.outerPosition",
      "window.innerSize",
      "window.outerSize",
      "window.isFullscreen",
      "window.isMinimized",
      "window.isMaximized",
      "window.isFocused",
      "window.isDecorated",
      "window.isResizable",
      "window.isMaximizable",
      "window.isMinimizable",
      "window.isClosable",
      "window.isVisible",
      "window.isEnabled",
      "window.title",
      "window.currentMonitor",
      "window.primaryMonitor",
      "window.availableMonitors",
      "window.monitorFromPoint",
      "window.cursorPosition",
      "window.theme",
      "window.isAlwaysOnTop",
      "window.activityName",
      "window.sceneIdentifier",
      "window.toggleMaximize",
      // window changes
      "window.show",
      "window.hide",
      "window.close",
      "window.setFocus",
      "window.setPosition",
      "window.setSize",
      "window.startDragging",
      "window.startResizeDragging",
  };
  // One capability covers all the given windows, so an operation added above reaches each of them.
  // A window missing from the list is allowed nothing.
  return {Capability{"default", std::move(windows), std::move(ops)}};
}

// Throws std::runtime_error when the icon or the bridge script is missing from the bundle or does
// not decode, so no half-filled context is returned. The two arguments are separate: naming a side
// page's window in one does not add it to the other.
AppContext build_context(std::vector<std::string> windows, std::vector<EventSender> side_pages) {
  AppContext ctx;
  ctx.identity = Identity{
      "QUORIX",
      QUORIX_VERSION,
      "net.quorix.client",
      "quorix-client",
      "QUORIX desktop client - Hollenmark",
      {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"},
  };
  ctx.updater = UpdaterSettings{{QUORIX_UPDATE_ENDPOINT}, QUORIX_UPDATE_PUBKEY, "passive", QUORIX_UPDATE_TEST_CA};
  ctx.capabilities = default_capabilities(std::move(windows));
  ctx.event_grants = default_event_grants(std::move(side_pages));
  ctx.assets = AssetSet(embedded_pages());
  // Read from the bundle, not from the page assets set just above. The path is also the first icon
  // in the identity, so renaming the file means changing both.
  ctx.window_icon_png = bundle_file("icons/32x32.png");
  ctx.bridge_script = bundle_file("bridge.js");
  return ctx;
}

nlohmann::json updater_plugin_settings(const AppContext& context) {
  // nlohmann makes an object of a braced list whose items are all pairs starting with a string,
  // which is how these nested braces become named members. The value taken from
  // QUORIX_UPDATE_TEST_CA is not passed on here.
  return {{"updater",
           {{"endpoints", context.updater.endpoints},
            {"pubkey", context.updater.pubkey},
            {"windows", {{"installMode", context.updater.install_mode}}}}}};
}

// Only the part as long as the origin is lowercased and compared, so letter case there does not
// matter, but kAppOrigin itself has to be lowercase to match at all.
bool is_app_origin(std::string_view url) {
  std::string prefix = std::string(kAppOrigin);
  if (url.size() < prefix.size() || ascii_lower(url.substr(0, prefix.size())) != prefix) return false;
  if (url.size() == prefix.size()) return true;
  char next = url[prefix.size()];
  // The origin must end where the prefix does. Without this a longer host that merely begins with
  // the same letters would pass; a port after the origin is refused too.
  return next == '/' || next == '?' || next == '#';
}

}  // namespace quorix
