// Parses HID report descriptors (HID 1.11, section 6.2.2) into the input
// capabilities of each top-level collection and reads fields out of reports.
#include "joystick/hid_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace quorix::hid {
namespace {

// hidraw never hands over a report longer than this (HID_MAX_BUFFER_SIZE).
constexpr std::uint32_t kMaxReportBits = 16384 * 8;
// Bounds on hostile descriptors so that parsing stays small and quick.
constexpr std::size_t kMaxStackDepth = 16;
// Counts single Usage items gathered for one main item. A minimum and maximum pair adds one range
// on top.
constexpr std::size_t kMaxUsagesPerItem = 1024;
// Counted over the whole descriptor, not per collection.
constexpr std::size_t kMaxFields = 4096;

// Values that stay in force from item to item until changed. Push and Pop save and restore the
// whole struct.
struct Globals {
  std::uint16_t usage_page = 0;
  std::int64_t logical_min = 0;
  std::int64_t logical_max = 0;
  bool logical_min_negative = false;
  std::uint32_t max_raw = 0;  // logical max as written, for the unsigned reading
  // Kept with max_raw so that logical_max can be worked out again when the minimum arrives after
  // the maximum.
  std::uint8_t max_size = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::uint8_t report_id = 0;
};

// A single usage (min equals max) or an inclusive range. Without explicit_page, the page is filled
// in by usage_list().
struct LocalUsage {
  bool explicit_page = false;
  std::uint16_t page = 0;
  std::uint16_t min = 0;
  std::uint16_t max = 0;
};

// Values gathered for the next main item and cleared after it.
struct Locals {
  std::vector<LocalUsage> usages;
  std::optional<std::uint32_t> usage_min;
  std::uint8_t usage_min_size = 0;
  std::optional<std::uint32_t> usage_max;
  std::uint8_t usage_max_size = 0;
};

// Item data is little-endian: the bytes 0x34 0x12 give 0x1234. A size of 0 gives 0.
std::uint32_t unsigned_data(const std::uint8_t* p, std::uint8_t size) {
  std::uint32_t v = 0;
  for (std::uint8_t i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// The written size decides where the sign bit is: 0xFF is -1 in one byte but 255 in two.
std::int64_t signed_data(std::uint32_t raw, std::uint8_t size) {
  if (size == 0) return 0;
  if (size == 1) return static_cast<std::int8_t>(raw);
  if (size == 2) return static_cast<std::int16_t>(raw);
  return static_cast<std::int32_t>(raw);
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// Needs a bit_size from 1 to 32 and a range that lies inside the report; callers check both before
// reading.
std::uint32_t read_bits(std::span<const std::uint8_t> report, std::uint32_t bit_offset, std::uint16_t bit_size) {
  std::uint64_t acc = 0;
  const std::uint32_t first = bit_offset / 8;
  const std::uint32_t last = (bit_offset + bit_size - 1) / 8;
  // Bytes are gathered from last to first, so the first ends up lowest. For offset 12 and size 8,
  // bytes 0xA0 and 0x05 give 0x05A0, and the shift by 4 and the mask leave 0x5A. A 32-bit field
  // that starts mid-byte spans five bytes, hence the 64-bit accumulator.
  for (std::uint32_t b = last + 1; b-- > first;) acc = (acc << 8) | report[b];
  acc >>= bit_offset % 8;
  if (bit_size < 32) acc &= (std::uint64_t{1} << bit_size) - 1;
  return static_cast<std::uint32_t>(acc);
}

// Walks the items once. Global and local items only store state, and main items consume it. A
// Builder serves one descriptor, since run() moves the result out.
class Builder {
 public:
  std::variant<std::shared_ptr<const Descriptor>, std::string> run(std::span<const std::uint8_t> bytes);

 private:
  std::optional<std::string> main_input(std::uint32_t flags);
  std::vector<LocalUsage> usage_list() const;

  Descriptor out_;
  Globals g_;
  std::vector<Globals> stack_;
  Locals l_;
  // Not reset between top-level collections, so two that share a report ID take consecutive bits
  // of the same report.
  std::map<std::uint8_t, std::uint32_t> offsets_;  // next free input bit per report ID
  std::vector<std::uint16_t> open_links_;          // link collection index of each open collection
  std::uint16_t next_link_ = 0;
  // Points at the newest element of out_.collections and is set again after each emplace_back, so
  // growth of the vector leaves no stale pointer. Null outside any collection.
  Collection* current_ = nullptr;
  std::size_t fields_ = 0;
};

std::vector<LocalUsage> Builder::usage_list() const {
  std::vector<LocalUsage> usages = l_.usages;
  // A range needs both bounds, and one whose minimum exceeds its maximum is dropped. The page
  // comes from the lower bound.
  if (l_.usage_min && l_.usage_max) {
    LocalUsage r;
    std::uint32_t lo = *l_.usage_min, hi = *l_.usage_max;
    r.explicit_page = l_.usage_min_size == 4;
    r.page = static_cast<std::uint16_t>(lo >> 16);
    r.min = static_cast<std::uint16_t>(lo & 0xFFFF);
    r.max = static_cast<std::uint16_t>(hi & 0xFFFF);
    if (r.min <= r.max) usages.push_back(r);
  }
  // The page is resolved when the main item arrives, so a Usage Page item written after the usages
  // still applies to them.
  for (auto& u : usages)
    if (!u.explicit_page) u.page = g_.usage_page;
  return usages;
}

// Lays out one Input item from the current global and local state. Returns an error text, or
// nullopt on success, which includes items that describe no control.
std::optional<std::string> Builder::main_input(std::uint32_t flags) {
  const bool constant = flags & 0x01;
  const bool variable = flags & 0x02;
  const bool null_state = flags & 0x40;
  const std::uint8_t id = g_.report_id;
  // Starts at bit 8 because byte 0 holds the report ID, also for devices that declare none.
  std::uint32_t& offset = offsets_.try_emplace(id, 8).first->second;
  // Multiplied in 64 bits, so a huge size and count can't wrap round and pass the length check.
  const std::uint64_t bits = std::uint64_t{g_.report_size} * g_.report_count;
  if (offset + bits > kMaxReportBits)
    return fmt::format("input report {} is longer than {} bytes", id, kMaxReportBits / 8);
  const std::uint32_t at = offset;
  offset += static_cast<std::uint32_t>(bits);
  // Padding, empty items and items outside any collection take room but
  // describe no control.
  if (constant || bits == 0 || current_ == nullptr) return std::nullopt;
  if (++fields_ > kMaxFields) return std::string("descriptor has too many fields");

  Collection::Field f;
  f.report_id = id;
  f.is_array = !variable;
  // Arrays and one-bit variable fields are read by get_usages, the others by get_usage_value. A
  // 4-bit variable field is therefore a value.
  f.is_button = !variable || g_.report_size == 1;
  f.bit_offset = at;
  f.bit_size = static_cast<std::uint16_t>(std::min<std::uint32_t>(g_.report_size, 0xFFFF));
  f.count = static_cast<std::uint16_t>(std::min<std::uint32_t>(g_.report_count, 0xFFFF));
  f.logical_min = clamp32(g_.logical_min);
  f.logical_max = clamp32(g_.logical_max);
  // current_ is set only while a collection is open, so there is a last element here.
  f.link_collection = open_links_.back();

  std::vector<LocalUsage> usages = usage_list();
  // With no usage named, one run of usage 0 stands in, so runs is not empty.
  if (usages.empty()) usages.push_back({false, g_.usage_page, 0, 0});
  std::uint32_t slot = 0;
  for (const auto& u : usages) {
    if (variable && slot >= f.count) break;  // more usages than fields
    // Each run records where it begins: a range of 1 to 10 at slot 0 puts the next run at slot 10.
    // In an array, the slots number the possible choices and may exceed the field count.
    f.runs.push_back({u.page, u.min, u.max, slot});
    // Widened first, because the full range 0 to 0xFFFF has 65536 usages and would not fit in 16
    // bits.
    const std::uint32_t n = std::uint32_t{u.max} - u.min + 1;
    slot += n;
    f.usages_total += n;
  }
  // Fields beyond the named usages repeat the last usage, so the last run
  // of a variable field covers every remaining slot.
  for (std::size_t i = 0; i < f.runs.size(); ++i) {
    const auto& r = f.runs[i];
    if (f.is_button) {
      ButtonCaps b;
      b.usage_page = r.page;
      b.report_id = id;
      b.is_range = r.min != r.max;
      b.usage_min = r.min;
      b.usage_max = r.max;
      b.link_collection = f.link_collection;
      b.is_array = f.is_array;
      current_->button_caps_.push_back(b);
    } else {
      // With a count of 4 and two single usages, the runs start at slots 0 and 1, so the first
      // covers one field and the second three.
      const std::uint32_t end = i + 1 < f.runs.size() ? f.runs[i + 1].first_slot : std::uint32_t{f.count};
      ValueCaps v;
      v.usage_page = r.page;
      v.report_id = id;
      v.is_range = r.min != r.max;
      v.usage_min = r.min;
      v.usage_max = r.max;
      v.link_collection = f.link_collection;
      v.bit_size = f.bit_size;
      v.report_count = static_cast<std::uint16_t>(std::max<std::uint32_t>(end - r.first_slot, 1));
      v.logical_min = f.logical_min;
      v.logical_max = f.logical_max;
      v.has_null = null_state;
      current_->value_caps_.push_back(v);
    }
  }
  // Rounded up to whole bytes, with the ID byte included: ten one-bit buttons end at bit 18 and
  // need 3 bytes.
  const auto bytes_len = static_cast<std::uint16_t>((offset + 7) / 8);
  auto& caps = current_->caps_;
  caps.input_report_byte_length = std::max(caps.input_report_byte_length, bytes_len);
  caps.number_input_button_caps = static_cast<std::uint16_t>(current_->button_caps_.size());
  caps.number_input_value_caps = static_cast<std::uint16_t>(current_->value_caps_.size());
  current_->fields_.push_back(std::move(f));
  return std::nullopt;
}

// Stops at the first malformed item and returns its text, so no partly built descriptor gets out.
std::variant<std::shared_ptr<const Descriptor>, std::string> Builder::run(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t prefix = bytes[i];
    if (prefix == 0xFE) {  // long item: skipped whole
      if (i + 1 >= bytes.size()) return fmt::format("truncated long item at byte {}", i);
      const std::size_t len = bytes[i + 1];
      // The three bytes are the prefix, the length and the tag. With a length of 5, the item takes
      // 8 bytes.
      if (i + 3 + len > bytes.size()) return fmt::format("truncated long item at byte {}", i);
      i += 3 + len;
      continue;
    }
    // Size code 3 means four bytes; the other codes are the byte count itself.
    const std::uint8_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + size > bytes.size()) return fmt::format("truncated item at byte {}", i);
    const std::uint32_t raw = unsigned_data(&bytes[i + 1], size);
    // The prefix holds the tag in its upper four bits, then two bits of type and two of size. 0x95
    // is tag 9, type 1, size 1: a one-byte report count.
    const std::uint8_t type = (prefix >> 2) & 3;
    const std::uint8_t tag = prefix >> 4;
    // Kept for error messages, as i moves on to the next item before this one is handled.
    const std::size_t at = i;
    i += 1 + size;

    if (type == 0) {  // main
      switch (tag) {
        case 0x8:  // Input
          if (auto err = main_input(raw)) return *err;
          break;
        case 0xA: {  // Collection
          // Only an outermost collection makes a new entry, identified by its first usage. Nested
          // ones just add a link number.
          if (open_links_.empty()) {
            out_.collections.emplace_back();
            current_ = &out_.collections.back();
            current_->caps_.usage_page = g_.usage_page;
            auto u = usage_list();
            if (!u.empty()) {
              current_->caps_.usage_page = u.front().page;
              current_->caps_.usage = u.front().min;
            }
            next_link_ = 0;
          }
          if (open_links_.size() >= 64) return fmt::format("collections nested too deep at byte {}", at);
          // Links are numbered in order of opening, so the outermost is 0 and the nested ones
          // follow from 1.
          open_links_.push_back(next_link_++);
          current_->caps_.number_link_collection_nodes = next_link_;
          break;
        }
        case 0xC:  // End Collection
          if (open_links_.empty()) return fmt::format("End Collection without a Collection at byte {}", at);
          open_links_.pop_back();
          // Input items between top-level collections then still take up bits but add no field.
          if (open_links_.empty()) current_ = nullptr;
          break;
        default:  // Output, Feature and reserved tags describe no input
          break;
      }
      // Cleared after every main item, also those ignored above, so the usages of an Output item
      // don't carry over to the next Input.
      l_ = Locals{};
      continue;
    }
    if (type == 1) {  // global
      switch (tag) {
        case 0x0: g_.usage_page = static_cast<std::uint16_t>(raw); break;
        case 0x1:
          g_.logical_min = signed_data(raw, size);
          break;
        case 0x2:
          g_.max_raw = raw;
          g_.max_size = size;
          break;
        case 0x7: g_.report_size = raw; break;
        case 0x8:
          // ID 0 is refused; it is the value fields carry when the descriptor declares no report
          // IDs.
          if (raw == 0 || raw > 255) return fmt::format("report ID {} out of range at byte {}", raw, at);
          g_.report_id = static_cast<std::uint8_t>(raw);
          out_.uses_report_ids = true;
          break;
        case 0x9: g_.report_count = raw; break;
        case 0xA:
          if (stack_.size() >= kMaxStackDepth) return fmt::format("Push nested too deep at byte {}", at);
          stack_.push_back(g_);
          break;
        case 0xB:
          if (stack_.empty()) return fmt::format("Pop without Push at byte {}", at);
          // Restores the report ID, sizes and logical range along with the usage page.
          g_ = stack_.back();
          stack_.pop_back();
          break;
        default: break;  // physical range, units: not needed here
      }
      // A logical maximum is read as unsigned unless the minimum is negative,
      // which is how devices that write 255 in one byte mean it.
      if (tag == 0x1 || tag == 0x2) {
        // Worked out after either item, so their order doesn't matter. A one-byte 0xFF is 255 with
        // a minimum of 0, but -1 with a negative minimum.
        g_.logical_max = g_.logical_min < 0 ? signed_data(g_.max_raw, g_.max_size) : std::int64_t{g_.max_raw};
      }
      continue;
    }
    if (type == 2) {  // local
      switch (tag) {
        case 0x0:
          if (l_.usages.size() >= kMaxUsagesPerItem) return fmt::format("too many usages at byte {}", at);
          // Four-byte data carries its own page in the upper half: 0x00010039 is usage 0x39 on
          // page 1.
          l_.usages.push_back({size == 4, static_cast<std::uint16_t>(raw >> 16), static_cast<std::uint16_t>(raw & 0xFFFF),
                               static_cast<std::uint16_t>(raw & 0xFFFF)});
          break;
        case 0x1:
          l_.usage_min = raw;
          // The size is kept because only a four-byte minimum carries a page.
          l_.usage_min_size = size;
          break;
        case 0x2:
          l_.usage_max = raw;
          l_.usage_max_size = size;
          break;
        default: break;  // designators, strings, delimiters
      }
      continue;
    }
    // type 3 is reserved; skip it.
  }
  // The result is const from here on, so pointers to its collections stay valid as long as someone
  // shares ownership.
  return std::shared_ptr<const Descriptor>(std::make_shared<Descriptor>(std::move(out_)));
}

std::variant<std::shared_ptr<const Descriptor>, std::string> parse_report_descriptor(
    std::span<const std::uint8_t> bytes) {
  return Builder{}.run(bytes);
}

// The first collection with a field in that report wins. When none matches, index is left
// untouched.
const Collection* Descriptor::collection_for_report(std::uint8_t report_id, std::size_t* index) const {
  for (std::size_t i = 0; i < collections.size(); ++i) {
    if (collections[i].has_input_report(report_id)) {
      if (index) *index = i;
      return &collections[i];
    }
  }
  return nullptr;
}

// Padding is not stored as a field, so a report made up of padding alone does not count.
bool Collection::has_input_report(std::uint8_t report_id) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.report_id == report_id; });
}

