// The connected-controller record the controller subsystem reports.
// Stands in until that subsystem's header provides it.
#pragma once

#include <string>

namespace quorix {

struct ControllerDevice {
  std::string id;    // "hid:" or "dev:" followed by the device's identity
  std::string name;  // possibly empty
  bool operator==(const ControllerDevice&) const = default;
};

}  // namespace quorix
