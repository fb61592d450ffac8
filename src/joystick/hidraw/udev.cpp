// Finds and watches hidraw nodes with libudev; reads ids, names and report
// descriptors from sysfs, which needs no access to the device node itself.
#include <fcntl.h>
#include <fmt/format.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "joystick/hidraw/hidraw.h"

namespace quorix::joy_detail {
namespace {

std::string value_or_empty(const char* v) { return v ? std::string(v) : std::string(); }

// "/dev/hidraw12" sorts after "/dev/hidraw9".
bool node_order(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char c;
  while (bytes.size() < limit && in.get(c)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

class UdevPlatform final : public HidrawPlatform {
 public:
  UdevPlatform() : udev_(udev_new()) {}
  ~UdevPlatform() override {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
  }

  std::variant<int, std::string> open_monitor() override {
    if (!udev_) return std::string("libudev could not start");
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_) return std::string("libudev could not create a device monitor");
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0)
      return fmt::format("libudev could not watch hidraw devices: {}", std::strerror(errno));
    return udev_monitor_get_fd(monitor_);
  }

  std::vector<Hotplug> read_monitor(bool& closed) override {
    closed = false;
    std::vector<Hotplug> out;
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
      const std::string action = value_or_empty(udev_device_get_action(dev));
      const std::string node = value_or_empty(udev_device_get_devnode(dev));
      if (!node.empty() && (action == "add" || action == "remove"))
        out.push_back({action == "add" ? HotplugAction::Add : HotplugAction::Remove, node});
      udev_device_unref(dev);
    }
    return out;
  }

  std::vector<std::string> enumerate() override {
    std::vector<std::string> out;
    if (!udev_) return out;
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (!e) return out;
    udev_enumerate_add_match_subsystem(e, "hidraw");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      if (udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
        if (const char* node = udev_device_get_devnode(dev)) out.emplace_back(node);
        udev_device_unref(dev);
      }
    }
    udev_enumerate_unref(e);
    std::sort(out.begin(), out.end(), node_order);
    return out;
  }

  std::optional<HidrawNodeInfo> describe(const std::string& devnode) override {
    if (!udev_) return std::nullopt;
    const std::string sysname = devnode.substr(devnode.rfind('/') + 1);
    udev_device* raw = udev_device_new_from_subsystem_sysname(udev_, "hidraw", sysname.c_str());
    if (!raw) return std::nullopt;
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(raw, "hid", nullptr);
    std::optional<HidrawNodeInfo> info;
    unsigned bus = 0, vendor = 0, product = 0;
    const std::string hid_id = hid ? value_or_empty(udev_device_get_property_value(hid, "HID_ID")) : "";
    if (hid && std::sscanf(hid_id.c_str(), "%x:%x:%x", &bus, &vendor, &product) == 3) {
      // The kernel never hands out a descriptor longer than 4 KiB (HID_MAX_DESCRIPTOR_SIZE).
      auto descriptor = read_file(fmt::format("{}/report_descriptor", udev_device_get_syspath(hid)), 4096);
      if (descriptor) {
        info.emplace();
        info->devnode = devnode;
        info->vendor = static_cast<std::uint16_t>(vendor);
        info->product = static_cast<std::uint16_t>(product);
        info->phys = value_or_empty(udev_device_get_property_value(hid, "HID_PHYS"));
        info->uniq = value_or_empty(udev_device_get_property_value(hid, "HID_UNIQ"));
        info->descriptor = std::move(*descriptor);
        // The USB product string when there is one, else the kernel's HID name.
        std::string product_path;
        if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hid, "usb", "usb_device"))
          product_path = fmt::format("{}/product", udev_device_get_syspath(usb));
        std::string hid_name = value_or_empty(udev_device_get_property_value(hid, "HID_NAME"));
        info->read_product_string = [product_path, hid_name]() -> std::optional<std::string> {
          if (!product_path.empty()) {
            if (auto bytes = read_file(product_path, 512)) {
              std::string text(bytes->begin(), bytes->end());
              while (!text.empty() && text.back() == '\n') text.pop_back();
              if (!text.empty()) return text;
            }
          }
          if (!hid_name.empty()) return hid_name;
          return std::nullopt;
        };
      }
    }
    udev_device_unref(raw);
    return info;
  }

  int open_node(const std::string& devnode) override {
    return ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace

std::unique_ptr<HidrawPlatform> make_udev_platform() { return std::make_unique<UdevPlatform>(); }

}  // namespace quorix::joy_detail

namespace quorix {

void start_controller_input() {
  // Unnamed, like the other platform input threads; it runs for the life of the process.
  spawn_named("", [] {
    auto platform = joy_detail::make_udev_platform();
    joy_detail::ControllerInput core([](ControllerMessage m) { send_controller_message(std::move(m)); });
    joy_detail::run_controller_input(*platform, core);
  });
}

}  // namespace quorix