std::uint32_t Collection::max_usage_list_length(std::uint16_t usage_page) const {
  // get_usages reads one report at a time, so the longest list is that of the
  // report with the most such fields, not the sum over all reports (254
  // reports of buttons would otherwise size a buffer 254 times too long).
  std::map<std::uint8_t, std::uint32_t> per_report;
  // A field can yield at most one usage per element, so adding the full count gives an upper bound
  // even when only some runs are on the page. Sixteen buttons in report 1 and eight in report 2
  // give 16.
  for (const auto& f : fields_) {
    if (!f.is_button) continue;
    if (std::any_of(f.runs.begin(), f.runs.end(), [&](const UsageRun& r) { return r.page == usage_page; }))
      per_report[f.report_id] += f.count;
  }
  std::uint32_t n = 0;
  for (const auto& [id, count] : per_report) n = std::max(n, count);
  return n;
}

bool Collection::span_fits(const Field& f, std::size_t report_len) const {
  // Computed in 64 bits so that it can't wrap. A field at bit 8 with ten one-bit elements ends at
  // bit 18, so a 2-byte report is too short.
  const std::uint64_t end = std::uint64_t{f.bit_offset} + std::uint64_t{f.bit_size} * f.count;
  return end <= std::uint64_t{report_len} * 8;
}

