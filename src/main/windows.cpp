/*
 * Builds the specs for the main and settings windows and the context that goes with them. The
 * stored server origin picks the main window's first page, is written into its start-up script and
 * yields the one host its navigation guard accepts besides the fixed lists. The guard keeps the
 * top frame on the program's own origin and gives inner frames a wider rule. Side windows come
 * from the overlay's list, which supplies both the window labels and the pages handed to the
 * context. No state is kept here between calls.
 */
#include "main/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "overlay/overlay.h"

namespace quorix {
namespace {

// The engine reports an IPv6 host bare and in Qt's spelling ("::1",
// "::ffff:1.2.3.4"); the server host is the URL reader's, in brackets ("[::1]",
// "[::ffff:102:304]"). Only an IPv6 host holds a colon: it is read again here,
// so both sides are the reader's.
std::string as_url_host(const std::string& engine_host) {
  if (engine_host.find(':') == std::string::npos) return engine_host;
  auto url = parse_url("http://[" + engine_host + "]/");
  // If the bracketed text does not parse, the host is returned unchanged and the caller's
  // comparison decides.
  return url ? serialize_host(url->host_kind, url->host) : engine_host;
}

}  // namespace

std::string main_page_for(std::string_view server_origin) {
  // Blank as the address normaliser reads it (any Unicode white space), so an
  // origin it would refuse as empty asks for one instead of opening no server.
  return trim_space(server_origin).empty() ? "setup.html" : "index.html";
}

std::string main_init_script(std::string_view server_origin, const std::map<std::string, std::string>& prefs,
                             std::string_view bridge) {
  // Both values start as valid JavaScript literals, so the assignments below still parse when
  // serialising fails.
  std::string origin_json = "\"\"";
  std::string prefs_json = "{}";
  try {
    // dump throws on invalid UTF-8, which leaves the empty string in place. The origin goes in as
    // stored, without trimming.
    origin_json = nlohmann::json(std::string(server_origin)).dump();
  } catch (const nlohmann::json::exception&) {
  }
  // Has its own try, so a preference that cannot be serialised costs the preferences but not the
  // origin.
  try {
    prefs_json = nlohmann::json(prefs).dump();
  } catch (const nlohmann::json::exception&) {
  }
  std::string script = "if (window.top === window.self) {\n";
  script += "window.__QUORIX_ORIGIN__ = " + origin_json + ";\n";
  script += "window.__QUORIX_PREFS__ = " + prefs_json + ";\n";
  script += bridge;
  // The newline before the brace matters: a bridge ending in a // comment would otherwise swallow
  // it and leave the block open.
  script += "\n}\n";
  return script;
}

std::optional<std::string> capture_server_host(std::string_view origin) {
  auto url = parse_url(origin);
  // With nothing returned, the guard skips its server comparison and the other frame rules still
  // apply.
  if (!url || url->host.empty()) return std::nullopt;
  return serialize_host(url->host_kind, url->host);
}

bool guard_navigation(const NavigationTarget& target, const std::optional<std::string>& server_host) {
  // Scheme and host are lowered once here, so the constants they are compared with must be lower
  // case too.
  const std::string scheme = ascii_lower(target.scheme);
  const std::string host = ascii_lower(target.host);
  // The top frame holds the comms page and everything it keeps in memory: it
  // never leaves the program's own origin, whoever asks (the page, a framed
  // player, the browser). The hosts below are for frames inside the page.
  if (target.main_frame) {
    if (scheme == kAppScheme && host == kAppHost) return true;
    // A target without a host is logged by its scheme, so "about" with an empty host reads
    // "about:".
    log(fmt::format("[nav] refused navigation to {} — the comms window stays put", host.empty() ? scheme + ":" : host));
    return false;
  }
  if (scheme == "file" || scheme == kAppScheme) return true;
  // Frame targets with no host, such as about:blank, pass whatever their scheme.
  if (target.host.empty()) return true;
  if (host == "localhost" || host == "127.0.0.1" || host == kAppHost) return true;
  if (server_host && as_url_host(host) == *server_host) return true;
  if (std::find(kVideoHosts.begin(), kVideoHosts.end(), host) != kVideoHosts.end()) return true;
  log(fmt::format("[nav] refused navigation to {} — the comms window stays put", host));
  return false;
}

// The kit is looked up at each report, so it may appear after this script has run. Sending and
// showing have separate try blocks, so a failed send still reaches the panel. A rejected send is
// swallowed, since it would otherwise raise unhandledrejection and report itself again. Messages
// are added through textContent, so markup in them stays text.
std::string_view settings_error_reporter() {
  return R"JS((function () {
  function report(what, detail) {
    try {
      var kit = window.__QUORIX_KIT__;
      if (kit && typeof kit.invoke === 'function') {
        var p = kit.invoke('diag', { msg: what + ': ' + detail });
        if (p && typeof p.catch === 'function') p.catch(function () {});
      }
    } catch (e) {}
    try {
      // Sticks to the top edge, out of the way of the page's own bar along the
      // bottom (SAVE, CLOSE); ✕ hides it until the next error.
      var panel = document.getElementById('__quorix_err');
      var box = panel && panel.parentNode;
      if (!panel) {
        box = document.createElement('div');
        box.id = '__quorix_err_box';
        box.setAttribute('role', 'alert');
        box.style.cssText = 'position:sticky;top:0;left:0;right:0;z-index:9999;margin:0;' +
          'background:#180404;border-bottom:1px solid #ff5c5c;';
        var hide = document.createElement('button');
        hide.type = 'button';
        hide.id = '__quorix_err_hide';
        hide.title = 'Hide these errors';
        hide.textContent = '\u2715';
        hide.style.cssText = 'position:absolute;top:4px;right:6px;margin:0;padding:2px 6px;cursor:pointer;' +
          'background:transparent;color:#ff5c5c;border:1px solid #ff5c5c;font:11px/1 Consolas,monospace;';
        hide.addEventListener('click', function () { box.hidden = true; });
        panel = document.createElement('pre');
        panel.id = '__quorix_err';
        panel.style.cssText = 'margin:0;max-height:45vh;overflow:auto;padding:10px 40px 10px 12px;' +
          "color:#ff5c5c;font:11px/1.5 Consolas,monospace;white-space:pre-wrap;";
        box.appendChild(hide);
        box.appendChild(panel);
        var parent = document.body || document.documentElement;
        parent.insertBefore(box, parent.firstChild);
      }
      box.hidden = false;
      panel.textContent += what + ': ' + detail + '\n';
    } catch (e) {}
  }
  window.addEventListener('error', function (e) {
    report('ERROR', ((e && e.message) || 'unknown') + ' @ ' + ((e && e.filename) || '?') + ':' + ((e && e.lineno) || '?'));
  });
  window.addEventListener('unhandledrejection', function (e) {
    var r = e && e.reason;
    report('UNHANDLED REJECTION', (r && r.message) || r || 'unknown');
  });
})();
)JS";
}

