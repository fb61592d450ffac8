// Pumps hidraw reports and hotplug events into the controller core with poll(2).
#include "joystick/hidraw/hidraw.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/log.h"

namespace quorix::joy_detail {
namespace {

// hidraw never returns more than this in one read (HID_MAX_BUFFER_SIZE).
constexpr size_t kMaxReport = 16384;

struct OpenNode {
  std::uint64_t node = 0;
  int fd = -1;
};

class Pump {
 public:
  Pump(HidrawPlatform& platform, ControllerInput& core) : platform_(platform), core_(core) {}
  ~Pump() {
    for (auto& [devnode, open] : open_) ::close(open.fd);
  }

  void run();

 private:
  // Opens a controller node; false when it is no controller or cannot be read.
  bool try_open(const std::string& devnode);
  void remove(const std::string& devnode);
  void log_once(const std::string& devnode, const std::string& line) {
    if (logged_.insert(devnode).second) log(line);
  }

  HidrawPlatform& platform_;
  ControllerInput& core_;
  std::map<std::string, OpenNode> open_;
  std::set<std::string> logged_;
  std::uint64_t next_node_ = 1;
};

bool Pump::try_open(const std::string& devnode) {
  if (open_.count(devnode)) return true;
  auto info = platform_.describe(devnode);
  if (!info) return false;
  auto parsed = hid::parse_report_descriptor(info->descriptor);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    log_once(devnode, fmt::format("[hook] ignoring {}: its report descriptor cannot be read ({})", devnode, *error));
    return false;
  }
  auto descriptor = std::get<std::shared_ptr<const hid::Descriptor>>(std::move(parsed));
  bool controller = false;
  for (const auto& c : descriptor->collections) controller = controller || is_controller_collection(c);
  if (!controller) return false;  // keyboards, mice, security keys: never opened
  const int fd = platform_.open_node(devnode);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      log_once(devnode,
               fmt::format("[hook] cannot read the game controller {} ({:04x}:{:04x}): permission denied -- its binds "
                           "will not fire. Let your user read it with the udev rule '{}' in "
                           "/etc/udev/rules.d/70-quorix-controllers.rules, then replug it",
                           devnode, info->vendor, info->product, udev_rule_for(info->vendor, info->product)));
    } else {
      log_once(devnode, fmt::format("[hook] cannot open the game controller {}: {} -- its binds will not fire", devnode,
                                    std::strerror(err)));
    }
    return false;
  }
  HidNode node;
  node.node = next_node_++;
  node.vendor = info->vendor;
  node.product = info->product;
  node.instance = info->phys;
  if (!info->uniq.empty()) node.instance += "&" + info->uniq;
  // Virtual devices may say nothing about where they sit; the node name at
  // least keeps two of them apart.
  if (node.instance.empty()) node.instance = devnode;
  node.descriptor = std::move(descriptor);
  node.read_product_string = std::move(info->read_product_string);
  open_[devnode] = {node.node, fd};
  core_.node_added(std::move(node), false);
  return true;
}

void Pump::remove(const std::string& devnode) {
  auto it = open_.find(devnode);
  if (it == open_.end()) return;
  ::close(it->second.fd);
  const auto node = it->second.node;
  open_.erase(it);
  core_.node_removed(node);
}

void Pump::run() {
  auto monitor = platform_.open_monitor();
  if (auto* error = std::get_if<std::string>(&monitor)) {
    log(fmt::format("[quorix] could not register for controller input ({}); joystick binds will not fire", *error));
    return;
  }
  const int monitor_fd = std::get<int>(monitor);
  log("[boot] controller (raw input) registered");
  for (const auto& devnode : platform_.enumerate()) try_open(devnode);
  core_.send_list();

  std::vector<pollfd> fds;
  std::vector<std::string> names;
  std::vector<std::uint8_t> buffer(kMaxReport);
  while (true) {
    fds.assign(1, pollfd{monitor_fd, POLLIN, 0});
    names.assign(1, std::string());
    for (const auto& [devnode, open] : open_) {
      fds.push_back(pollfd{open.fd, POLLIN, 0});
      names.push_back(devnode);
    }
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log(fmt::format("[hook] controller input pump failed (poll returned an error: {}); joystick binds are now off",
                      std::strerror(errno)));
      break;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = open_.find(names[i]);
      if (it == open_.end()) continue;
      // Drain what is queued; a node that errors or ends has gone away.
      while (true) {
        const ssize_t n = ::read(it->second.fd, buffer.data(), buffer.size());
        if (n > 0) {
          core_.report(it->second.node, std::span<const std::uint8_t>(buffer.data(), static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        remove(names[i]);
        break;
      }
    }
    if (fds[0].revents) {
      bool closed = false;
      for (const auto& event : platform_.read_monitor(closed)) {
        if (event.action == HotplugAction::Add) {
          // Every arrival of a controller resends the whole list.
          if (try_open(event.devnode)) core_.send_list();
        } else {
          remove(event.devnode);
        }
      }
      if (closed) break;
    }
  }
  log("[hook] controller input thread exited -- joystick binds are now off");
}

}  // namespace

std::string udev_rule_for(std::uint16_t vendor, std::uint16_t product) {
  return fmt::format("SUBSYSTEM==\"hidraw\", KERNELS==\"*:{:04X}:{:04X}.*\", TAG+=\"uaccess\"", vendor, product);
}

void run_controller_input(HidrawPlatform& platform, ControllerInput& core) { Pump(platform, core).run(); }

}  // namespace quorix::joy_detail
