// libFuzzer target: a report descriptor followed by reports, through the
// parser and the report decoder. Input: two length bytes (little-endian),
// that many descriptor bytes, then reports, each one length byte and its bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "joystick/controller_input.h"

using namespace quorix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t desc_len = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  std::span<const std::uint8_t> in(data + 2, size - 2);
  auto parsed = hid::parse_report_descriptor(in.first(desc_len));
  auto* descriptor = std::get_if<std::shared_ptr<const hid::Descriptor>>(&parsed);
  if (!descriptor) return 0;
  std::vector<joy_detail::ControllerRecord> records;
  for (std::size_t c = 0; c < (*descriptor)->collections.size(); ++c)
    if (auto r = joy_detail::make_record(*descriptor, c)) records.push_back(std::move(*r));
  std::span<const std::uint8_t> rest = in.subspan(desc_len);
  std::vector<joy_detail::Change> changes;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto report = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    for (auto& r : records) {
      changes.clear();
      joy_detail::decode_report(r, report, changes);
    }
    std::vector<std::uint16_t> usages;
    std::uint32_t value = 0;
    for (const auto& col : (*descriptor)->collections) {
      col.get_usages(hid::kButtonPage, 0, report, usages, 64);
      for (const auto& v : col.value_caps()) col.get_usage_value(v.usage_page, v.link_collection, v.usage_min, report, value);
    }
  }
  return 0;
}
