// Forced into the end-to-end update test's build of the application context:
// its update server and the CA it trusts come from the environment, so every
// run can serve releases on a free loopback port from its own folder.
#pragma once

#include <cstdlib>
#include <string>

namespace quorix::update_e2e {

inline std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace quorix::update_e2e
