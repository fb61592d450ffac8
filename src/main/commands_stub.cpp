// Temporary: answers the few commands the shell's own tests use until the
// command table lands.
#include <fmt/format.h>

#include "main/commands.h"
#include "main/log.h"

namespace quorix {

void dispatch_command(CommandEnv& env, const std::string&, const std::string& name, const nlohmann::json& args,
                      CommandReply reply) {
  if (name == "app_version") return reply(nlohmann::json(env.app->package_version()));
  if (name == "diag" && args.contains("msg") && args["msg"].is_string()) {
    log("[page] " + args["msg"].get<std::string>());
    return reply(nlohmann::json());
  }
  reply(fail(fmt::format("Command {} not found", name)));
}

}  // namespace quorix
