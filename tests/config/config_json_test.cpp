/*
 * Holds the configuration's JSON form to exact texts, values and messages, in both directions.
 * read_config_text takes a file's text: it fails when the text cannot be parsed as JSON, and
 * otherwise gives a Config with notes on what was not read as written. read_config_value takes
 * JSON that is already parsed and fails with one message where a member cannot be read; both pull
 * numbers out of range to the nearest end. write_config_pretty and respond_config write the spaced
 * and the compact form, and what they write is read back here. Most tests walk a table whose rows
 * become a text, are read, and are compared with the wanted Config, message or column.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "samples.h"
#include "support/log_capture.h"

using quorix::Action;
using quorix::Config;
using quorix::Target;

namespace {

// A text read as written: nothing noted.
Config read_ok(const std::string& text) {
  // A failure is recorded with EXPECT, not ASSERT, because a function that returns a value cannot
  // use ASSERT. The caller therefore goes on, with an empty Config in place of the missing result.
  // The conditional asks for error() only when there is one.
  auto r = quorix::read_config_text(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error());
  if (!r.ok()) return Config{};
  // Without this a member replaced by its default could pass as read whenever the test expects
  // that same default. Callers rely on it: a text with any note fails here, before its values are
  // looked at.
  EXPECT_EQ(r->notes, std::vector<std::string>{}) << text;
  return r->config;
}

// The members' order, the two-space indent and the number forms are all compared. Geometry numbers
// are doubles and keep a fraction part (320.0), while opacity is whole (85). Absent optional
// values of the top level and of a geometry are written as null, but an action without a device
// has no device member, and empty prefs are not written at all.
const char* kDefaultPretty = R"({
  "server_origin": "",
  "home_net": null,
  "discord_mute_key": null,
  "bindings": [],
  "actions": [
    {
      "id": "a_overlay_interactive",
      "accelerator": "ScrollLock",
      "action": "overlay_interactive"
    }
  ],
  "overlay": {
    "opacity": 85,
    "geometry": {
      "x": null,
      "y": null,
      "width": 320.0,
      "height": 420.0,
      "visible": false
    }
  },
  "roster": {
    "x": null,
    "y": null,
    "width": 320.0,
    "height": 420.0,
    "visible": false
  },
  "cam": {
    "x": null,
    "y": null,
    "width": 480.0,
    "height": 300.0,
    "visible": false
  },
  "auto_enable_mic": true
})";

}  // namespace

TEST(ConfigJson, DefaultsAreWrittenInTheFilesExactLayout) {
  // Compared as text rather than parsed, so that a change in spacing, member order or a trailing
  // newline fails too.
  EXPECT_EQ(quorix::write_config_pretty(quorix::default_config()), kDefaultPretty);
}

TEST(ConfigJson, AnEmptyObjectReadsAsTheDefaults) {
  Config c = read_ok("{}");
  // Comparing with default_config() alone would follow any change made to the defaults, so the
  // values are also spelled out one by one below.
  EXPECT_EQ(c, quorix::default_config());
  EXPECT_EQ(c.server_origin, "");
  EXPECT_FALSE(c.home_net);
  EXPECT_FALSE(c.discord_mute_key);
  EXPECT_TRUE(c.bindings.empty());
  // The size is asserted first because the next lines index the first element, which an empty list
  // does not have.
  ASSERT_EQ(c.actions.size(), 1u);
  EXPECT_EQ(c.actions[0].id, "a_overlay_interactive");
  EXPECT_EQ(c.actions[0].accelerator, "ScrollLock");
  EXPECT_EQ(c.actions[0].action, Action::OverlayInteractive);
  EXPECT_EQ(c.overlay.opacity, 85);
  EXPECT_EQ(c.overlay.geometry.width, 320);
  EXPECT_EQ(c.roster.height, 420);
  EXPECT_EQ(c.cam.width, 480);
  EXPECT_EQ(c.cam.height, 300);
  EXPECT_FALSE(c.cam.x);
  EXPECT_FALSE(c.cam.visible);
  EXPECT_TRUE(c.auto_enable_mic);
  EXPECT_TRUE(c.prefs.empty());
}

// Each row's text goes through read_ok, so besides passing its own check it must leave no note:
// skipped keys, nulls for optional members and short arrays are ordinary input, not errors.
TEST(ConfigJson, ReadingRules) {
  struct Case {
    const char* label;
    const char* text;
    // Run on the Config that was read. An ASSERT inside one of these leaves only that function, so
    // the rows after it still run.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"empty actions list stays empty", R"({"actions": []})", [](const Config& c) { EXPECT_TRUE(c.actions.empty()); }},
      {"cam with only visible takes the type's defaults", R"({"cam": {"visible": true}})",
       [](const Config& c) {
         // There are two layers of defaults. With no cam member at all the Config's own 480 by 300
         // stands; once a cam object is present, what it leaves out comes from the geometry type,
         // 320 by 420.
         EXPECT_TRUE(c.cam.visible);
         EXPECT_EQ(c.cam.width, 320);
         EXPECT_EQ(c.cam.height, 420);
         EXPECT_FALSE(c.cam.x);
       }},
      {"overlay without opacity is 85", R"({"overlay": {}, "roster": {"x": 5, "y": -2.5}})",
       [](const Config& c) {
         // An empty overlay object still gives 85, so opacity, unlike the cam's size, has the same
         // default whether the whole object or just the member is left out.
         EXPECT_EQ(c.overlay.opacity, 85);
         EXPECT_EQ(*c.roster.x, 5.0);
         EXPECT_EQ(*c.roster.y, -2.5);
       }},
      {"null home net is absent, empty text is present", R"({"home_net": null, "discord_mute_key": ""})",
       [](const Config& c) {
         // Null and empty text must stay apart: null leaves the optional without a value, while ""
         // gives it one that happens to be empty.
         EXPECT_FALSE(c.home_net);
         ASSERT_TRUE(c.discord_mute_key);
         EXPECT_EQ(*c.discord_mute_key, "");
       }},
      {"null device absent, device without name", R"({"bindings": [
          {"id": "b1", "accelerator": "F13", "target": {"kind": "common"}, "device": null},
          {"id": "b2", "accelerator": "JoyButton3", "target": {"id": "n7", "kind": "net"}, "device": {"id": "hid:1"}}]})",
       [](const Config& c) {
         // The second bind's target has its id before its kind, so members have to be accepted in
         // any order. Its device has an id alone; the missing name becomes empty text instead of
         // costing the device.
         ASSERT_EQ(c.bindings.size(), 2u);
         EXPECT_FALSE(c.bindings[0].device);
         EXPECT_EQ(c.bindings[1].target.kind, Target::Kind::Net);
         EXPECT_EQ(c.bindings[1].target.id, "n7");
         ASSERT_TRUE(c.bindings[1].device);
         EXPECT_EQ(c.bindings[1].device->name, "");
       }},
      {"keys differing in case are skipped, unknown keys of any shape too",
       R"({"Server_Origin": "x", "extra": {"deep": [1, {"a": null}]}, "auto_enable_mic": false})",
       [](const Config& c) {
         // Keys match by exact case. "Server_Origin" is treated as an unknown key, so the origin
         // stays empty, and the flag after the nested unknown member is still read.
         EXPECT_EQ(c.server_origin, "");
         EXPECT_FALSE(c.auto_enable_mic);
       }},
      {"simtx target with members the variant does not name", R"({"bindings": [{"id": "s", "accelerator": "F1",
          "target": {"nets": ["a", "b"], "kind": "simtx", "name": "ALL", "id": "ignored"}}]})",
       [](const Config& c) {
         // Here nets comes before kind, so the reader cannot count on knowing the variant when it
         // meets the variant's members.
         EXPECT_EQ(c.bindings[0].target.kind, Target::Kind::Simtx);
         EXPECT_EQ(c.bindings[0].target.name, "ALL");
         EXPECT_EQ(c.bindings[0].target.nets, (std::vector<std::string>{"a", "b"}));
       }},
      {"array form of a struct with a short tail", R"({"overlay": [40], "actions": [["a1", "F2", "net_next"]]})",
       [](const Config& c) {
         // An array fills a struct by position: [40] is opacity alone, and geometry falls back to
         // the type's 320 wide. The action's three elements are id, accelerator and action; the
         // device that would follow is optional and may be missing.
         EXPECT_EQ(c.overlay.opacity, 40);
         EXPECT_EQ(c.overlay.geometry.width, 320);
         EXPECT_EQ(c.actions[0].action, Action::NetNext);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.check(read_ok(c.text));
  }
}

// save_config's argument is refused at its first unreadable member: the
// Hotkeys page keeps what it sent and shows why.
TEST(ConfigJson, TheValueReaderRefusesAnUnreadableMember) {
  // The messages are compared whole, so their wording is fixed here. They carry no line or column,
  // since the reader is handed a parsed value and not a text, and they show the offending string
  // itself, as in `string "50"`.
  struct Case {
    const char* label;
    const char* text;
    const char* message;
  } cases[] = {
      {"bind without target", R"({"bindings": [{"id": "b", "accelerator": "F1"}]})", "missing field `target`"},
      {"net target without id", R"({"bindings": [{"id": "b", "accelerator": "F1", "target": {"kind": "net"}}]})",
       "missing field `id`"},
      {"unknown kind", R"({"bindings": [{"id": "b", "accelerator": "F1", "target": {"kind": "everyone"}}]})",
       "unknown variant `everyone`, expected one of `common`, `active`, `home`, `net`, `simtx`"},
      {"unknown action", R"({"actions": [{"id": "a", "accelerator": "F1", "action": "fly"}]})",
       "unknown variant `fly`, expected one of `overlay_interactive`, `overlay_visible`, `roster_visible`, "
       "`net_next`, `net_prev`"},
      {"fractional opacity", R"({"overlay": {"opacity": 50.5}})",
       "invalid type: floating point `50.5`, expected a whole number"},
      {"opacity as text", R"({"overlay": {"opacity": "50"}})", "invalid type: string \"50\", expected a whole number"},
      {"null where not optional", R"({"auto_enable_mic": null})", "invalid type: null, expected a boolean"},
      {"pref value not a string", R"({"prefs": {"quorix_a": 1}})", "invalid type: integer `1`, expected a string"},
      {"a net id not text", R"({"bindings": [{"id": "b", "accelerator": "F1",
          "target": {"kind": "simtx", "name": "ALL", "nets": ["a", 2]}}]})",
       "invalid type: integer `2`, expected a string"},
      {"short array missing a required member", R"({"bindings": [["b", "F1"]]})",
       "invalid length 2, expected struct Binding with 4 elements"},
      {"surplus array elements", R"({"overlay": [1, {}, 3]})",
       "invalid length 3, expected struct OverlaySettings with 2 elements"},
      {"not an object", R"("quorix")", "invalid type: string \"quorix\", expected struct Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // nlohmann's parse throws on malformed text, so every row has to be valid JSON that is wrong
    // only as a configuration.
    auto r = quorix::read_config_value(nlohmann::json::parse(c.text));
    // ASSERT in the test's own body ends the test: if one row is wrongly accepted, the rows after
    // it are not run. It has to, as there is no error() to compare then.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

// The file is refused only when it is not JSON at all; what is refused names
// the place. A value nested too deep to keep is still checked as JSON.
TEST(ConfigJson, TheTextReaderRefusesOnlyWhatIsNotJson) {
  // 200 levels is past the limit of 128, so these rows reach text that is skipped and not kept.
  // The columns follow from the lengths: `{"x": ` takes 6 and the brackets 200, so in the trailing
  // comma row `1,` fills 207 and 208 and the first closing bracket, where the error is told, is
  // column 209.
  const std::string deep(200, '[');
  const std::string shut(200, ']');
  struct Case {
    const char* label;
    std::string text;
    const char* message;
  } cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"a NaN word", R"({"cam": {"width": NaN}})", "expected value at line 1 column 19"},
      {"an infinity word", R"({"cam": {"width": Infinity}})", "expected value at line 1 column 19"},
      {"a trailing comma", R"({"home_net": "a",})", "trailing comma at line 1 column 18"},
      {"a trailing comma deep down", R"({"x": )" + deep + "1," + shut + "}", "trailing comma at line 1 column 209"},
      {"a bad escape deep down", R"({"x": )" + deep + R"("\q")" + shut + "}", "invalid escape at line 1 column 209"},
      {"a bare word as a key deep down", R"({"x": )" + deep + "{a: 1}" + shut + "}",
       "key must be a string at line 1 column 208"},
      {"cut short deep down", R"({"x": )" + deep, "EOF while parsing a value at line 1 column 206"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = quorix::read_config_text(c.text);
    ASSERT_FALSE(r.ok());
    // Columns count from 1 and name the byte at which reading failed; the empty text, with no byte
    // to name, gives column 0. In `{"home_net": "a",}` the comma is column 17, but the error
    // stands at the brace after it, 18.
    EXPECT_EQ(r.error(), c.message);
  }
}

// The column is that of the first byte of the bad sequence, not of the byte that proved it bad.
// `{"home_net":"` is 13 bytes, so a sequence opening the string is at 14, even where the closing
// quote or the end of the text cuts it short. The last row shows that strings which are passed
// over are checked as well.
TEST(ConfigJson, TheTextReaderRefusesInvalidUtf8WhereverItStands) {
  struct Case {
    const char* label;
    std::string text;
    const char* column;
  } cases[] = {
      {"stray continuation byte", "{\"home_net\":\"\x80\"}", "14"},
      {"overlong slash", "{\"home_net\":\"a\xC0\xAF\"}", "15"},
      {"overlong three-byte form", "{\"home_net\":\"\xE0\x80\xAF\"}", "14"},
      {"encoded surrogate", "{\"prefs\":{\"quorix_a\":\"\xED\xA0\x80\"}}", "23"},
      {"past U+10FFFF", "{\"home_net\":\"\xF4\x90\x80\x80\"}", "14"},
      {"sequence cut short by the quote", "{\"home_net\":\"\xE2\x82\"}", "14"},
      {"sequence cut short by the end", "{\"home_net\":\"\xE2\x82", "14"},
      {"in a key that is skipped", "{\"x\xFF\":1}", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = quorix::read_config_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("invalid UTF-8 in a string at line 1 column ") + c.column);
  }
  // Valid text of every length still reads, escaped or not.
  Config ok = read_ok("{\"home_net\":\"\x7F\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80\\ud83d\\ude00\\u00e9\"}");
  EXPECT_EQ(*ok.home_net, "\x7F\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(ConfigJson, EscapesOfLoneSurrogatesAreRefused) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"home_net":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"home_net":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 25"},
      {R"({"home_net":"\udbff\udbff"})", "lone leading surrogate in hex escape at line 1 column 25"},
      {R"({"home_net":"\udc00\ud800"})", "lone trailing surrogate in hex escape at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = quorix::read_config_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ConfigJson, ValueReaderAppliesTheSameRules) {
  auto ok = quorix::read_config_value(nlohmann::json::parse(R"({"overlay": {"opacity": 100}, "cam": {"width": 1}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->overlay.opacity, 100);
  // The cam's height was not given, so it comes from the geometry type, 420, and not from the
  // default cam's 300, just as in the text reader.
  EXPECT_EQ(ok->cam.height, 420);
  // A whole number written with a fraction part is a whole number.
  auto whole = quorix::read_config_value(nlohmann::json::parse(R"({"overlay": {"opacity": 50.0}})"));
  // The parser keeps 50.0 as a floating point number, so the reader has to look at the value and
  // not at the parsed type. The 50.5 of the refusals above has no whole value and is an error
  // here.
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->overlay.opacity, 50);
}

// Every field with a range, read from the file and from save_config's
// argument alike: a value outside is read as the nearest end and named in the
// log; the rest of the configuration is read as written.
TEST(ConfigJson, OutOfRangeValuesAreReadAsTheNearestValidOne) {
  // The ranges are 20 to 100 for opacity, 1 to 1e6 for a width or height, and -1e6 to 1e6 for a
  // position. Some values catch a conversion made before the range check: 256 cut to eight bits
  // would be 0 and read as 20, and 18446744073709551615 taken as signed would be -1 and also read
  // as 20, where 100 is wanted.
  struct Case {
    const char* field;   // as the log names it
    const char* member;  // JSON of the member holding it
    const char* value;
    // Returns double so that the whole-number opacity and the geometry's doubles fit one table.
    // The rows for x and y dereference an optional, which is why each of them gives that member a
    // number.
    std::function<double(const Config&)> read;
    double want;
  } cases[] = {
      {"overlay.opacity", R"("overlay": {"opacity": %})", "5", [](const Config& c) { return c.overlay.opacity; }, 20},
      {"overlay.opacity", R"("overlay": {"opacity": %})", "0", [](const Config& c) { return c.overlay.opacity; }, 20},
      {"overlay.opacity", R"("overlay": {"opacity": %})", "-1", [](const Config& c) { return c.overlay.opacity; }, 20},
      {"overlay.opacity", R"("overlay": {"opacity": %})", "101", [](const Config& c) { return c.overlay.opacity; },
       100},
      {"overlay.opacity", R"("overlay": {"opacity": %})", "256", [](const Config& c) { return c.overlay.opacity; },
       100},
      {"overlay.opacity", R"("overlay": {"opacity": %})", "18446744073709551615",
       [](const Config& c) { return c.overlay.opacity; }, 100},
      {"overlay.opacity", R"("overlay": [%])", "-9223372036854775808",
       [](const Config& c) { return c.overlay.opacity; }, 20},
      {"overlay.geometry.width", R"("overlay": {"geometry": {"width": %}})", "0",
       [](const Config& c) { return c.overlay.geometry.width; }, 1},
      {"overlay.geometry.x", R"("overlay": {"geometry": {"x": %, "y": 0}})", "1e21",
       [](const Config& c) { return *c.overlay.geometry.x; }, 1e6},
      {"roster.height", R"("roster": {"height": %})", "-420", [](const Config& c) { return c.roster.height; }, 1},
      {"roster.y", R"("roster": {"y": %})", "-2000000", [](const Config& c) { return *c.roster.y; }, -1e6},
      {"cam.width", R"("cam": {"width": %})", "0.25", [](const Config& c) { return c.cam.width; }, 1},
      {"cam.height", R"("cam": [null, null, 480, %])", "1e7", [](const Config& c) { return c.cam.height; }, 1e6},
      {"cam.x", R"("cam": {"x": %})", "-1e300", [](const Config& c) { return *c.cam.x; }, -1e6},
  };
  for (const auto& c : cases) {
    std::string member = c.member;
    // Every member needs its percent sign: without one, find returns npos and replace throws
    // std::out_of_range.
    member.replace(member.find('%'), 1, c.value);
    // home_net goes first in every text as the witness that the other members survive a value out
    // of range.
    const std::string text = "{\"home_net\": \"n1\", " + member + "}";
    SCOPED_TRACE(text);
    // From the file: one note naming the field.
    auto file = quorix::read_config_text(text);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(c.read(file->config), c.want);
    EXPECT_EQ(file->config.home_net, "n1") << "the rest is read as written";
    // Exactly one note, asserted before notes[0] is touched.
    ASSERT_EQ(file->notes.size(), 1u);
    EXPECT_TRUE(file->notes[0].starts_with(std::string(c.field) + ": ")) << file->notes[0];
    EXPECT_NE(file->notes[0].find(" is outside "), std::string::npos) << file->notes[0];
    // From save_config's argument: the same, and one log line.
    quorix::testing::LogCapture logs;
    auto value = quorix::read_config_value(nlohmann::json::parse(text));
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(value->home_net, "n1");
    EXPECT_EQ(c.read(*value), c.want);
    const auto lines = logs.matching("[config] the settings saved: ");
    // This reader returns a bare Config with no notes, so the log is where the change can be seen:
    // one line, opening with the field's name just as the file's note does.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(std::string("[config] the settings saved: ") + c.field + ": ")) << lines[0];
  }

  // The ends themselves are in range: read as written, nothing logged.
  quorix::testing::LogCapture logs;
  // read_ok already demands that no note is left, which makes each range inclusive at both ends.
  // The cam is given in array form, by position: x, y, width, height, visible.
  const Config ends = read_ok(R"({"overlay": {"opacity": 20, "geometry": {"x": -1e6, "y": 1e6, "width": 1}},
      "roster": {"height": 1e6}, "cam": [null, null, 1, 1, true]})");
  EXPECT_EQ(ends.overlay.opacity, 20);
  // The 420 is the type's default for the height the text leaves out; visible is likewise left out
  // and false.
  EXPECT_EQ(ends.overlay.geometry, (quorix::WindowGeometry{-1e6, 1e6, 1, 420, false}));
  EXPECT_EQ(ends.roster.height, 1e6);
  EXPECT_EQ(ends.cam, (quorix::WindowGeometry{std::nullopt, std::nullopt, 1, 1, true}));
  EXPECT_EQ(read_ok(R"({"overlay": {"opacity": 100}})").overlay.opacity, 100);
  EXPECT_TRUE(logs.matching("[config]").empty());
}

TEST(ConfigJson, TestFailuresShowConfigurationsAsTheirCompactJson) {
  const Config c = quorix::default_config();
  // A failed comparison of two Configs prints both through PrintToString, so this output is what
  // makes the other tests' failures readable.
  EXPECT_EQ(::testing::PrintToString(c), quorix::respond_config(c));
  EXPECT_EQ(::testing::PrintToString(c.cam), R"({"x":null,"y":null,"width":480.0,"height":300.0,"visible":false})");
  EXPECT_EQ(::testing::PrintToString(c.actions[0]),
            R"({"id":"a_overlay_interactive","accelerator":"ScrollLock","action":"overlay_interactive"})");
}

// In the file a member nested past the limit costs only that member, however
// deep it goes; save_config's argument, already parsed, is refused at the
// same depth rather than read deeper.
TEST(ConfigJson, NestingPastTheLimitCostsOnlyThatMember) {
  // 128 and 129 stand on the two sides of the limit; 100000 is far enough past it that a reader
  // descending once per bracket would show itself. The outermost object is not counted: the first
  // bracket of a top-level member is level 1.
  struct Case {
    int depth;
    bool within;
  } cases[] = {{128, true}, {129, false}, {100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text =
        R"({"home_net": "n1", "unknown": )" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    auto from_text = quorix::read_config_text(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(from_text->config.home_net, "n1");
    if (c.within) {
      EXPECT_TRUE(from_text->notes.empty());
    } else {
      ASSERT_EQ(from_text->notes.size(), 1u);
      // The text before the brackets is 30 bytes and the brackets are twice the depth, so the
      // column is that of the last closing one: 30 + 2 * 129 = 288 for depth 129. The note
      // therefore comes after the whole member was passed.
      EXPECT_EQ(from_text->notes[0], "unknown: nested deeper than 128 levels at line 1 column " +
                                         std::to_string(30 + 2 * c.depth) + "; skipped");
    }
    auto from_value = quorix::read_config_value(nlohmann::json::parse(text));
    // The same boundary as for the text, but with the opposite outcome past it: the whole value is
    // refused, where the file loses one member.
    EXPECT_EQ(from_value.ok(), c.within);
    if (!c.within) {
      EXPECT_EQ(from_value.ok() ? "" : from_value.error(), "recursion limit exceeded");
    }
  }
}

TEST(ConfigJson, WritesAndReadsBackEveryShape) {
  // The values are picked for what writing can lose: present but empty text, quotes, a newline, a
  // backslash and a control character in strings, characters beyond ASCII, and doubles that must
  // come back unchanged. All numbers stay within their ranges, since one outside would be moved on
  // reading and leave a note.
  Config c = quorix::default_config();
  c.server_origin = "https://q.example:8443/base";
  c.home_net = "";
  c.discord_mute_key = "Ctrl+Shift+F9";
  c.bindings.push_back({"b1", "F13", Target{Target::Kind::Home, "", "", {}}, std::nullopt});
  c.bindings.push_back({"b2", "JoyHat2Up", Target{Target::Kind::Simtx, "", "ops \"all\"\n", {"n1", "n\\2"}},
                        quorix::BindDevice{"hid:044f:0402", "T.16000M \x01 stick"}});
  c.actions.push_back({"a2", "Mouse4", Action::RosterVisible, quorix::BindDevice{"dev:x", ""}});
  c.overlay = {20, {10.5, -3, 100.1 + 0.2, 123456.789, true}};
  c.cam.x = 1e-7;
  c.prefs = {{"quorix_theme", "light"}, {"quorix_a", "é ☃"}};
  std::string text = quorix::write_config_pretty(c);
  EXPECT_NE(text.find(R"("name": "T.16000M \u0001 stick")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name": "ops \"all\"\n")"), std::string::npos) << text;
  // quorix_theme is given first above but quorix_a is written first, and characters beyond ASCII
  // are written as they are, not as escapes.
  EXPECT_NE(text.find("\"quorix_a\": \"é ☃\",\n    \"quorix_theme\""), std::string::npos) << text;
  EXPECT_EQ(read_ok(text), c);
  std::string compact = quorix::respond_config(c);
  EXPECT_EQ(compact.find_first_of("\n"), std::string::npos);
  // Searching the whole text works only while no string set above contains a colon followed by a
  // space; a newline in a value is no trouble, as it is written as an escape.
  EXPECT_EQ(compact.find(": "), std::string::npos);
  EXPECT_EQ(read_ok(compact), c);
  // Ties the two writers together: apart from spacing, they give the same data.
  EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(text));
}

TEST(ConfigJson, NonFiniteFloatsAreWrittenAsNull) {
  Config c = quorix::default_config();
  c.cam.x = std::numeric_limits<double>::infinity();
  std::string text = quorix::respond_config(c);
  // JSON has no word for infinity, and the reader refuses one as no JSON at all, so writing it out
  // would make the file unreadable. Null reads back as a position that is absent.
  EXPECT_NE(text.find(R"("cam":{"x":null,)"), std::string::npos) << text;
}

// One bad member of each kind in an otherwise good file: that member is read
// as its default or nearest valid value (a bind or action hotkey is left out
// whole), with one note naming it and what was done; every other member is
// read as written.
TEST(ConfigJson, EachBadMemberOfTheFileCostsOnlyItself) {
  // The good text is what the pretty writer makes of the full sample, and each row changes one
  // spot in it. A row's `from` must therefore be spelled as that writer spaces it, with a blank
  // after the colon, and has to follow if the sample's values change.
  const Config full = quorix::testing::full_config();
  const std::string good = quorix::write_config_pretty(full);
  // The rows show how far a bad member reaches. A required member of a bind or action takes the
  // whole entry along, but a bad device costs just the device. Numbers of the right kind move to
  // the nearest valid one: 50.5 becomes 51, and 2^64, one past the largest unsigned 64-bit
  // integer, is handled as floating point and becomes 100. An unknown kind is shown up to 60
  // characters: "line", the newline and 55 of the 100 x.
  struct Case {
    const char* label;
    std::string from, to;
    // Applied to a copy of the full sample. It does nothing for a duplicated key, as the last
    // value equals the one already there, or for an unknown member that is skipped.
    std::function<void(Config&)> expect;  // what becomes of the member
    std::string note;                     // the note, its position left out
  } cases[] = {
      {"an opacity past 2^64", R"("opacity": 60)", R"("opacity": 18446744073709551616)",
       [](Config& c) { c.overlay.opacity = 100; },
       "overlay.opacity: floating point `18446744073709551616.0` is outside 20 to 100; read as 100"},
      {"an opacity below -2^63", R"("opacity": 60)", R"("opacity": -9223372036854775809)",
       [](Config& c) { c.overlay.opacity = 20; },
       "overlay.opacity: floating point `-9223372036854775808.0` is outside 20 to 100; read as 20"},
      {"a width of 1e400", R"("width": 300.0)", R"("width": 1e400)", [](Config& c) { c.overlay.geometry.width = 1e6; },
       "overlay.geometry.width: a number beyond any double is outside 1 to 1000000; read as 1000000"},
      {"a position of -1e400", R"("x": 5.0)", R"("x": -1e400)", [](Config& c) { c.roster.x = -1e6; },
       "roster.x: a number below any double is outside -1000000 to 1000000; read as -1000000"},
      {"a word for a flag", R"("auto_enable_mic": false)", R"("auto_enable_mic": "yes")",
       [](Config& c) { c.auto_enable_mic = true; },
       "auto_enable_mic: invalid type: a string, expected a boolean; read as the default, true"},
      {"a number for a flag", R"("visible": true)", R"("visible": 1)",
       [](Config& c) { c.overlay.geometry.visible = false; },
       "overlay.geometry.visible: invalid type: integer `1`, expected a boolean; read as the default, false"},
      {"a string for opacity", R"("opacity": 60)", R"("opacity": "85")", [](Config& c) { c.overlay.opacity = 85; },
       "overlay.opacity: invalid type: a string, expected a whole number; read as the default, 85"},
      {"a fraction for opacity", R"("opacity": 60)", R"("opacity": 50.5)", [](Config& c) { c.overlay.opacity = 51; },
       "overlay.opacity: floating point `50.5` is not a whole number; read as 51"},
      {"null for opacity", R"("opacity": 60)", R"("opacity": null)", [](Config& c) { c.overlay.opacity = 85; },
       "overlay.opacity: invalid type: null, expected a whole number; read as the default, 85"},
      {"a number for the server", R"("server_origin": "https://q.example")", R"("server_origin": 443)",
       [](Config& c) { c.server_origin = ""; },
       "server_origin: invalid type: integer `443`, expected a string; read as the default"},
      {"a duplicated key: the last one wins", R"("home_net": "n1",)", R"("home_net": "n0", "home_net": "n1",)",
       [](Config&) {}, "home_net: duplicate field `home_net`; the last one is read"},
      {"a duplicated key in a bind", R"("accelerator": "F13",)", R"("accelerator": "F12", "accelerator": "F13",)",
       [](Config&) {}, "bindings[0].accelerator: duplicate field `accelerator`; the last one is read"},
      {"a duplicated target kind", R"("kind": "common")", R"("kind": "home", "kind": "common")", [](Config&) {},
       "bindings[0].target.kind: duplicate field `kind`; the last one is read"},
      {"a duplicated preference", R"("quorix_theme": "light")", R"("quorix_theme": "dark", "quorix_theme": "light")",
       [](Config&) {}, "prefs.quorix_theme: duplicate key; the last one is read"},
      {"deep nesting in an unknown member", R"("auto_enable_mic": false)",
       R"("later": )" + std::string(300, '[') + std::string(300, ']') + R"(, "auto_enable_mic": false)", [](Config&) {},
       "later: nested deeper than 128 levels; skipped"},
      {"deep nesting in a known member", R"("home_net": "n1")",
       R"("home_net": )" + std::string(300, '[') + std::string(300, ']'), [](Config& c) { c.home_net.reset(); },
       "home_net: invalid type: sequence, expected a string; read as the default"},
      {"a bind whose key is no text", R"("accelerator": "JoyButton3")", R"("accelerator": 3)",
       [](Config& c) { c.bindings.erase(c.bindings.begin() + 1); },
       "bindings[1].accelerator: invalid type: integer `3`, expected a string; bindings[1] is left out"},
      {"a bind of an unknown kind", R"("kind": "common")", R"("kind": "everyone")",
       [](Config& c) { c.bindings.erase(c.bindings.begin()); },
       "bindings[0].target.kind: unknown variant `everyone`, expected one of `common`, `active`, `home`, `net`, "
       "`simtx`; bindings[0] is left out"},
      {"an unknown kind of any length is cut short", R"("kind": "common")",
       "\"kind\": \"line\\n" + std::string(100, 'x') + "\"", [](Config& c) { c.bindings.erase(c.bindings.begin()); },
       "bindings[0].target.kind: unknown variant `\"line\\n" + std::string(55, 'x') +
           "\"...`, expected one of `common`, `active`, `home`, `net`, `simtx`; bindings[0] is left out"},
      {"a group with a net that is no text", R"("nb")", "7", [](Config& c) { c.bindings.pop_back(); },
       "bindings[2].target.nets[1]: invalid type: integer `7`, expected a string; bindings[2] is left out"},
      {"a bind without its id", R"("id": "b1",)", "", [](Config& c) { c.bindings.erase(c.bindings.begin()); },
       "bindings[0]: missing field `id`; bindings[0] is left out"},
      {"a bind's controller that cannot be read", R"("id": "hid:1")", R"("id": 1)",
       [](Config& c) { c.bindings[1].device.reset(); },
       "bindings[1].device.id: invalid type: integer `1`, expected a string; bindings[1].device is read as its "
       "default"},
      {"an action hotkey of an unknown action", R"("action": "net_next")", R"("action": "fly")",
       [](Config& c) { c.actions.pop_back(); },
       "actions[1].action: unknown variant `fly`, expected one of `overlay_interactive`, `overlay_visible`, "
       "`roster_visible`, `net_next`, `net_prev`; actions[1] is left out"},
      {"a preference that is no text", R"("quorix_theme": "light")", R"("quorix_theme": true)",
       [](Config& c) { c.prefs.clear(); },
       "prefs.quorix_theme: invalid type: boolean `true`, expected a string; left out"},
      {"binds that are no list", R"("bindings": [)", R"("bindings": "none", "was": [)",
       [](Config& c) { c.bindings.clear(); },
       "bindings: invalid type: a string, expected a sequence; read as the default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = quorix::testing::replaced(good, c.from, c.to);
    auto r = quorix::read_config_text(text);
    ASSERT_TRUE(r.ok()) << r.error();
    Config want = full;
    c.expect(want);
    // The whole Config is compared, not just the member the row spoils, so any effect on a
    // neighbour shows.
    EXPECT_EQ(r->config, want);
    ASSERT_EQ(r->notes.size(), 1u) << ::testing::PrintToString(r->notes);
    // Where it is, between what was found and what was done.
    const std::string& note = r->notes[0];
    const size_t at = note.find(" at line ");
    ASSERT_NE(at, std::string::npos) << note;
    const size_t semicolon = note.find("; ", at);
    ASSERT_NE(semicolon, std::string::npos) << note;
    // A note reads: what was found, " at line L column C", then "; " and what was done. Cutting
    // from `at` to the semicolon joins the two outer parts, so the rows need no positions that
    // would shift with every change to the sample.
    EXPECT_EQ(note.substr(0, at) + note.substr(semicolon), c.note);
    // The word comes from the row that gives the flag the text "yes". A value of the wrong type is
    // told in a note by its kind, "a string", where read_config_value shows the string.
    EXPECT_EQ(note.find("yes"), std::string::npos) << "no text from the file is quoted";
  }
}

TEST(ConfigJson, NotesNameTheLineAndColumnOfTheBadMember) {
  auto r = quorix::read_config_text("{\n  \"auto_enable_mic\": \"yes\"\n}");
  ASSERT_TRUE(r.ok()) << r.error();
  // The column is the last byte of the value, not its first: two blanks, the 17 bytes of the
  // quoted key, the colon and a blank make 21, and "yes" with its quotes fills 22 to 26.
  EXPECT_EQ(r->notes, std::vector<std::string>{
                          "auto_enable_mic: invalid type: a string, expected a boolean at line 2 column 26; read as "
                          "the default, true"});
}

// A member no row names is passed over by its brackets and quotes, not read:
// whatever its strings hold, the members after it are found where they are,
// and nesting past the limit is told by the same count as a member read.
TEST(ConfigJson, AMemberPassedOverEndsWhereItsTextEnds) {
  // Each value stands twice in the text, once inside a bind with required members after it and
  // once at the top with the flag and home_net after it. If the skip ended too early or too late,
  // those later members would be lost or the text refused.
  struct Case {
    const char* label;
    std::string newer;                // an unknown member's value, in a bind and at the top
    std::vector<std::string> notes;   // besides the misplaced flag's
  } cases[] = {
      {"brackets and quotes in strings", R"(["]", "\"]", "\\", "[{", {"}": "]", "\\\"": ["\\"]}])", {}},
      {"every kind of scalar, and empty containers", R"({"a": {"b": [1, -2.5e3, true, false, null, "x"]}, "c": {}, "d": []})", {}},
      // In a bind the member stands three levels down: 126 brackets reach
      // level 128, 127 pass it.
      {"nested to the limit", std::string(126, '[') + std::string(126, ']'), {}},
      {"nested past the limit", std::string(127, '[') + std::string(127, ']'),
       {"bindings[0].newer: nested deeper than 128 levels at line 1 column {bind}; skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bind = R"({"bindings": [{"id": "b", "newer": )" + c.newer;
    const std::string text = bind + R"(, "accelerator": "F1", "target": {"kind": "home"}}], "newer": )" + c.newer +
                             R"(, "auto_enable_mic": "no", "home_net": "n1"})";
    auto r = quorix::read_config_text(text);
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> expected;
    for (std::string note : c.notes) {
      // `bind` ends with the skipped value and opens the text, so its size is the column of that
      // value's last bracket. The copy at the top level gets no note: 127 brackets there reach
      // level 127, within the limit.
      note.replace(note.find("{bind}"), 6, std::to_string(bind.size()));
      expected.push_back(note);
    }
    // find gives the opening quote's index from 0, so adding 4 gives the closing quote's column
    // counted from 1. This note is pushed last because notes come in the order of the text. A
    // wrong count of the skipped bytes would show up here as a wrong column.
    expected.push_back("auto_enable_mic: invalid type: a string, expected a boolean at line 1 column " +
                       std::to_string(text.find(R"("no")") + 4) + "; read as the default, true");
    EXPECT_EQ(r->notes, expected);
    ASSERT_EQ(r->config.bindings.size(), 1u);
    EXPECT_EQ(r->config.bindings[0].accelerator, "F1");
    EXPECT_EQ(r->config.bindings[0].target.kind, Target::Kind::Home);
    EXPECT_EQ(r->config.home_net, "n1");
  }
}

// The file reader answers a valid JSON value of the wrong type with the defaults and one note,
// where read_config_value refuses `"quorix"` with an error. The column is the value's last byte,
// so it equals the text's length: 1 for 5, 8 for "quorix" with its quotes.
TEST(ConfigJson, AFileThatIsJsonButNoConfigurationReadsAsTheDefaults) {
  for (const char* text : {"5", R"("quorix")", "null", "true"}) {
    SCOPED_TRACE(text);
    auto r = quorix::read_config_text(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->config, quorix::default_config());
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_TRUE(r->notes[0].starts_with("invalid type: ")) << r->notes[0];
    EXPECT_TRUE(r->notes[0].ends_with(", expected struct Config at line 1 column " + std::to_string(strlen(text)) +
                                      "; read as the defaults"))
        << r->notes[0];
  }
  // The array form, with too many elements: the surplus is left out.
  auto r = quorix::read_config_text(R"(["https://q", null, null, [], [], [40], {}, {}, false, {}, "extra"])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->config.server_origin, "https://q");
  EXPECT_EQ(r->config.overlay.opacity, 40);
  // The ninth element. The default is true, so false can only have come from reading the elements
  // by position.
  EXPECT_FALSE(r->config.auto_enable_mic);
  ASSERT_EQ(r->notes.size(), 1u);
  // Ten members and eleven elements: "extra" is dropped with this one note, while the same surplus
  // in read_config_value is an error.
  EXPECT_TRUE(r->notes[0].starts_with("invalid length 11, expected struct Config with 10 elements at line 1 column "))
      << r->notes[0];
  EXPECT_TRUE(r->notes[0].ends_with("; the elements past the last member are left out")) << r->notes[0];
}

// A file of thousands of bad members logs a bounded number of lines.
TEST(ConfigJson, ManyBadMembersAreCountedPastTheFirstFifty) {
  std::string binds;
  // Each entry lacks its accelerator and target besides having a bad id, yet an entry gives one
  // note, so 1000 entries make 1000 notes to count.
  for (int i = 0; i < 1000; ++i) binds += std::string(i ? "," : "") + R"({"id": 1})";
  auto r = quorix::read_config_text(R"({"home_net": "n1", "bindings": [)" + binds + "]}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->config.home_net, "n1");
  EXPECT_TRUE(r->config.bindings.empty());
  // The first fifty notes are kept as they are, the last of them for bindings[49], and one closing
  // line counts the rest: 1000 - 50 = 950. The entries past the fiftieth are still read and left
  // out; just their notes are folded together.
  ASSERT_EQ(r->notes.size(), 51u);
  EXPECT_TRUE(r->notes[49].starts_with("bindings[49].id: ")) << r->notes[49];
  EXPECT_EQ(r->notes[50], "and 950 more members not read as written");
}
