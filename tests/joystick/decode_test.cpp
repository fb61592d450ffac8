/*
 * Feeds raw HID input reports through descriptor parsing and decoding, and checks which button and
 * hat changes come out. Changes are measured against the state left by the previous report, so the
 * steps within a case depend on their order. Some tests go through ControllerInput and read the
 * messages it sends; others call the record, report and hat functions directly to check limits,
 * buffer sizes and single hat values.
 */
#include <gtest/gtest.h>

#include "joystick/controller_input.h"
#include "joystick/fixtures.h"

namespace quorix::joy_detail {
namespace {

// "+JoyButton1" for a press, "-JoyHat1Up" for a release, "!JoyButton1" for a
// release sent because the device went away.
using Events = std::vector<std::string>;

// The function returned by send() captures this object by pointer, so the recorder has to stay in
// place and outlive the ControllerInput that uses it.
struct Recorder {
  std::vector<ControllerMessage> messages;
  ControllerInput::Send send() {
    return [this](ControllerMessage m) { messages.push_back(std::move(m)); };
  }
  // Empties the recorder as it reads, so each call returns only what came since the last one.
  // Messages of other kinds are skipped and dropped too, and device_gone takes precedence over the
  // pressed flag when choosing the sign.
  Events controls() {
    Events out;
    for (const auto& m : messages)
      if (const auto* c = std::get_if<ControllerMessage::Control>(&m.kind))
        out.push_back((c->device_gone ? "!" : c->pressed ? "+" : "-") + c->control);
    messages.clear();
    return out;
  }
};

HidNode node_of(std::uint64_t id, const std::vector<std::uint8_t>& descriptor, std::string instance = "usb-1/input0") {
  HidNode n;
  n.node = id;
  n.vendor = 0x12AB;
  n.product = 0x34CD;
  n.instance = std::move(instance);
  // std::get throws if parsing yielded anything but a descriptor, so a malformed fixture fails the
  // test here instead of decoding to nothing.
  n.descriptor = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(descriptor));
  n.read_product_string = [] { return std::optional<std::string>("Test Stick"); };
  return n;
}

// One report and the complete, ordered list of changes it must cause; an empty list means that
// nothing may be sent.
struct Step {
  std::vector<std::uint8_t> report;
  Events want;
};

struct DecodeCase {
  const char* label;
  const std::vector<std::uint8_t>* descriptor;
  std::vector<Step> steps;
};

TEST(ControllerDecoding, TurnsRecordedReportsIntoButtonAndHatChanges) {
  // In the game pad's second byte the low nibble holds buttons 9 to 12 and the high nibble the
  // hat, so 0x18 is button 12 with the hat at 1, up-right. The throttle's reports start with a
  // report ID: in {0x02, 0x02, ...} the second 0x02 is bit 1 of the buttons from 9 on, giving
  // button 10. A diagonal counts as two held directions, so going from up-right to right releases
  // only up.
  const DecodeCase cases[] = {
      {"game pad: buttons, hat diagonals, null state",
       &fixtures::kGamepad,
       {
           {{0x00, 0x80, 0x80, 0x80}, {}},                          // hat null (8), nothing held
           {{0x05, 0x00, 0x80, 0x80}, {"+JoyButton1", "+JoyButton3", "+JoyHat1Up"}},
           {{0x04, 0x18, 0x80, 0x80}, {"-JoyButton1", "+JoyButton12", "+JoyHat1Right"}},  // up-right
           {{0x04, 0x28, 0x80, 0x80}, {"-JoyHat1Up"}},              // right
           {{0x04, 0x58, 0x80, 0x80}, {"-JoyHat1Right", "+JoyHat1Down", "+JoyHat1Left"}},  // down-left
           {{0x04, 0x78, 0x80, 0x80}, {"-JoyHat1Down", "+JoyHat1Up"}},  // left-up
           {{0x04, 0x88, 0x80, 0x80}, {"-JoyHat1Up", "-JoyHat1Left"}},  // null releases both
           {{0x00, 0x80, 0x10, 0x10}, {"-JoyButton3", "-JoyButton12"}},  // axes alone send nothing
       }},
      {"joystick: 32 buttons, two hats with their own ranges",
       &fixtures::kJoystick,
       {
           {{0, 0, 0, 0, 0x01, 0, 0, 0x80, 0x08}, {"+JoyButton1", "+JoyButton32"}},
           {{0, 0, 0, 0, 0x01, 0, 0, 0x80, 0x28}, {"+JoyHat2Up", "+JoyHat2Right"}},  // hat 2: 2 -> p 1
           {{0, 0, 0, 0, 0x01, 0, 0, 0x80, 0x04}, {"-JoyHat2Up", "-JoyHat2Right", "+JoyHat1Down"}},
           {{0, 0, 0, 0, 0x00, 0, 0, 0x00, 0x98}, {"-JoyButton1", "-JoyButton32", "-JoyHat1Down"}},  // 9: null
       }},
      {"throttle: buttons in two reports keep each other's state",
       &fixtures::kThrottle,
       {
           {{0x02, 0x02, 0x00, 0x00}, {"+JoyButton10", "+JoyHat1Up"}},
           {{0x01, 0x40, 0x01}, {"+JoyButton1"}},   // report 1 leaves button 10 and the hat alone
           {{0x01, 0x40, 0x00}, {"-JoyButton1"}},
           {{0x02, 0x00, 0x80, 0x02}, {"-JoyButton10", "-JoyHat1Up", "+JoyButton24", "+JoyHat1Down"}},
           {{0x03, 0x00}, {}},                      // a report without input fields is ignored
       }},
      {"vendor pad: padding and vendor pages ignored, signed hat",
       &fixtures::kVendorPad,
       {
           {{0x11, 0xFF, 0xFF, 0x0F, 0x0C, 0x00}, {"+JoyButton1", "+JoyButton5", "+JoyHat1Up"}},  // hat -4: p 0
           {{0xE1, 0x00, 0x00, 0x00, 0x0E, 0x00}, {"-JoyButton5", "-JoyHat1Up", "+JoyHat1Right"}},  // -2: p 2
           {{0x01, 0x00, 0x00, 0x00, 0x08, 0x00}, {"-JoyHat1Right"}},  // raw 1000 is -8: outside the range
       }},
      {"a report shorter than its fields releases what was held",
       &fixtures::kJoystick,
       {
           {{0, 0, 0, 0, 0x02, 0, 0, 0, 0x00}, {"+JoyButton2", "+JoyHat1Up"}},
           {{0, 0, 0, 0, 0x02}, {"-JoyButton2", "-JoyHat1Up"}},
       }},
      {"composite receiver: only the game pad collection counts",
       &fixtures::kComposite,
       {
           {{0x01, 0x07}, {}},
           {{0x02, 0x09}, {"+JoyButton1", "+JoyButton4"}},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder rec;
    ControllerNameCache names;
    // Each case gets its own core, so nothing held in one case carries over into the next, while
    // the steps of a case share it.
    ControllerInput core(rec.send(), names);
    core.node_added(node_of(1, *c.descriptor));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Drops anything sent when the node was added, so the first step sees only its own changes.
      rec.messages.clear();
      core.report(1, c.steps[i].report);
      EXPECT_EQ(rec.controls(), c.steps[i].want);
    }
  }
}

// "+JoyButton{from}" .. "+JoyButton{to}" (or "-...").
Events buttons(char sign, int from, int to) {
  Events out;
  // Gives an empty list when from is greater than to.
  for (int u = from; u <= to; ++u) out.push_back(sign + std::string("JoyButton") + std::to_string(u));
  return out;
}

Events operator+(Events a, const Events& b) {
  // The first list is taken by value and extended, so the order is kept: buttons first, then the
  // hat, as the decoder reports them.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ControllerDecoding, AReportChangesNoMoreControlsThanAControllerCanHoldAndNeverHoldsBackARelease) {
  // 200 buttons and an 8-way hat: more than kMaxHeldControls can be down.
  // Report (27 bytes): ID 0 | buttons 1-200 | hat (low nibble, 8 = centred)
  const std::vector<std::uint8_t> descriptor = {
      0x05, 0x01, 0x09, 0x05, 0xA1, 0x01,              // Generic Desktop, Game Pad, Application
      0x05, 0x09, 0x19, 0x01, 0x29, 0xC8,              //   Button page, usages 1..200
      0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0xC8,  //   0..1, 1 bit x 200
      0x81, 0x02,                                      //   Input (Data, Var, Abs)
      0x05, 0x01, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07,  //   Hat switch, 0..7
      0x75, 0x04, 0x95, 0x01, 0x81, 0x42,              //   4 bits, Input (Data, Var, Abs, Null)
      0x75, 0x04, 0x95, 0x01, 0x81, 0x03,              //   padding
      0xC0,
  };
  // The table below spells out 128 in its ranges and counts, so a changed limit stops the test
  // here and not in a row of confusing mismatches.
  ASSERT_EQ(kMaxHeldControls, 128u);
  auto report = [](int down_from, int down_to, std::uint8_t hat) {
    std::vector<std::uint8_t> r(27, 0);
    // Button u sits in byte 1 + (u - 1) / 8 at bit (u - 1) % 8, after the ID byte: button 129 is
    // byte 17, bit 0, and button 200 is byte 25, bit 7. A range such as 1 to 0 sets no button.
    for (int u = down_from; u <= down_to; ++u) r[1 + (u - 1) / 8] |= 1 << ((u - 1) % 8);
    r[26] = hat;
    return r;
  };
  // 200 buttons and one hat direction make 201 controls, so 201 - 128 = 73 presses are held back.
  // In the third step the 128 releases go out, but the room they free counts only from the next
  // report, so 72 buttons and the hat still wait. The fourth step has room for all 73, although
  // the report itself has not changed.
  const struct {
    const char* label;
    std::vector<std::uint8_t> report;
    Events want;
    std::size_t held_back;
  } steps[] = {
      {"all 200 down and the hat up: the first 128 presses", report(1, 200, 0), buttons('+', 1, 128), 73},
      {"the same again: nothing, 128 are held", report(1, 200, 0), {}, 73},
      {"1-128 let go: all 128 releases, no room left for presses", report(129, 200, 0), buttons('-', 1, 128), 73},
      {"the same again: the presses held back come now", report(129, 200, 0),
       buttons('+', 129, 200) + Events{"+JoyHat1Up"}, 0},
      {"everything let go", report(1, 0, 8), buttons('-', 129, 200) + Events{"-JoyHat1Up"}, 0},
  };
  auto d = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(descriptor));
  auto record = make_record(d, 0);
  // The record is dereferenced for each step, so a missing one has to end the test.
  ASSERT_TRUE(record);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    std::vector<Change> changes;
    // The record keeps what is held from one step to the next. A press held back is not marked as
    // held, which is why an identical report can still deliver it later.
    EXPECT_EQ(decode_report(*record, step.report, changes), step.held_back);
    Events got;
    for (const auto& c : changes) got.push_back((c.pressed ? "+" : "-") + control_name(c.control));
    EXPECT_EQ(got, step.want);
  }
}