std::vector<std::string> program_windows() {
  std::vector<std::string> labels = {"main", "settings"};
  for (const overlay::SideWindow& w : overlay::side_windows()) labels.emplace_back(w.label);
  return labels;
}

AppContext program_context() {
  std::vector<EventSender> side_pages;
  // Walks the same list as program_windows, so each page's label is also among the labels passed
  // below.
  for (const overlay::SideWindow& w : overlay::side_windows())
    side_pages.push_back({std::string(w.label), std::string(w.page)});
  return build_context(program_windows(), std::move(side_pages));
}

WindowSpec main_window_spec(const AppContext& context, const Config& config, std::function<void()> on_new_document) {
  WindowSpec spec;
  spec.label = "main";
  spec.page = main_page_for(config.server_origin);
  spec.title = "QUORIX // VRDL";
  spec.width = 1440;
  spec.height = 920;
  spec.min_width = 960;
  spec.min_height = 640;
  spec.visible = true;
  spec.init_script = main_init_script(config.server_origin, config.prefs, context.bridge_script);
  // The host is worked out once and held by value, so the guard does not depend on config staying
  // alive, and a later change of origin needs a new spec.
  spec.guard = [host = capture_server_host(config.server_origin)](const NavigationTarget& target) {
    return guard_navigation(target, host);
  };
  spec.on_new_document = std::move(on_new_document);
  // Zarezero Dod shares from here.
  spec.screen_capture = true;
  return spec;
}

WindowSpec settings_window_spec(std::function<void()> on_new_document) {
  WindowSpec spec;
  spec.label = "settings";
  spec.page = "settings.html";
  spec.title = "QUORIX — Hotkeys";
  spec.width = 880;
  spec.height = 780;
  spec.min_width = 680;
  spec.min_height = 520;
  spec.visible = false;
  spec.keep_on_screen = true;
  // The reporter is the whole script here; no origin, preferences or bridge are added, and no
  // guard is set on this spec.
  spec.init_script = std::string(settings_error_reporter());
  spec.on_new_document = std::move(on_new_document);
  return spec;
}

}  // namespace quorix
