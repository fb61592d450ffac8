// The command table: names, argument decoding with the exact rejection texts,
// task commands, and the bodies small enough to live here.
#include "main/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "oauth/oauth.h"
#include "update/update.h"

namespace quorix {
namespace {

using json = nlohmann::json;

// Thrown only inside this file while taking arguments or state; turned into the
// rejection at the table's single catch site.
struct Rejection {
  std::string text;
};

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

class Call {
 public:
  Call(CommandEnv& env, const std::string& name, const json& args, const overlay::SideWindow* window)
      : env(env), name(name), window(window), args_(args) {}

  CommandEnv& env;
  const std::string& name;
  const overlay::SideWindow* window;  // the row a side-window command was made from

  [[noreturn]] void reject_arg(std::string_view key, const std::string& reason) const {
    throw Rejection{fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason)};
  }

  const json& required(std::string_view key) const {
    if (args_.is_object()) {
      auto it = args_.find(std::string(key));
      if (it != args_.end()) return *it;
    } else if (args_.is_binary()) {
      reject_arg(key, fmt::format("the call carried raw bytes where a value for `{}` was expected", key));
    }
    reject_arg(key, fmt::format("command {} missing required key {}", name, key));
  }

  std::string string(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_string()) reject_arg(key, "invalid type: " + describe_value(v) + ", expected a string");
    return v.get<std::string>();
  }

  bool boolean(std::string_view key) const {
    const json& v = required(key);
    if (!v.is_boolean()) reject_arg(key, "invalid type: " + describe_value(v) + ", expected a boolean");
    return v.get<bool>();
  }

  // Missing and null both mean absent.
  std::optional<std::string> optional_string(std::string_view key) const {
    if (!args_.is_object()) return std::nullopt;
    auto it = args_.find(std::string(key));
    if (it == args_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) reject_arg(key, "invalid type: " + describe_value(*it) + ", expected a string");
    return it->get<std::string>();
  }

  const json& raw(std::string_view key) const { return required(key); }

  [[noreturn]] void reject_state(std::string_view key) const {
    throw Rejection{fmt::format("state `{}` was never registered, so command `{}` cannot run", key, name)};
  }
  LiveConfig& config() const {
    if (!env.config) reject_state("config");
    return *env.config;
  }
  AppHandle& app() const {
    if (!env.app) reject_state("app");
    return *env.app;
  }
  Dispatcher& dispatcher() const {
    if (!env.dispatcher) reject_state("dispatcher");
    return *env.dispatcher;
  }
  const std::shared_ptr<update::UpdateHost>& update_host() const {
    if (!env.update_host) reject_state("updater");
    return env.update_host;
  }

 private:
  const json& args_;
};

using Body = Result<json> (*)(const Call&);
// For answers whose members must stay in their writer's order.
using WrittenBody = Result<CommandAnswer> (*)(const Call&);

// Who may call a command. The window grants let every program window invoke;
// this column is the one place that narrows it, checked by the dispatcher.
enum class Callers : std::uint8_t {
  Any,
  Comms,    // the comms window ("main") alone
  Hotkeys,  // the Hotkeys window ("settings") alone
};

struct Command {
  std::string_view name;
  Callers callers;
  bool task;  // started on the task pool and answered when it ends
  Body body;
  WrittenBody written = nullptr;  // in place of body
};

struct CallerWindow {
  std::string_view label;
  std::string_view name;  // as the refusal names it
};

std::optional<CallerWindow> only_caller(Callers callers) {
  switch (callers) {
    case Callers::Any:
      return std::nullopt;
    case Callers::Comms:
      return CallerWindow{"main", "comms"};
    case Callers::Hotkeys:
      return CallerWindow{"settings", "Hotkeys"};
  }
  return std::nullopt;
}