// Collects the usages that are down in one report; link_collection 0 matches every link. The list
// is unsorted and may hold duplicates, and after an error it may be partly filled, so check the
// status first.
Status Collection::get_usages(std::uint16_t usage_page, std::uint16_t link_collection,
                              std::span<const std::uint8_t> report, std::vector<std::uint16_t>& out,
                              std::size_t max_usages) const {
  out.clear();
  if (report.empty()) return Status::ReportTooShort;
  const std::uint8_t id = report[0];
  bool anywhere = false, here = false;
  for (const auto& f : fields_) {
    if (!f.is_button || (link_collection != 0 && f.link_collection != link_collection)) continue;
    if (std::none_of(f.runs.begin(), f.runs.end(), [&](const UsageRun& r) { return r.page == usage_page; })) continue;
    // Set before the report ID is compared, to tell a usage the collection lacks from one carried
    // by another report. decode_report keeps its button state in the second case.
    anywhere = true;
    if (f.report_id != id) continue;
    here = true;
    if (!span_fits(f, report.size())) return Status::ReportTooShort;
    auto emit = [&](std::uint16_t usage) {
      if (out.size() >= max_usages) return false;
      out.push_back(usage);
      return true;
    };
    if (f.is_array) {
      if (f.bit_size > 32) continue;  // not an index any device could mean
      for (std::uint32_t k = 0; k < f.count; ++k) {
        const std::uint32_t raw = read_bits(report, f.bit_offset + k * f.bit_size, f.bit_size);
        // With a negative minimum, the value is sign-extended from its own width: a 4-bit 0xF
        // becomes -1.
        const std::int64_t v = f.logical_min < 0 && f.bit_size < 32
                                   ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw << (32 - f.bit_size)) >> (32 - f.bit_size))
                                   : static_cast<std::int64_t>(raw);
        if (v < f.logical_min || v > f.logical_max) continue;  // no control selected
        // The index counts through the runs in order. With a logical minimum of 1 and a run of 1
        // to 10, value 3 gives index 2 and so usage 3.
        std::uint64_t index = static_cast<std::uint64_t>(v - f.logical_min);
        for (const auto& r : f.runs) {
          const std::uint32_t n = std::uint32_t{r.max} - r.min + 1;
          if (index < n) {
            // A choice on another page still ends the search but is not reported.
            if (r.page == usage_page && !emit(static_cast<std::uint16_t>(r.min + index))) return Status::BufferTooSmall;
            break;
          }
          index -= n;
        }
      }
    } else {
      for (std::size_t ri = 0; ri < f.runs.size(); ++ri) {
        const auto& r = f.runs[ri];
        const std::uint32_t end = ri + 1 < f.runs.size() ? f.runs[ri + 1].first_slot : f.count;
        // A run may name more usages than there are fields, so the slot is also held below the
        // count.
        for (std::uint32_t s = r.first_slot; s < end && s < f.count; ++s) {
          if (r.page != usage_page || !read_bits(report, f.bit_offset + s, 1)) continue;
          // Slots past the end of the last run repeat its last usage: with usages 1 to 3 and five
          // fields, the last three all give 3.
          const std::uint32_t usage = std::min<std::uint32_t>(r.min + (s - r.first_slot), r.max);
          if (!emit(static_cast<std::uint16_t>(usage))) return Status::BufferTooSmall;
        }
      }
    }
  }
  if (!anywhere) return Status::NoSuchUsage;
  if (!here) return Status::UsageNotFound;
  return Status::Success;
}

