// The command table: the one way page script calls into the program.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "base/app.h"
#include "base/result.h"
#include "overlay/overlay.h"

namespace quorix {

class Dispatcher;
class LiveConfig;
namespace update {
class UpdateHost;
class UpdateNotice;
}  // namespace update

// The managed state commands take. Pointers stay null until registered; a
// command that needs one that is missing is refused with a clear text.
struct CommandEnv {
  AppHandle* app = nullptr;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<LiveConfig> config;  // the live configuration and the folder it is saved in
  update::UpdateNotice* notice = nullptr;
  std::shared_ptr<update::UpdateHost> update_host;
  OverlayMode* overlay_mode = nullptr;
  overlay::WindowService* side_windows = nullptr;
  // The rows the side-window commands are made from and whose rectangles
  // save_config keeps; tests put a table of their own here.
  std::span<const overlay::SideWindow> side_window_rows = overlay::side_windows();
};

// Opens an http or https address in the operator's browser; anything else is
// refused. The failure text tells the operator to open the address by hand.
Status open_in_browser(AppHandle& app, const std::string& url);

// Runs one call from the window `label`: a command only one window may call
// is refused to every other. The reply is called exactly once,
// before returning for ordinary commands and later, from a task-pool thread,
// for task commands (never, for an update that hands over to its installer).
void dispatch_command(CommandEnv& env, const std::string& label, const std::string& name, const nlohmann::json& args,
                      CommandReply reply);

}  // namespace quorix
