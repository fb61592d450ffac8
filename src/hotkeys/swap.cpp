// Applying a saved configuration while the input threads run.
#include "hotkeys/internal.h"

namespace quorix {

void swap_config(Dispatcher& d, Config config) {
  // The binds held now were tapped with the old mute key; their release is too.
  const auto mute = sendable_mute_key(d);
  std::vector<std::string> connected;
  {
    std::lock_guard<std::mutex> guard(d.controllers_lock);
    for (const ControllerDevice& dev : d.controllers) connected.push_back(dev.id);
  }
  BindTables fresh = build_bind_tables(config);
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.state.held.empty()) hk::release_all_locked(d, d.state, mute);
    {
      std::lock_guard<std::mutex> tables(d.tables_lock);
      d.tables = std::move(fresh);
      resolve_controller_binds(d.tables.controller_binds, d.tables.controller_actions, connected);
    }
    {
      std::lock_guard<std::mutex> cfg(d.config_lock);
      d.config = std::move(config);
    }
    d.generation.fetch_add(1);
  }
  ensure_mouse_hook(d);
}

}  // namespace quorix
