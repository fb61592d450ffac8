// The controller input core: the registry of controllers that have reported,
// report decoding into button and hat changes, and the arrival and removal
// handling. The hidraw backend (src/joystick/hidraw/) feeds it; it owns no file or thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "joystick/hid_parser.h"
#include "joystick/joystick.h"

namespace quorix::joy_detail {

struct ButtonRange {
  std::uint16_t usage_min = 0;
  std::uint16_t usage_max = 0;
  std::uint8_t report_id = 0;
};

struct HatCaps {
  std::int32_t logical_min = 0;
  std::int32_t logical_max = 0;
  std::uint16_t link_collection = 0;
  std::uint16_t bit_size = 0;
};

// Held flags in the order up, right, down, left.
struct HatState {
  std::array<bool, 4> held{};
  bool operator==(const HatState&) const = default;
};

// The directions a hat value means.
HatState hat_directions(const HatCaps& hat, std::uint32_t value);

// One top-level collection of one opened hidraw node. Reopening a node gives
// it a new node number, hence a new handle.
struct DeviceHandle {
  std::uint64_t node = 0;
  std::uint32_t collection = 0;
  bool operator==(const DeviceHandle&) const = default;
};

struct Change {
  JoyControl control;
  bool pressed = false;
  bool operator==(const Change&) const = default;
};

struct ControllerRecord {
  std::string id;
  std::string name;
  std::shared_ptr<const hid::Descriptor> descriptor;  // keeps `preparsed` alive
  const hid::Collection* preparsed = nullptr;
  std::vector<ButtonRange> button_ranges;
  std::vector<HatCaps> hats;
  std::vector<HatState> hat_state;
  std::set<std::uint16_t> pressed;
  std::vector<std::uint16_t> usage_buffer;  // max_usages long: the largest report's buttons
  std::vector<HatState> hat_readings;       // scratch for one report
  DeviceHandle handle;
  std::uint32_t max_usages = 0;
  bool has_buttons = false;
  bool held_back_logged = false;  // presses beyond kMaxHeldControls were logged
};

// Builds the record's capability part from a collection; nullopt for a
// collection with neither buttons nor hats.
std::optional<ControllerRecord> make_record(std::shared_ptr<const hid::Descriptor> descriptor,
                                            std::size_t collection);

// Decodes one report (byte 0 = report ID) and appends its changes, releases
// before presses, at most kMaxHeldControls of them. Updates the record's held
// state. Returns how many presses it held back for that bound.
std::size_t decode_report(ControllerRecord& record, std::span<const std::uint8_t> report, std::vector<Change>& out);

// Everything the core needs to know about one opened hidraw node.
struct HidNode {
  std::uint64_t node = 0;  // unique for the life of the process
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::string instance;  // where it is plugged in (port path, plus its unique id)
  std::shared_ptr<const hid::Descriptor> descriptor;
  std::function<std::optional<std::string>()> read_product_string;
};

// True for a Generic Desktop joystick (4), game pad (5) or multi-axis controller (8).
bool is_controller_collection(const hid::Collection& collection);

// The device interface path the identity is built from, in the shape that
// Windows gives raw-input devices, so identifiers keep their vendor-product
// part and look alike on both systems.
std::string device_path(const HidNode& node, std::size_t collection);

class ControllerInput {
 public:
  using Send = std::function<void(ControllerMessage)>;
  explicit ControllerInput(Send send, ControllerNameCache& names = controller_name_cache());

  // A node appeared (or was present at start): remember it and send the list.
  void node_added(HidNode node, bool send_list = true);
  // A node went away: release whatever its controllers held, then send the list.
  void node_removed(std::uint64_t node);
  // One report as read from the node (without a leading ID byte when the
  // device declares no report IDs).
  void report(std::uint64_t node, std::span<const std::uint8_t> bytes);
  // Sends the current list.
  void send_list();

  std::vector<ControllerDevice> list_controllers();

 private:
  ControllerRecord* find(const DeviceHandle& handle);

  Send send_;
  ControllerNameCache& names_;
  std::vector<HidNode> nodes_;  // enumeration order; only this thread touches it
  std::mutex registry_lock_;
  std::vector<ControllerRecord> registry_;
  std::vector<std::uint8_t> report_bytes_;
  std::vector<Change> changes_;
};

// True only for the first call in the process.
bool first_input_observed();

}  // namespace quorix::joy_detail
