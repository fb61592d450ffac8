// The command table: names, argument decoding with the exact rejection texts,
// task commands, and the bodies small enough to live here.
#include "main/commands.h"

#include <fmt/format.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "main/log.h"
#include "oauth/oauth.h"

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
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

class Call {
 public:
  Call(CommandEnv& env, const std::string& label, const std::string& name, const json& args)
      : env(env), label(label), name(name), args_(args) {}

  CommandEnv& env;
  const std::string& label;
  const std::string& name;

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
  const std::filesystem::path& dir() const {
    if (!env.dir) reject_state("dir");
    return *env.dir;
  }
  AppHandle& app() const {
    if (!env.app) reject_state("app");
    return *env.app;
  }

 private:
  const json& args_;
};

using Body = Result<json> (*)(const Call&);

struct Command {
  std::string_view name;
  bool task;  // started on the task pool and answered when it ends
  Body body;
};

// Page text goes into a log that is never rotated: cap it, and keep line
// breaks inside the one line so a page cannot forge other log lines.
std::string diag_line(const std::string& msg) {
  constexpr size_t kCap = 16 * 1024;
  std::string out = "[page] ";
  size_t taken = 0;
  for (char c : msg) {
    if (taken >= kCap) {
      out += "…";
      break;
    }
    ++taken;
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

Status open_in_browser(AppHandle& app, const std::string& url) {
  // The desktop opener would also start file: and other handlers; only web
  // addresses may leave the program this way.
  std::string lower;
  for (char ch : url.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return fail(fmt::format("Could not open your browser (only http and https addresses are opened). Open this URL manually:\n{}", url));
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
  if (!app.window_exists("overlay")) return json(false);
  return json(app.is_visible("overlay").value_or(false));
}

Result<json> cmd_overlay_mode(const Call& c) {
  if (!c.env.overlay_mode) c.reject_state("overlay_mode");
  std::lock_guard<std::mutex> guard(c.env.overlay_mode->lock);
  return json(c.env.overlay_mode->interactive);
}

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"diag", false, cmd_diag},
      {"open_settings", false, cmd_open_settings},
      {"app_version", false, cmd_app_version},
      {"discord_redirect_uri", false, cmd_discord_redirect_uri},
      {"normalize_server_origin", false, cmd_normalize_server_origin},
      {"overlay_visible", false, cmd_overlay_visible},
      {"overlay_mode", false, cmd_overlay_mode},
      {"discord_login", true, cmd_discord_login},
  };
  return commands;
}

Result<json> run(const Command& command, CommandEnv& env, const std::string& label, const std::string& name,
                 const json& args) {
  try {
    return command.body(Call(env, label, name, args));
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
  for (const auto& command : table()) {
    if (command.name != name) continue;
    if (command.task && env.app) {
      env.app->spawn_task([&env, &command, label, name, args, reply = std::move(reply)] {
        reply(run(command, env, label, name, args));
      });
      return;
    }
    reply(run(command, env, label, name, args));
    return;
  }
  reply(fail(fmt::format("Command {} not found", name)));
}

}  // namespace quorix
