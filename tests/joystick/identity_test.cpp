/*
 * Checks how a device path becomes a controller identifier, and how the vendor/product pair and
 * the display name are derived from it. controller_identifier normalises the path, vid_pid_of and
 * fallback_controller_name work from its result, and controller_identity adds a product-string
 * reader and a name cache.
 */
#include <gtest/gtest.h>

#include "joystick/joystick.h"

namespace quorix {
namespace {

// With a VID, a PID and an instance segment the result is an upper-cased "hid:" form; otherwise it
// is "dev:" plus the path without its last "#{...}" part. Empty "&&" pieces vanish, and of two
// VIDs the later one wins, so VID_1111&VID_12AB gives VID_12AB.
TEST(ControllerIdentity, BuildsIdentifiersFromDevicePaths) {
  const struct {
    const char* path;
    const char* id;
    std::optional<std::string> pair;
    const char* fallback;
  } cases[] = {
      {R"(\\?\hid#vid_12ab&pid_34cd&mi_02&col01#8&2a3b4c5d&0&0000#{4d1e55b2-0000-0000-0000-000000000000})",
       "hid:VID_12AB:PID_34CD:MI_02&COL01:8&2A3B4C5D&0&0000", "VID_12AB:PID_34CD", "Controller 12AB:34CD"},
      {R"(\\?\HID#VID_12AB&PID_34CD#7&1F0E0D0C&0&0000#{4d1e55b2-0000-0000-0000-000000000000})",
       "hid:VID_12AB:PID_34CD:7&1F0E0D0C&0&0000", "VID_12AB:PID_34CD", "Controller 12AB:34CD"},
      {"  \\\\?\\hid#VID_12AB&&PID_34CD&&#7&1F0E0D0C&0&0000#{X}\t", "hid:VID_12AB:PID_34CD:7&1F0E0D0C&0&0000",
       "VID_12AB:PID_34CD", "Controller 12AB:34CD"},
      {R"(\\?\HID#VID_1111&VID_12AB&PID_34CD#A#B)", "hid:VID_12AB:PID_34CD:A", "VID_12AB:PID_34CD",
       "Controller 12AB:34CD"},
      {R"(\\?\HID#VID_12AB&REV_0100#7&1F0E0D0C&0&0000#{4d1e55b2-0000-0000-0000-000000000000})",
       R"(dev:\\?\HID#VID_12AB&REV_0100#7&1F0E0D0C&0&0000)", std::nullopt, "Controller"},
      {R"(\\?\ROOT#GAMEPAD#0000)", R"(dev:\\?\ROOT#GAMEPAD#0000)", std::nullopt, "Controller"},
      {R"(\\?\HID#VID_12AB&PID_34CD)", R"(dev:\\?\HID#VID_12AB&PID_34CD)", std::nullopt, "Controller"},
      {R"(A#{1}#{2}#{3})", "dev:A#{1}#{2}", std::nullopt, "Controller"},
      {R"(\\?\HID#VID_12AB&PID_34CD&COL02#7&1#{G})", "hid:VID_12AB:PID_34CD:COL02:7&1", "VID_12AB:PID_34CD",
       "Controller 12AB:34CD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto id = controller_identifier(c.path);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(vid_pid_of(*id), c.pair);
    EXPECT_EQ(fallback_controller_name(*id), c.fallback);
  }
  EXPECT_EQ(controller_identifier(" \t "), std::nullopt);
  // Case and outer blanks must not matter, or one device would get two identifiers.
  EXPECT_EQ(controller_identifier("\\\\?\\hid#vid_12ab&pid_34cd#7&1#{x}"),
            controller_identifier(" \\\\?\\HID#VID_12AB&PID_34CD#7&1#{X} "));
}

// The prefix is case-sensitive and both tags must stand in their places; the instance part may be
// missing.
TEST(ControllerIdentity, VendorProductPairNeedsTheExactHidForm) {
  const char* absent[] = {"hid:VID_12AB", "HID:VID_12AB:PID_34CD:X", "dev:\\\\?\\ROOT#GAMEPAD#0000",
                          "hid:VID:PID_34CD:X", "hid:VID_12AB:XID_34CD:X", ""};
  for (const char* id : absent) {
    SCOPED_TRACE(id);
    EXPECT_EQ(vid_pid_of(id), std::nullopt);
  }
  EXPECT_EQ(vid_pid_of("hid:VID_12AB:PID_34CD"), "VID_12AB:PID_34CD");
}

TEST(ControllerIdentity, KeepsReadNamesAndAsksAgainForFallbacks) {
  ControllerNameCache cache;
  const char* path = R"(\\?\HID#VID_12AB&PID_34CD#7&1#{G})";
  int reads = 0;
  std::optional<std::string> product = "   ";
  // product and reads are captured by reference, so later assignments change what the next read
  // returns.
  auto reader = [&]() -> std::optional<std::string> {
    ++reads;
    return product;
  };
  // A blank product string counts as no name. The fallback is not kept, so the next call reads
  // again.
  EXPECT_EQ(controller_identity(path, reader, cache)->name, "Controller 12AB:34CD");
  EXPECT_EQ(reads, 1);
  // Trimming has to cover the no-break space as well as ASCII blanks.
  product = std::string(" Flight Stick\u00a0");
  EXPECT_EQ(controller_identity(path, reader, cache)->name, "Flight Stick");
  EXPECT_EQ(reads, 2);
  product = "Renamed";
  // A name once read is served from the cache, so the new string goes unseen and reads stays at 2.
  EXPECT_EQ(controller_identity(path, reader, cache)->name, "Flight Stick");
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(controller_identity("  ", reader, cache), std::nullopt);
}

}  // namespace
}  // namespace quorix
