// The X11 backend's pure parts: which raw events count as our own strokes,
// and key-code translation both ways through the key table.
#include <gtest/gtest.h>

#include "hotkeys/x11/internal.h"

namespace quorix::x11 {
namespace {

using namespace std::chrono_literals;

// Every time is passed in by hand, so the outcome depends on no real clock, and any fixed instant
// would serve as t0.
TEST(InjectLedger, ARecordedStrokeIsClaimedOnceByTheSameKeyAndDirectionBeforeItsDeadline) {
  const auto t0 = InjectLedger::Clock::time_point{} + 1h;
  struct Row {
    const char* label;
    std::uint32_t keycode;
    bool down;
    InjectLedger::Clock::time_point at;
    bool claimed;
  };
  // The rows run in order against one ledger holding one stroke. The first two must miss without
  // using the record up, the third claims it, and the fourth then finds nothing left.
  const Row rows[] = {
      {"another key", 192, true, t0, false},
      {"the same key going the other way", 191, false, t0, false},
      {"the stroke itself", 191, true, t0 + 10ms, true},
      {"the same stroke again: already claimed", 191, true, t0 + 10ms, false},
  };
  InjectLedger ledger;
  ledger.record(191, true, t0);
  for (const Row& row : rows) EXPECT_EQ(ledger.claim(row.keycode, row.down, row.at), row.claimed) << row.label;
}

TEST(InjectLedger, AStrokeNeverSeenBackExpiresInsteadOfSwallowingALaterKey) {
  const auto t0 = InjectLedger::Clock::time_point{} + 1h;
  InjectLedger ledger;
  ledger.record(191, true, t0);
  ledger.record(191, true, t0 + 2 * InjectLedger::kDeadline);
  // At kDeadline + 1 ms the first record has expired, so this claim uses up the second one. The
  // next claim fails only if the expired record is really gone and not just passed over.
  EXPECT_TRUE(ledger.claim(191, true, t0 + InjectLedger::kDeadline + 1ms));  // the second record
  EXPECT_FALSE(ledger.claim(191, true, t0 + InjectLedger::kDeadline + 2ms));
}

TEST(X11KeyCodes, KeycodesTranslateByPosition) {
  struct Row {
    const char* label;
    std::uint32_t keycode;
    std::uint32_t vk;
  };
  // A keycode without a name maps to 0x100 plus itself, here 250 to 0x1FA, which keeps it clear of
  // the one-byte virtual keys.
  const Row rows[] = {
      {"F13", 191, 0x7C},       {"F24", 202, 0x87},     {"left Control", 37, 0xA2},
      {"right Alt", 108, 0xA5}, {"letter Q", 24, 0x51}, {"unnamed", 250, 0x100 + 250},
  };
  for (const Row& row : rows) EXPECT_EQ(vk_for_keycode(row.keycode), row.vk) << row.label;
}

TEST(X11KeyCodes, VirtualKeysNameEveryKeycodeTheyStandFor) {
  struct Row {
    const char* label;
    std::uint32_t vk;
    std::vector<std::uint8_t> keycodes;
  };
  const Row rows[] = {
      {"F13", 0x7C, {191}},
      {"Control means either side", 0x11, {37, 105}},
      {"Shift means either side", 0x10, {50, 62}},
      {"left Shift alone", 0xA0, {50}},
      {"Enter and numpad Enter share a code", 0x0D, {36, 104}},
      {"an unnamed keycode comes back", 0x100 + 250, {250}},
      {"a code no key has", 0x07, {}},
  };
  for (const Row& row : rows) {
    auto got = keycodes_for_vk(row.vk);
    // The expected lists are in ascending order and the test does not depend on the order of the
    // returned keycodes, so they are sorted before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, row.keycodes) << row.label;
  }
}

}  // namespace
}  // namespace quorix::x11
