// Exact-device resolution only. The controller subsystem owns the full rule
// (following a controller of the same model to another port); this file goes
// when its version is merged.
#include "hotkeys/hotkeys.h"

namespace quorix {

std::vector<std::string> resolve_controller_binds(BindTables& tables, const std::vector<std::string>& connected) {
  std::vector<std::string> changed;
  auto resolve = [&](ControllerBind& e) {
    std::optional<std::string> now;
    for (const std::string& id : connected)
      if (id == e.device_key) now = id;
    if (now != e.resolved_device) {
      changed.push_back(e.id);
      e.resolved_device = std::move(now);
    }
  };
  for (auto& e : tables.controller_binds) resolve(e);
  for (auto& e : tables.controller_actions) resolve(e);
  return changed;
}

}  // namespace quorix
