// Our HID report-descriptor parser and report reader. It offers the handful of
// operations the report decoding needs (capabilities, button and value
// capabilities, usages in a report, usage values) with the same numbering
// rules as the platform HID library on Windows, so that button and hat
// numbers agree with configurations written there.
//
// Report layout: byte 0 of every report is its report ID, 0 for a device
// that declares none (the backend prepends that byte); fields start at byte 1.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorix::hid {

enum class Status : std::uint8_t {
  Success,
  // The collection has the usage, but in other reports than this one.
  UsageNotFound,
  // The collection has no such usage in any input report.
  NoSuchUsage,
  // A field of this report runs past the end of the bytes given.
  ReportTooShort,
  // More usages are set than the caller has room for.
  BufferTooSmall,
  // The value is wider than 32 bits.
  ValueTooWide,
};

inline constexpr std::uint16_t kGenericDesktopPage = 0x01;
inline constexpr std::uint16_t kButtonPage = 0x09;
inline constexpr std::uint16_t kHatSwitchUsage = 0x39;

struct ButtonCaps {
  std::uint16_t usage_page = 0;
  std::uint8_t report_id = 0;
  bool is_range = false;
  std::uint16_t usage_min = 0;  // for a single usage, min == max == the usage
  std::uint16_t usage_max = 0;
  std::uint16_t link_collection = 0;
  bool is_array = false;
};

struct ValueCaps {
  std::uint16_t usage_page = 0;
  std::uint8_t report_id = 0;
  bool is_range = false;
  std::uint16_t usage_min = 0;
  std::uint16_t usage_max = 0;
  std::uint16_t link_collection = 0;
  std::uint16_t bit_size = 0;
  std::uint16_t report_count = 0;
  std::int32_t logical_min = 0;
  std::int32_t logical_max = 0;
  bool has_null = false;
};

struct Caps {
  std::uint16_t usage_page = 0;  // of the top-level collection
  std::uint16_t usage = 0;
  std::uint16_t input_report_byte_length = 0;  // longest input report, ID byte included
  std::uint16_t number_link_collection_nodes = 0;
  std::uint16_t number_input_button_caps = 0;
  std::uint16_t number_input_value_caps = 0;
};

// The parsed input side of one top-level collection: what Windows calls its
// preparsed data. Immutable once built; safe to share between threads.
class Collection {
 public:
  Caps caps() const { return caps_; }
  const std::vector<ButtonCaps>& button_caps() const { return button_caps_; }
  const std::vector<ValueCaps>& value_caps() const { return value_caps_; }
  bool has_input_report(std::uint8_t report_id) const;

  // Most usages of `usage_page` that get_usages can give for one report.
  std::uint32_t max_usage_list_length(std::uint16_t usage_page) const;

  // The usages of `usage_page` that are on in `report` (link collection 0 =
  // any). `out` is cleared first; at most `max_usages` are written.
  Status get_usages(std::uint16_t usage_page, std::uint16_t link_collection,
                    std::span<const std::uint8_t> report, std::vector<std::uint16_t>& out,
                    std::size_t max_usages) const;

  // The raw bits of one value (zero-extended, no scaling, no null handling).
  Status get_usage_value(std::uint16_t usage_page, std::uint16_t link_collection, std::uint16_t usage,
                         std::span<const std::uint8_t> report, std::uint32_t& value) const;

 private:
  friend class Builder;
  struct UsageRun {
    std::uint16_t page = 0;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    std::uint32_t first_slot = 0;  // variable fields: first slot this run names
  };
  struct Field {
    std::uint8_t report_id = 0;
    bool is_array = false;
    bool is_button = false;
    std::uint32_t bit_offset = 0;  // from the start of the report (ID byte included)
    std::uint16_t bit_size = 0;
    std::uint16_t count = 0;
    std::int32_t logical_min = 0;
    std::int32_t logical_max = 0;
    std::uint16_t link_collection = 0;
    std::vector<UsageRun> runs;
    std::uint32_t usages_total = 0;  // usages named by the runs, for arrays
  };
  bool span_fits(const Field& f, std::size_t report_len) const;

  Caps caps_;
  std::vector<ButtonCaps> button_caps_;
  std::vector<ValueCaps> value_caps_;
  std::vector<Field> fields_;
};

struct Descriptor {
  bool uses_report_ids = false;
  std::vector<Collection> collections;  // top-level collections, in order

  // The top-level collection whose input reports carry `report_id`, or null.
  const Collection* collection_for_report(std::uint8_t report_id, std::size_t* index = nullptr) const;
};

// Parses a report descriptor. An error names what is wrong with it.
std::variant<std::shared_ptr<const Descriptor>, std::string> parse_report_descriptor(
    std::span<const std::uint8_t> bytes);

// Reads `bit_size` (1..32) bits at `bit_offset`, least significant first.
std::uint32_t read_bits(std::span<const std::uint8_t> report, std::uint32_t bit_offset, std::uint16_t bit_size);

}  // namespace quorix::hid
