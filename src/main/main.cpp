// Process entry: panic hook, configuration directory, load, start line.
#include <fmt/format.h>

#include "config/config.h"
#include "main/log.h"

int main() {
  quorix::mark_main_thread();
  quorix::install_panic_hook();
  auto dir = quorix::app_data_dir();
  if (!dir) {
    quorix::log_panic("Failed to setup app: no config directory available: neither APPDATA, XDG_CONFIG_HOME nor HOME is set");
    return 1;
  }
  quorix::Config config = quorix::load_config(*dir);
  quorix::log(fmt::format("[boot] QUORIX {} starting, config_dir={}, origin={}", QUORIX_VERSION, dir->string(),
                          config.server_origin));
  return 0;
}