// Reads the first matching field in this report. The value is the raw bits without sign extension,
// which hat_directions applies itself. On any failure it is 0.
Status Collection::get_usage_value(std::uint16_t usage_page, std::uint16_t link_collection, std::uint16_t usage,
                                   std::span<const std::uint8_t> report, std::uint32_t& value) const {
  value = 0;
  if (report.empty()) return Status::ReportTooShort;
  const std::uint8_t id = report[0];
  bool anywhere = false;
  for (const auto& f : fields_) {
    if (f.is_button || (link_collection != 0 && f.link_collection != link_collection)) continue;
    for (std::size_t ri = 0; ri < f.runs.size(); ++ri) {
      const auto& r = f.runs[ri];
      if (r.page != usage_page || usage < r.min || usage > r.max) continue;
      anywhere = true;
      // Leaves only this field's runs; a later field may carry the same usage in the right report.
      if (f.report_id != id) break;
      // For a range 0x30 to 0x32 at slot 0, usage 0x32 is slot 2. With 8-bit fields from bit 8, it
      // is read at bit 24.
      const std::uint32_t slot = r.first_slot + (usage - r.min);
      if (slot >= f.count) break;  // named, but no field carries it
      if (f.bit_size > 32) return Status::ValueTooWide;
      // Only the wanted slot has to fit, so a report cut short after it can still be read.
      const std::uint64_t end = std::uint64_t{f.bit_offset} + std::uint64_t{slot + 1} * f.bit_size;
      if (end > std::uint64_t{report.size()} * 8) return Status::ReportTooShort;
      value = read_bits(report, f.bit_offset + slot * f.bit_size, f.bit_size);
      return Status::Success;
    }
  }
  return anywhere ? Status::UsageNotFound : Status::NoSuchUsage;
}

}  // namespace quorix::hid
