/*
 * Parses fixture descriptors and checks what the resulting collections say about themselves and
 * how they read raw input reports. A descriptor's bytes go through parse_report_descriptor, which
 * yields a shared Descriptor or an error string; the tests then query capability lists, get_usages
 * for pressed buttons and get_usage_value for a single field. Report buffers handed to a
 * collection start with an ID byte even when the device uses no report IDs, and the expected input
 * lengths count that byte.
 */
#include <gtest/gtest.h>

#include "joystick/fixtures.h"
#include "joystick/hid_parser.h"

namespace quorix::hid {
namespace {

// A failed parse is recorded with the parser's own message. std::get then throws
// std::bad_variant_access, so a test never goes on without a descriptor.
std::shared_ptr<const Descriptor> parse(const std::vector<std::uint8_t>& bytes) {
  auto result = parse_report_descriptor(bytes);
  if (auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
  return std::get<std::shared_ptr<const Descriptor>>(result);
}

struct HatCapsCase {
  std::int32_t logical_min, logical_max;
  std::uint16_t bit_size, link_collection;
  std::uint8_t report_id;
};

// usage is on the Generic Desktop page, where 4 is a joystick, 5 a game pad and 8 a multi-axis
// controller.
struct CapsCase {
  const char* label;
  const std::vector<std::uint8_t>* descriptor;
  bool uses_report_ids;
  std::uint16_t usage;
  std::uint16_t input_report_byte_length;
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint8_t>> buttons;  // page-9 ranges: min, max, report id
  std::uint32_t max_buttons;
  std::vector<HatCapsCase> hats;
};

TEST(HidParser, ReadsTheCapabilitiesOfEachFixture) {
  const CapsCase cases[] = {
      {"game pad", &fixtures::kGamepad, false, 5, 5, {{1, 12, 0}}, 12, {{0, 7, 4, 0, 0}}},
      {"joystick", &fixtures::kJoystick, false, 4, 10, {{1, 32, 0}}, 32, {{0, 7, 4, 2, 0}, {1, 8, 4, 3, 0}}},
      // 8 buttons in report 1, 16 in report 2: a list holds one report's.
      {"throttle", &fixtures::kThrottle, true, 8, 4, {{1, 8, 1}, {9, 24, 2}}, 16, {{0, 3, 2, 1, 2}}},
      {"vendor pad", &fixtures::kVendorPad, false, 5, 7, {{1, 5, 0}}, 5, {{-4, 3, 4, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = parse(*c.descriptor);
    // Fatal on purpose: collections[0] is indexed right after.
    ASSERT_EQ(d->collections.size(), 1u);
    EXPECT_EQ(d->uses_report_ids, c.uses_report_ids);
    const auto& col = d->collections[0];
    EXPECT_EQ(col.caps().usage_page, kGenericDesktopPage);
    EXPECT_EQ(col.caps().usage, c.usage);
    EXPECT_EQ(col.caps().input_report_byte_length, c.input_report_byte_length);
    std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint8_t>> buttons;
    for (const auto& b : col.button_caps())
      if (b.usage_page == kButtonPage) buttons.emplace_back(b.usage_min, b.usage_max, b.report_id);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(col.max_usage_list_length(kButtonPage), c.max_buttons);
    // HatCapsCase has no operator==, so both sides are turned into tuples, which vectors can
    // compare. The order of the hats counts too.
    std::vector<std::tuple<std::int32_t, std::int32_t, std::uint16_t, std::uint16_t, std::uint8_t>> hats, want;
    for (const auto& v : col.value_caps())
      if (v.usage_page == kGenericDesktopPage && v.usage_min == kHatSwitchUsage)
        hats.emplace_back(v.logical_min, v.logical_max, v.bit_size, v.link_collection, v.report_id);
    for (const auto& h : c.hats) want.emplace_back(h.logical_min, h.logical_max, h.bit_size, h.link_collection, h.report_id);
    EXPECT_EQ(hats, want);
  }
}

TEST(HidParser, TheLongestUsageListOfAHostileDescriptorIsThatOfItsLargestReport) {
  const auto bytes = fixtures::hostile_descriptor();
  ASSERT_EQ(bytes.size(), 4082u);
  auto d = parse(bytes);
  ASSERT_EQ(d->collections.size(), 1u);
  const auto& col = d->collections[0];
  // One ID byte leaves 16,383 bytes, and 16,383 x 8 gives the 131,064 one-bit buttons expected
  // below.
  EXPECT_EQ(col.caps().input_report_byte_length, 16384);
  // 131,064 buttons in each of 254 reports: one report's worth, not 254 times it.
  EXPECT_EQ(col.max_usage_list_length(kButtonPage), 131064u);
  std::vector<std::uint16_t> usages;
  // The capacity equals the number of pressed buttons exactly, so a full list must still be a
  // success.
  EXPECT_EQ(col.get_usages(kButtonPage, 0, fixtures::hostile_report(254), usages, 131064), Status::Success);
  // A 16-bit usage cannot take 131,064 different values, so this size also shows that repeated
  // usages are kept.
  EXPECT_EQ(usages.size(), 131064u);
}

TEST(HidParser, TellsAMissingUsageFromOneThatLivesInAnotherReport) {
  auto d = parse(fixtures::kThrottle);
  const auto& col = d->collections[0];
  std::vector<std::uint16_t> usages;
  std::uint32_t value = 0;
  const std::vector<std::uint8_t> report1 = {0x01, 0x80, 0x05};  // throttle, buttons 1 and 3
  // Buttons 9 to 24 fill the two bytes after the ID: bit 1 of 0x02 is button 10, and bit 7 of 0x80
  // is 9 + 8 + 7 = 24. The hat is the low two bits of the last byte, here 3.
  const std::vector<std::uint8_t> report2 = {0x02, 0x02, 0x80, 0x03};

  EXPECT_EQ(col.get_usages(kButtonPage, 0, report1, usages, 24), Status::Success);
  EXPECT_EQ(usages, (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(col.get_usages(kButtonPage, 0, report2, usages, 24), Status::Success);
  // The same vector still held 1 and 3 from report 1, so get_usages must replace its contents, not
  // append.
  EXPECT_EQ(usages, (std::vector<std::uint16_t>{10, 24}));
  EXPECT_EQ(col.get_usages(kButtonPage, 0, report2, usages, 1), Status::BufferTooSmall);

  EXPECT_EQ(col.get_usage_value(kGenericDesktopPage, 1, kHatSwitchUsage, report2, value), Status::Success);
  EXPECT_EQ(value, 3u);
  // The hat is declared, but in report 2, hence UsageNotFound. X (0x30) and page 0x07 below are
  // declared nowhere in the collection and give NoSuchUsage.
  EXPECT_EQ(col.get_usage_value(kGenericDesktopPage, 1, kHatSwitchUsage, report1, value), Status::UsageNotFound);
  EXPECT_EQ(col.get_usage_value(0x02, 0, 0xBB, report1, value), Status::Success);
  EXPECT_EQ(value, 0x80u);
  EXPECT_EQ(col.get_usage_value(kGenericDesktopPage, 0, 0x30, report1, value), Status::NoSuchUsage);
  EXPECT_EQ(col.get_usages(0x07, 0, report1, usages, 24), Status::NoSuchUsage);
  // An unknown report ID carries nothing of this collection.
  EXPECT_EQ(col.get_usages(kButtonPage, 0, std::vector<std::uint8_t>{0x09, 0xFF, 0xFF}, usages, 24),
            Status::UsageNotFound);
}

TEST(HidParser, ChecksTheWholeBitSpanOfAFieldAgainstTheReport) {
  auto d = parse(fixtures::kJoystick);
  const auto& col = d->collections[0];
  std::vector<std::uint16_t> usages;
  std::uint32_t value = 0;
  std::vector<std::uint8_t> report(10, 0);  // ID byte + 9
  // The two hats share the last byte. The high nibble, 2, belongs to link collection 3 and comes
  // back raw, not shifted by that hat's logical minimum of 1.
  report[9] = 0x21;
  EXPECT_EQ(col.get_usage_value(kGenericDesktopPage, 3, kHatSwitchUsage, report, value), Status::Success);
  EXPECT_EQ(value, 2u);
  // The buttons end in byte 8: a report cut inside them fails for buttons,
  // though its first button byte is present.
  report.resize(7);
  EXPECT_EQ(col.get_usages(kButtonPage, 0, report, usages, 32), Status::ReportTooShort);
  EXPECT_EQ(col.get_usage_value(kGenericDesktopPage, 2, kHatSwitchUsage, report, value), Status::ReportTooShort);
}

// The bytes go straight to parse_report_descriptor, since parse() would count the expected error
// as a failure. In the first case 0x26 announces two data bytes and one follows; in the last, 32
// bits x 32,767 fields make 131,068 bytes.
TEST(HidParser, RefusesBrokenDescriptors) {
  const struct {
    const char* label;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"item data cut off", {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x26, 0xFF}},
      {"long item cut off", {0xFE, 0x10, 0x00, 0x01}},
      {"End Collection without Collection", {0xC0}},
      {"Pop without Push", {0xB4}},
      {"report ID 0", {0x85, 0x00}},
      {"report longer than hidraw allows",
       {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x75, 0x20, 0x96, 0xFF, 0x7F, 0x81, 0x02, 0xC0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_report_descriptor(c.bytes)));
  }
}

TEST(HidParser, SeparatesTopLevelCollectionsByReportId) {
  auto d = parse(fixtures::kComposite);
  ASSERT_EQ(d->collections.size(), 2u);
  // Starts at a value that is no valid index, so the 1 checked below must have been written by the
  // call.
  std::size_t index = 9;
  EXPECT_EQ(d->collection_for_report(2, &index), &d->collections[1]);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(d->collection_for_report(1), &d->collections[0]);
  EXPECT_EQ(d->collection_for_report(3), nullptr);
  EXPECT_EQ(d->collections[0].caps().usage, 2);
}

}  // namespace
}  // namespace quorix::hid