// Page text goes into a log that is never rotated: cap it, and keep line
// breaks inside the one line so a page cannot forge other log lines.
std::string diag_line(const std::string& msg) {
  constexpr size_t kCap = 16 * 1024;
  std::string out = "[page] ";
  size_t taken = 0;
  for (char c : msg) {
    // Cut only at a character boundary, so the log stays valid UTF-8.
    if (taken >= kCap && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out += "…";
      break;
    }
    ++taken;
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

Status open_in_browser(AppHandle& app, const std::string& url) {
  // The desktop opener would also start file: and other handlers; only web
  // addresses may leave the program this way.
  const std::string lower = ascii_lower(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return fail(fmt::format(
        "Could not open your browser (only http and https addresses are opened). Open this URL manually:\n{}", url));
  Status s = app.open_url(url);
  if (!s) return fail(fmt::format("Could not open your browser ({}). Open this URL manually:\n{}", s.error(), url));
  return s;
}

namespace {

Result<json> cmd_diag(const Call& c) {
  log(diag_line(c.string("msg")));
  return json(nullptr);
}

Result<json> cmd_open_settings(const Call& c) {
  AppHandle& app = c.app();
  if (!app.window_exists("settings")) return fail("Hotkeys window was not created at startup.");
  if (auto s = app.show_window("settings", true); !s) return fail("could not show Hotkeys: " + s.error());
  app.unminimize("settings");
  app.set_focus("settings");
  app.emit_to("settings", "quorix://refresh", json(nullptr));
  log("[settings] shown");
  return json(nullptr);
}

Result<json> cmd_app_version(const Call& c) { return json(c.app().package_version()); }

Result<json> cmd_discord_redirect_uri(const Call&) { return json(oauth::discord_redirect_uri()); }

Result<json> cmd_discord_login(const Call& c) {
  std::string url = c.string("url");
  std::string state = c.string("state");
  AppHandle& app = c.app();
  auto opener = [&app](const std::string& address) -> std::optional<std::string> {
    Status s = open_in_browser(app, address);
    if (s) return std::nullopt;
    return s.error();
  };
  auto result = oauth::discord_login(url, state, opener);
  if (!result.ok()) return fail(result.text());
  return json(result.text());
}

Result<json> cmd_normalize_server_origin(const Call& c) {
  auto r = normalize_server_origin(c.string("origin"));
  if (!r) return fail(r.error());
  return json(*r);
}

Result<json> cmd_overlay_visible(const Call& c) {
  AppHandle& app = c.app();
  if (!app.window_exists(overlay::kOverlay)) return json(false);
  return json(app.is_visible(overlay::kOverlay).value_or(false));
}

Result<json> cmd_overlay_mode(const Call& c) {
  if (!c.env.overlay_mode) c.reject_state("overlay_mode");
  std::lock_guard<std::mutex> guard(c.env.overlay_mode->lock);
  return json(c.env.overlay_mode->interactive);
}

// ---- side windows ----

overlay::WindowService& side_windows(const Call& c) {
  if (!c.env.side_windows) c.reject_state("side_windows");
  return *c.env.side_windows;
}

OverlayMode& overlay_mode(const Call& c) {
  if (!c.env.overlay_mode) c.reject_state("overlay_mode");
  return *c.env.overlay_mode;
}

// The two switches save the positions after a successful switch to false;
// the state that save needs is taken first, so a refusal changes nothing.
Result<json> cmd_set_overlay_interactive(const Call& c) {
  const bool interactive = c.boolean("interactive");
  overlay::WindowService& windows = side_windows(c);
  OverlayMode& mode = overlay_mode(c);
  LiveConfig* config = interactive ? nullptr : &c.config();
  if (Status s = overlay::set_overlay_mode(windows, mode, interactive); !s) return fail(s.error());
  if (config) overlay::save_window_positions(windows, *config);
  return json(nullptr);
}

// A row's show command (set_overlay_visible, set_cam_visible).
Result<json> cmd_show_side_window(const Call& c) {
  const bool visible = c.boolean("visible");
  overlay::WindowService& windows = side_windows(c);
  OverlayMode& mode = overlay_mode(c);
  LiveConfig& config = c.config();
  if (Status s = overlay::set_side_window_visible(windows, mode, config, *c.window, visible); !s)
    return fail(s.error());
  return json(nullptr);
}

// A row's toggle command (toggle_overlay, toggle_roster); it saves nothing.
Result<json> cmd_toggle_side_window(const Call& c) {
  auto r = overlay::toggle_side_window(side_windows(c), overlay_mode(c), *c.window);
  if (!r) return fail(r.error());
  return json(*r);
}

// ---- hotkey pass-throughs ----

Result<json> cmd_release_all(const Call& c) {
  release_all_binds(c.dispatcher());
  return json(nullptr);
}

Result<json> cmd_set_typing(const Call& c) {
  Dispatcher& d = c.dispatcher();
  set_typing(d, c.boolean("typing"));
  return json(nullptr);
}

Result<json> cmd_webview_ping(const Call& c) {
  Dispatcher& d = c.dispatcher();
  webview_ping(d, c.boolean("signedIn"));
  return json(nullptr);
}

Result<json> cmd_set_ptt_test(const Call& c) {
  Dispatcher& d = c.dispatcher();
  const bool on = c.boolean("on");
  // A start that arrives after the Hotkeys window closed would pause every key
  // with nobody left to stop the test.
  if (on && c.app().is_visible("settings") != true) {
    return fail("The HOTKEYS window is closed, so the key test did not start. Open it and press TEST MY KEY again.");
  }
  set_self_test(d, on);
  return json(nullptr);
}

Result<json> cmd_set_joy_capture(const Call& c) {
  Dispatcher& d = c.dispatcher();
  set_capture_mode(d, c.boolean("on"));
  return json(nullptr);
}

Result<json> cmd_joystick_devices(const Call& c) { return joystick_devices(c.dispatcher()); }

Result<json> cmd_can_bind(const Call& c) { return json(can_bind(c.string("accelerator"))); }

// ---- configuration ----
// Every writer keeps its LiveConfig::Writer from the copy it starts from,
// through the save, to the swap that applies it, so a preference write cannot
// be lost to a Hotkeys save's older copy.

// Written by the configuration's own compact writer, so the page sees the
// members in the file's order.
Result<CommandAnswer> cmd_get_config(const Call& c) {
  return CommandAnswer::written(respond_config(c.config().snapshot()));
}

Result<json> cmd_save_config(const Call& c) {
  Dispatcher& d = c.dispatcher();
  LiveConfig& live = c.config();
  auto read = read_config_value(c.raw("cfg"));
  if (!read) c.reject_arg("cfg", read.error());
  Config cfg = std::move(*read);
  auto origin = normalize_server_origin(cfg.server_origin);
  if (!origin) return fail(origin.error());
  cfg.server_origin = *origin;
  LiveConfig::Writer writer(live);
  const Config& stored = writer.current();
  // The rectangles are the side windows' own and the preferences the comms
  // page's: the Hotkeys page's copies of them may be stale.
  for (const overlay::SideWindow& w : c.env.side_window_rows) w.geometry(cfg) = overlay::saved_geometry(w, stored);
  cfg.prefs = stored.prefs;
  if (Status s = writer.save_then_replace(cfg); !s) return fail(s.error());
  swap_config(d, cfg);
  for (const overlay::SideWindow& w : c.env.side_window_rows) {
    if (w.overlay_opacity) c.app().emit_to(w.label, "quorix://overlay-opacity", cfg.overlay.opacity);
  }
  auto warnings = binding_warnings(cfg);
  return warnings ? json(*warnings) : json(nullptr);
}

Result<json> cmd_set_server_origin(const Call& c) {
  Dispatcher& d = c.dispatcher();
  LiveConfig& live = c.config();
  auto origin = normalize_server_origin(c.string("origin"));
  if (!origin) return fail(origin.error());
  LiveConfig::Writer writer(live);
  Config next = writer.current();
  next.server_origin = *origin;
  if (Status s = writer.save_then_replace(next); !s) return fail(s.error());
  swap_config(d, std::move(next));
  return json(*origin);
}

// A refused preference changes nothing; a stored one stays live even when the
// save fails, so the next save keeps it.
Result<json> cmd_pref_set(const Call& c) {
  LiveConfig& live = c.config();
  std::string key = c.string("key");
  std::string value = c.string("value");
  LiveConfig::Writer writer(live);
  Config next = writer.current();
  if (Status s = put_pref(next.prefs, key, value); !s) return fail(s.error());
  if (Status s = writer.replace_then_save(std::move(next)); !s) return fail(s.error());
  return json(nullptr);
}

Result<json> cmd_prefs_get(const Call& c) {
  json out = json::object();
  for (const auto& [k, v] : c.config().snapshot().prefs) out[k] = v;
  return out;
}

// ---- kept keys of secure text ----
// Tasks, so writing a large group's file never holds up the windows. Only the
// comms window keeps keys.

// A stored store as the page reads it: {text, rev}, or null when there is none.
json kept_keys(const std::optional<std::string>& text) {
  if (!text) return json(nullptr);
  return json{{"text", *text}, {"rev", trust_revision(*text)}};
}

Result<json> cmd_trust_get(const Call& c) {
  auto text = load_trust(c.config().dir(), c.string("scope"));
  if (!text) return fail(text.error());
  return kept_keys(*text);
}

// `base` is the revision the page's keys were read from (null: no file then).
// Saved: {saved: true, rev}. Someone saved since: {saved: false, current}, with
// what is stored now, for the page to take in before it saves again.
Result<json> cmd_trust_set(const Call& c) {
  const json& base = c.raw("base");
  if (!base.is_null() && !base.is_string())
    c.reject_arg("base", "invalid type: " + describe_value(base) + ", expected a string or null");
  const auto expected = base.is_string() ? std::optional<std::string>(base.get<std::string>()) : std::nullopt;
  auto saved = save_trust(c.config().dir(), c.string("scope"), c.string("value"), expected);
  if (!saved) return fail(saved.error());
  if (saved->saved) return json{{"saved", true}, {"rev", saved->revision}};
  return json{{"saved", false}, {"current", kept_keys(saved->current)}};
}

// The store kept under an earlier scope of the same operator and server,
// carried over when the scope has none yet; answers as trust_get.
Result<json> cmd_trust_move(const Call& c) {
  auto text = move_trust(c.config().dir(), c.string("from"), c.string("scope"));
  if (!text) return fail(text.error());
  return kept_keys(*text);
}

// ---- guides ----

struct Guide {
  std::string_view which;
  std::string_view path;
};
constexpr Guide kGuides[] = {{"operators", "/updates/QUORIX-Operators-Guide.pdf"},
                             {"quickstart", "/updates/QUORIX-Quick-Start.pdf"}};

Result<json> cmd_open_guide(const Call& c) {
  LiveConfig& live = c.config();
  std::string which = c.string("which");
  const Guide* guide = nullptr;
  for (const auto& g : kGuides)
    if (g.which == which) guide = &g;
  if (!guide)
    return fail(fmt::format("unknown guide {} -- expected \"operators\" or \"quickstart\"", debug_quoted(which)));
  // Joined as the bridge joins the server's paths: blanks and trailing
  // slashes off, the address as written.
  const std::string snapshot = live.snapshot().server_origin;
  std::string origin(trim_space(snapshot));
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  const std::optional<Url> url = parse_url(origin);
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return fail("no server address is configured, so there is nowhere to open the guides from");
  if (Status s = open_in_browser(c.app(), origin + std::string(guide->path)); !s) return fail(s.error());
  return json(nullptr);
}

// ---- self-update ----

Result<json> cmd_update_status(const Call& c) {
  if (!c.env.notice) c.reject_state("notice");
  return c.env.notice->get().value_or(json(nullptr));
}

Result<json> cmd_update_check_now(const Call& c) { return update::update_check_now(c.update_host()); }

Result<json> cmd_update_install_now(const Call& c) {
  auto version = c.optional_string("version");
  const auto& host = c.update_host();
  if (auto failure = update::update_install_now(host, version)) return fail(*failure);
  return json(nullptr);
}

// The side windows' commands are not listed here: each side-window row names
// its own (toggle_command, show_command), made from these two.
const std::vector<Command>& table() {
  using enum Callers;
  static const std::vector<Command> commands = {
      {"diag", Any, false, cmd_diag},
      {"open_settings", Any, false, cmd_open_settings},
      {"app_version", Any, false, cmd_app_version},
      {"discord_redirect_uri", Any, false, cmd_discord_redirect_uri},
      {"normalize_server_origin", Any, false, cmd_normalize_server_origin},
      {"overlay_visible", Any, false, cmd_overlay_visible},
      {"overlay_mode", Any, false, cmd_overlay_mode},
      {"set_overlay_interactive", Any, false, cmd_set_overlay_interactive},
      {"open_guide", Any, false, cmd_open_guide},
      {"pref_set", Any, false, cmd_pref_set},
      {"prefs_get", Any, false, cmd_prefs_get},
      {"trust_get", Comms, true, cmd_trust_get},
      {"trust_set", Comms, true, cmd_trust_set},
      {"trust_move", Comms, true, cmd_trust_move},
      {"get_config", Any, false, nullptr, cmd_get_config},
      {"save_config", Hotkeys, false, cmd_save_config},
      {"set_server_origin", Any, false, cmd_set_server_origin},
      {"can_bind", Any, false, cmd_can_bind},
      {"release_all", Any, false, cmd_release_all},
      {"set_typing", Any, false, cmd_set_typing},
      {"set_ptt_test", Hotkeys, false, cmd_set_ptt_test},
      {"webview_ping", Any, false, cmd_webview_ping},
      {"set_joy_capture", Hotkeys, false, cmd_set_joy_capture},
      {"joystick_devices", Any, false, cmd_joystick_devices},
      {"update_status", Any, false, cmd_update_status},
      {"update_check_now", Any, false, cmd_update_check_now},
      {"update_install_now", Any, true, cmd_update_install_now},
      {"discord_login", Any, true, cmd_discord_login},
  };
  return commands;
}

constexpr Command kToggleSideWindow{"", Callers::Any, false, cmd_toggle_side_window};
constexpr Command kShowSideWindow{"", Callers::Any, false, cmd_show_side_window};

// The command of `name`, with the side-window row it was made from if any.
std::pair<const Command*, const overlay::SideWindow*> find_command(const CommandEnv& env, std::string_view name) {
  for (const auto& command : table())
    if (command.name == name) return {&command, nullptr};
  for (const overlay::SideWindow& w : env.side_window_rows) {
    if (!w.toggle_command.empty() && w.toggle_command == name) return {&kToggleSideWindow, &w};
    if (!w.show_command.empty() && w.show_command == name) return {&kShowSideWindow, &w};
  }
  return {nullptr, nullptr};
}

Result<CommandAnswer> run(const Command& command, const overlay::SideWindow* window, CommandEnv& env,
                          const std::string& name, const json& args) {
  try {
    const Call call(env, name, args, window);
    if (command.written) return command.written(call);
    Result<json> value = command.body(call);
    if (!value) return fail(value.error());
    return CommandAnswer(std::move(*value));
  } catch (const Rejection& r) {
    return fail(r.text);
  } catch (const std::exception& e) {
    // A body must never take the caller down; the page gets the reason.
    log(fmt::format("[quorix] command {} failed unexpectedly: {}", name, e.what()));
    return fail(fmt::format("command {} failed: {}", name, e.what()));
  }
}

}  // namespace

void dispatch_command(CommandEnv& env, const std::string& label, const std::string& name, const json& args,
                      CommandReply reply) {
  const auto found = find_command(env, name);
  const Command* command = found.first;
  const overlay::SideWindow* window = found.second;
  if (!command) {
    reply(fail(fmt::format("Command {} not found", name)));
    return;
  }
  if (auto only = only_caller(command->callers); only && label != only->label) {
    reply(fail(fmt::format("{} answers only the {} window", name, only->name)));
    return;
  }
  if (command->task && env.app) {
    env.app->spawn_task([&env, command, window, name, args, reply = std::move(reply)] {
      reply(run(*command, window, env, name, args));
    });
    return;
  }
  reply(run(*command, window, env, name, args));
}

}  // namespace quorix