TEST(ControllerDecoding, AControllersUsageBufferHoldsItsLargestReport) {
  // The buffer is sized for the largest single report, not for the sum. The throttle needs max(8,
  // 16) = 16 entries and not 24; the second case needs 131,064 and not 254 times as many.
  const struct {
    const char* label;
    std::vector<std::uint8_t> descriptor;
    std::size_t entries;
  } cases[] = {
      {"throttle: 8 buttons in report 1, 16 in report 2", fixtures::kThrottle, 16},
      {"hostile: 131,064 buttons in each of 254 reports", fixtures::hostile_descriptor(), 131064},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(c.descriptor));
    EXPECT_EQ(make_record(d, 0)->usage_buffer.size(), c.entries);
  }
}

TEST(ControllerDecoding, ReadsHatValuesAsTheirLogicalRangeSays) {
  using H = std::array<bool, 4>;  // up, right, down, left
  // The position p is the value minus the logical minimum, and the size of the range sets the
  // step. Four positions are up, right, down and left; eight go round in 45-degree steps. With
  // 1..8, a 2 gives p 1, up and right. A negative minimum makes the raw bits signed in their own
  // width: 1110 in 4 bits is -2, so with -4..3 p is 2, right. Values outside the range, and ranges
  // of other sizes such as 0..359 or 5..5, hold no direction.
  const struct {
    const char* label;
    HatCaps hat;
    std::uint32_t value;
    H want;
  } cases[] = {
      {"4-way 0..3 reporting 2", {0, 3, 0, 4}, 2, {false, false, true, false}},
      {"4-way 0..3 reporting 3", {0, 3, 0, 4}, 3, {false, false, false, true}},
      {"8-way 1..8 reporting 2", {1, 8, 0, 4}, 2, {true, true, false, false}},
      {"8-way 1..8 null 0", {1, 8, 0, 4}, 0, {}},
      {"8-way 0..7 null 8", {0, 7, 0, 4}, 8, {}},
      {"8-way 0..7 reporting 7", {0, 7, 0, 4}, 7, {true, false, false, true}},
      {"8-way 0..7 reporting 3", {0, 7, 0, 4}, 3, {false, true, true, false}},
      {"angle 0..359 reporting 90", {0, 359, 0, 16}, 90, {}},
      {"angle 0..359 reporting 0", {0, 359, 0, 16}, 0, {}},
      {"signed -4..3 raw 1100", {-4, 3, 0, 4}, 0b1100, {true, false, false, false}},
      {"signed -4..3 raw 0011 (p 7)", {-4, 3, 0, 4}, 0b0011, {true, false, false, true}},
      {"signed -4..3 raw 1110 (p 2)", {-4, 3, 0, 4}, 0b1110, {false, true, false, false}},
      {"signed 32-bit -4..3 reporting -1", {-4, 3, 0, 32}, 0xFFFFFFFFu, {false, true, true, false}},
      {"empty range 5..5", {5, 5, 0, 4}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty H in the table is all false, meaning that no direction is held.
    EXPECT_EQ(hat_directions(c.hat, c.value).held, c.want);
  }
}

TEST(ControllerDecoding, TwoHatCapabilitiesInOneCollectionMakeOneHat) {
  // Two hat usages in one item, both in the application collection.
  const std::vector<std::uint8_t> descriptor = {
      0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x39, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07,
      0x75, 0x04, 0x95, 0x02, 0x81, 0x42, 0xC0,
  };
  auto d = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(descriptor));
  auto record = make_record(d, 0);
  ASSERT_TRUE(record);
  // Both hat usages belong to the same collection, so they yield a single hat although the item
  // declares two fields.
  EXPECT_EQ(record->hats.size(), 1u);
  // The joystick fixture's hats sit in collections of their own: two hats.
  auto j = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(fixtures::kJoystick));
  EXPECT_EQ(make_record(j, 0)->hats.size(), 2u);
}

TEST(ControllerDecoding, ADeviceWithNeitherButtonsNorHatsNeverSendsAnything) {
  // The descriptor has one 8-bit axis and nothing else.
  const std::vector<std::uint8_t> axes_only = {
      0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xFF, 0x00,
      0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0,
  };
  Recorder rec;
  ControllerNameCache names;
  ControllerInput core(rec.send(), names);
  core.node_added(node_of(1, axes_only), false);
  core.report(1, std::vector<std::uint8_t>{0x40});
  // The axis value differs from the previous report, so silence here comes from there being no
  // button or hat, not from an unchanged report.
  core.report(1, std::vector<std::uint8_t>{0x41});
  // Looks at the raw messages, since controls() would pass over any other kind. Adding the node
  // must have sent nothing either.
  EXPECT_TRUE(rec.messages.empty());
}

}  // namespace
}  // namespace quorix::joy_detail
