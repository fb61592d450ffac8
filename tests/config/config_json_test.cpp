#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/log_capture.h"

using quorix::Action;
using quorix::Config;
using quorix::Target;

namespace {

Config read_ok(const std::string& text) {
  auto r = quorix::read_config_text(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Config{};
}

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
  EXPECT_EQ(quorix::write_config_pretty(quorix::default_config()), kDefaultPretty);
}

TEST(ConfigJson, AnEmptyObjectReadsAsTheDefaults) {
  Config c = read_ok("{}");
  EXPECT_EQ(c, quorix::default_config());
  EXPECT_EQ(c.server_origin, "");
  EXPECT_FALSE(c.home_net);
  EXPECT_FALSE(c.discord_mute_key);
  EXPECT_TRUE(c.bindings.empty());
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

TEST(ConfigJson, ReadingRules) {
  struct Case {
    const char* label;
    const char* text;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"empty actions list stays empty", R"({"actions": []})", [](const Config& c) { EXPECT_TRUE(c.actions.empty()); }},
      {"cam with only visible takes the type's defaults", R"({"cam": {"visible": true}})",
       [](const Config& c) {
         EXPECT_TRUE(c.cam.visible);
         EXPECT_EQ(c.cam.width, 320);
         EXPECT_EQ(c.cam.height, 420);
         EXPECT_FALSE(c.cam.x);
       }},
      {"overlay without opacity is 85", R"({"overlay": {}, "roster": {"x": 5, "y": -2.5}})",
       [](const Config& c) {
         EXPECT_EQ(c.overlay.opacity, 85);
         EXPECT_EQ(*c.roster.x, 5.0);
         EXPECT_EQ(*c.roster.y, -2.5);
       }},
      {"null home net is absent, empty text is present", R"({"home_net": null, "discord_mute_key": ""})",
       [](const Config& c) {
         EXPECT_FALSE(c.home_net);
         ASSERT_TRUE(c.discord_mute_key);
         EXPECT_EQ(*c.discord_mute_key, "");
       }},
      {"null device absent, device without name", R"({"bindings": [
          {"id": "b1", "accelerator": "F13", "target": {"kind": "common"}, "device": null},
          {"id": "b2", "accelerator": "JoyButton3", "target": {"id": "n7", "kind": "net"}, "device": {"id": "hid:1"}}]})",
       [](const Config& c) {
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
         EXPECT_EQ(c.server_origin, "");
         EXPECT_FALSE(c.auto_enable_mic);
       }},
      {"prefs: repeated key keeps last", R"({"prefs": {"quorix_b": "1", "quorix_a": "2", "quorix_b": "3"}})",
       [](const Config& c) {
         ASSERT_EQ(c.prefs.size(), 2u);
         EXPECT_EQ(c.prefs.at("quorix_b"), "3");
       }},
      {"simtx target with members the variant does not name", R"({"bindings": [{"id": "s", "accelerator": "F1",
          "target": {"nets": ["a", "b"], "kind": "simtx", "name": "ALL", "id": "ignored"}}]})",
       [](const Config& c) {
         EXPECT_EQ(c.bindings[0].target.kind, Target::Kind::Simtx);
         EXPECT_EQ(c.bindings[0].target.name, "ALL");
         EXPECT_EQ(c.bindings[0].target.nets, (std::vector<std::string>{"a", "b"}));
       }},
      {"array form of a struct with a short tail", R"({"overlay": [40], "actions": [["a1", "F2", "net_next"]]})",
       [](const Config& c) {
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

TEST(ConfigJson, ReadingErrors) {
  struct Case {
    const char* label;
    const char* text;
    const char* message;
  } cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"bind without target", R"({"bindings": [{"id": "b", "accelerator": "F1"}]})", "missing field `target`"},
      {"net target without id", R"({"bindings": [{"id": "b", "accelerator": "F1", "target": {"kind": "net"}}]})",
       "missing field `id`"},
      {"duplicate member", R"({"home_net": "a", "home_net": "b"})", "duplicate field `home_net`"},
      {"unknown kind", R"({"bindings": [{"id": "b", "accelerator": "F1", "target": {"kind": "everyone"}}]})",
       "unknown variant `everyone`, expected one of `common`, `active`, `home`, `net`, `simtx`"},
      {"unknown action", R"({"actions": [{"id": "a", "accelerator": "F1", "action": "fly"}]})",
       "unknown variant `fly`, expected one of `overlay_interactive`, `overlay_visible`, `roster_visible`, "
       "`net_next`, `net_prev`"},
      {"fractional opacity", R"({"overlay": {"opacity": 50.5}})", "invalid type: floating point `50.5`, expected u8"},
      {"opacity as text", R"({"overlay": {"opacity": "50"}})", "invalid type: string \"50\", expected u8"},
      {"null where not optional", R"({"auto_enable_mic": null})", "invalid type: null, expected a boolean"},
      {"pref value not a string", R"({"prefs": {"quorix_a": 1}})", "invalid type: integer `1`, expected a string"},
      {"short array missing a required member", R"({"bindings": [["b", "F1"]]})",
       "invalid length 2, expected struct Binding with 4 elements"},
      {"surplus array elements", R"({"overlay": [1, {}, 3]})",
       "invalid length 3, expected struct OverlaySettings with 2 elements"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = quorix::read_config_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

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

TEST(ConfigJson, TextErrorsCarryTheirPosition) {
  auto r = quorix::read_config_text("{\n  \"auto_enable_mic\": \"yes\"\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: string \"yes\", expected a boolean at line 2 column 26");
}

TEST(ConfigJson, ValueReaderAppliesTheSameRulesWithoutPositions) {
  auto ok = quorix::read_config_value(nlohmann::json::parse(R"({"overlay": {"opacity": 100}, "cam": {"width": 1}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->overlay.opacity, 100);
  EXPECT_EQ(ok->cam.height, 420);
  auto bad = quorix::read_config_value(nlohmann::json::parse(R"({"overlay": {"opacity": 50.5}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: floating point `50.5`, expected u8");
}

// Every field with a range, read from the file and from save_config's
// argument alike: a value outside is read as the nearest end and named in the
// log; the rest of the configuration is read as written.
TEST(ConfigJson, OutOfRangeValuesAreReadAsTheNearestValidOne) {
  struct Case {
    const char* field;   // as the log names it
    const char* member;  // JSON of the member holding it
    const char* value;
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
    member.replace(member.find('%'), 1, c.value);
    const std::string text = "{\"home_net\": \"n1\", " + member + "}";
    SCOPED_TRACE(text);
    for (const bool from_file : {true, false}) {
      quorix::testing::LogCapture logs;
      auto r = from_file ? quorix::read_config_text(text) : quorix::read_config_value(nlohmann::json::parse(text));
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(c.read(*r), c.want);
      EXPECT_EQ(r->home_net, "n1") << "the rest is read as written";
      const auto lines = logs.matching(std::string("[config] ") + (from_file ? "quorix.json" : "the settings saved") +
                                       ": " + c.field + " ");
      ASSERT_EQ(lines.size(), 1u) << "one line naming the field";
      EXPECT_NE(lines[0].find(" is outside "), std::string::npos) << lines[0];
    }
  }

  // The ends themselves are in range: read as written, nothing logged.
  quorix::testing::LogCapture logs;
  const Config ends = read_ok(R"({"overlay": {"opacity": 20, "geometry": {"x": -1e6, "y": 1e6, "width": 1}},
      "roster": {"height": 1e6}, "cam": [null, null, 1, 1, true]})");
  EXPECT_EQ(ends.overlay.opacity, 20);
  EXPECT_EQ(ends.overlay.geometry, (quorix::WindowGeometry{-1e6, 1e6, 1, 420, false}));
  EXPECT_EQ(ends.roster.height, 1e6);
  EXPECT_EQ(ends.cam, (quorix::WindowGeometry{std::nullopt, std::nullopt, 1, 1, true}));
  EXPECT_EQ(read_ok(R"({"overlay": {"opacity": 100}})").overlay.opacity, 100);
  EXPECT_TRUE(logs.matching("[config]").empty());
}

TEST(ConfigJson, TestFailuresShowConfigurationsAsTheirCompactJson) {
  const Config c = quorix::default_config();
  EXPECT_EQ(::testing::PrintToString(c), quorix::respond_config(c));
  EXPECT_EQ(::testing::PrintToString(c.cam), R"({"x":null,"y":null,"width":480.0,"height":300.0,"visible":false})");
  EXPECT_EQ(::testing::PrintToString(c.actions[0]),
            R"({"id":"a_overlay_interactive","accelerator":"ScrollLock","action":"overlay_interactive"})");
}

// save_config's argument arrives already parsed, nested as deep as the page
// likes; it is read no deeper than a file would be.
TEST(ConfigJson, BothReadersRefuseTheSameNestingDepth) {
  struct Case {
    int depth;
    bool accepted;
  } cases[] = {{128, true}, {129, false}, {100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = R"({"unknown": )" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    auto from_text = quorix::read_config_text(text);
    auto from_value = quorix::read_config_value(nlohmann::json::parse(text));
    EXPECT_EQ(from_text.ok(), c.accepted);
    EXPECT_EQ(from_value.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(from_text.error().rfind("recursion limit exceeded", 0), 0u) << from_text.error();
      EXPECT_EQ(from_value.ok() ? "" : from_value.error(), "recursion limit exceeded");
    }
  }
}

TEST(ConfigJson, WritesAndReadsBackEveryShape) {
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
  EXPECT_NE(text.find("\"quorix_a\": \"é ☃\",\n    \"quorix_theme\""), std::string::npos) << text;
  EXPECT_EQ(read_ok(text), c);
  std::string compact = quorix::respond_config(c);
  EXPECT_EQ(compact.find_first_of("\n"), std::string::npos);
  EXPECT_EQ(compact.find(": "), std::string::npos);
  EXPECT_EQ(read_ok(compact), c);
  EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(text));
}

TEST(ConfigJson, NonFiniteFloatsAreWrittenAsNull) {
  Config c = quorix::default_config();
  c.cam.x = std::numeric_limits<double>::infinity();
  std::string text = quorix::respond_config(c);
  EXPECT_NE(text.find(R"("cam":{"x":null,)"), std::string::npos) << text;
}
