// The hidraw backend of the controller input thread (Linux): finds and
// watches hidraw nodes, reads their descriptors and reports, and feeds the
// portable core. The system calls sit behind HidrawPlatform so tests can
// stand in fixture descriptors and socket pairs for real devices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "joystick/controller_input.h"

namespace quorix::joy_detail {

struct HidrawNodeInfo {
  std::string devnode;  // "/dev/hidraw3"
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::string phys;  // where it is plugged in, e.g. "usb-0000:00:14.0-2/input0"
  std::string uniq;  // the device's own unique id (Bluetooth address, serial), often empty
  std::vector<std::uint8_t> descriptor;
  std::function<std::optional<std::string>()> read_product_string;
};

enum class HotplugAction { Add, Remove };
struct Hotplug {
  HotplugAction action = HotplugAction::Add;
  std::string devnode;
};

class HidrawPlatform {
 public:
  virtual ~HidrawPlatform() = default;
  // Starts watching for arrivals and removals: a pollable fd, or why not.
  virtual std::variant<int, std::string> open_monitor() = 0;
  // The events waiting on the monitor; `closed` becomes true once the
  // monitor has ended for good.
  virtual std::vector<Hotplug> read_monitor(bool& closed) = 0;
  // The hidraw nodes present now, in a stable order.
  virtual std::vector<std::string> enumerate() = 0;
  // What can be learnt about a node without opening it; absent when it is gone.
  virtual std::optional<HidrawNodeInfo> describe(const std::string& devnode) = 0;
  // Opens a node for reading reports (non-blocking): an fd, or -1 with errno set.
  virtual int open_node(const std::string& devnode) = 0;
};

// hidraw nodes found and watched through libudev, details read from sysfs.
std::unique_ptr<HidrawPlatform> make_udev_platform();

// The thread body: announces the controllers present, then polls the monitor
// and every opened controller until the monitor ends or polling fails.
void run_controller_input(HidrawPlatform& platform, ControllerInput& core);

// The udev rule that lets the logged-in user read one controller model.
std::string udev_rule_for(std::uint16_t vendor, std::uint16_t product);

}  // namespace quorix::joy_detail

namespace quorix {

// Starts the controller input thread once; it watches hidraw devices for the
// life of the process and sends through controller_event_sender(). Fill the
// slot first. Start-up hands it to start_input_threads.
void start_controller_input();

}  // namespace quorix
