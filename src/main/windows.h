// The main and settings windows: their pages, sizes, the main window's
// initialisation script and navigation guard, and the settings window's error
// reporter. Plain data and text; the shell builds the windows.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "context/context.h"
#include "shell/shell.h"

namespace quorix {

// Hosts whose video players the chat may frame in the comms window: for each
// provider its domain, the domain under "www." and the hosts its embed player
// is served from.
inline constexpr std::array<std::string_view, 12> kVideoHosts = {
    "youtube.com", "www.youtube.com", "youtube-nocookie.com", "www.youtube-nocookie.com", "youtu.be",
    "tiktok.com",  "www.tiktok.com",
    "reddit.com",  "www.reddit.com", "embed.reddit.com", "redditmedia.com", "www.redditmedia.com",
};

// "index.html" once a server origin is stored (ignoring surrounding Unicode
// white space, as normalize_server_origin does), else the first-run "setup.html".
std::string main_page_for(std::string_view server_origin);

// The initialisation script: origin and preferences, then the bridge, all in a
// top-frame test.
std::string main_init_script(std::string_view server_origin, const std::map<std::string, std::string>& prefs,
                             std::string_view bridge);

// The stored origin's host, parsed the way a browser parses the address
// (surrounding blanks ignored): ASCII lower case, an international name in its
// IDNA form, as the engine reports the hosts the guard compares it with; an
// IPv6 address in brackets, the guard reading the engine's bare one alike.
// Nothing when it has no host.
std::optional<std::string> capture_server_host(std::string_view server_origin);

// The main window's rule; logs "[nav]" and answers false for a refusal.
bool guard_navigation(const NavigationTarget& target, const std::optional<std::string>& server_host);

// The settings window's script that shows page errors and sends them to `diag`.
std::string_view settings_error_reporter();

// The label of every window the program builds: "main", "settings", then the
// side windows in build order. The window grants are made out to these.
std::vector<std::string> program_windows();

// The program's context: the grants made out to program_windows(), and every
// side window's page may ask for the whole state. Throws as build_context does.
AppContext program_context();

WindowSpec main_window_spec(const AppContext& context, const Config& config, std::function<void()> on_new_document);
// on_new_document runs each time the Hotkeys window starts a document.
WindowSpec settings_window_spec(std::function<void()> on_new_document);

}  // namespace quorix
