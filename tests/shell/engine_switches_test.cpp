// The engine's switches: the user's QTWEBENGINE_CHROMIUM_FLAGS read as Qt
// WebEngine reads it, the program's switches added to the user's and never in
// their place, all of them for the engine alone (Qt's own option parser sees
// none), and the user's variable handed back to the programs started later.
#include "shell/engine_switches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/user_env.h"

namespace {

using Args = std::vector<std::string>;

// The program's switches, with one of them put in place of `replaced_by`'s
// switch (the one that begins like it up to '='), or left out when empty.
Args ours_but(const std::string& name = "", const std::string& replaced_by = "") {
  Args out;
  for (const char* s : quorix::kChromiumSwitches) {
    const std::string text = s;
    if (!name.empty() && text.rfind(name, 0) == 0) {
      if (!replaced_by.empty()) out.push_back(replaced_by);
      continue;
    }
    out.push_back(text);
  }
  return out;
}

Args join(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(EngineSwitches, TheUsersFlagsAreSplitAsQtWebEngineSplitsThem) {
  struct Case {
    const char* label;
    const char* text;
    Args expected;
    bool open_quote = false;
  } cases[] = {
      {"nothing", "", {}},
      {"only spaces", "   ", {}},
      {"one switch", "--disable-gpu", {"--disable-gpu"}},
      {"runs of spaces", "  --a   --b ", {"--a", "--b"}},
      {"a quoted value keeps its spaces",
       "--js-flags=\"--expose-gc --max-lazy\" --c",
       {"--js-flags=--expose-gc --max-lazy", "--c"}},
      {"a quote in the middle of a part joins it on", "\"--a b\"c d", {"--a bc", "d"}},
      {"an unclosed quote runs to the end", "--a=\"b c", {"--a=b c"}, true},
      {"an unclosed quote before a switch makes the rest one part",
       "--c \"--js-flags=--a --disable-gpu",
       {"--c", "--js-flags=--a --disable-gpu"},
       true},
      {"an unclosed quote with nothing after it changes nothing", "--a \"", {"--a"}},
      {"an empty quoted last part is nothing", "--a \"\"", {"--a"}},
      {"only the space separates, not a tab", "--a\t--b", {"--a\t--b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool open_quote = !c.open_quote;
    EXPECT_EQ(quorix::split_engine_flags(c.text, &open_quote), c.expected);
    EXPECT_EQ(open_quote, c.open_quote);
  }
}

const std::string kCollector = "--expose-gc-as=__quorixCollect";

TEST(EngineSwitches, TheProgramsSwitchesAreAddedToTheUsersNeverInTheirPlace) {
  const std::string occlusion = "CalculateNativeWinOcclusion";
  struct Case {
    const char* label;
    Args user;
    Args expected;
  } cases[] = {
      {"none of the user's", {}, ours_but()},
      {"the user's first, then the program's", {"--disable-gpu"}, join({"--disable-gpu"}, ours_but())},
      {"the collector first in one --js-flags, so no V8 flag of the user's keeps it from V8",
       {"--js-flags=--no-such-flag --max-lazy"},
       join({"--js-flags=" + kCollector + " --no-such-flag --max-lazy"}, ours_but("--js-flags"))},
      {"the user's disabled features and the program's in one list",
       {"--disable-features=Foo,Bar"},
       join({"--disable-features=Foo,Bar," + occlusion}, ours_but("--disable-features"))},
      {"only the last of a repeated list switch counts, so it takes the program's items",
       {"--js-flags=--a", "--js-flags=--b"},
       join({"--js-flags=--a", "--js-flags=" + kCollector + " --b"}, ours_but("--js-flags"))},
      {"a switch written with one dash is the same switch",
       {"-js-flags=--a"},
       join({"-js-flags=" + kCollector + " --a"}, ours_but("--js-flags"))},
      {"a list switch without a value takes the program's",
       {"--js-flags"},
       join({"--js-flags=" + kCollector}, ours_but("--js-flags"))},
      {"or with an empty one",
       {"--disable-features="},
       join({"--disable-features=" + occlusion}, ours_but("--disable-features"))},
      {"V8 items split at any white space",
       {"--js-flags=--a\t--b\n"},
       join({"--js-flags=" + kCollector + " --a --b"}, ours_but("--js-flags"))},
      {"a switch the user set already is not repeated",
       {"--disable-renderer-backgrounding"},
       join({"--disable-renderer-backgrounding"}, ours_but("--disable-renderer-backgrounding"))},
      {"a switch that only begins like one of the program's is another",
       {"--js-flags-extra=1"},
       join({"--js-flags-extra=1"}, ours_but())},
      {"the program's go before a \"--\", after which Chromium reads no switch",
       {"--disable-gpu", "--", "--js-flags=--a"},
       join(join({"--disable-gpu"}, ours_but()), {"--", "--js-flags=--a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quorix::engine_switches(c.user).switches, c.expected);
  }
}

// V8 takes the last value a flag is given, and Chromium gives V8 no flag at
// all when one byte of them is not ASCII: such flags of the user's are left
// out, and the log names them (never their values).
TEST(EngineSwitches, TheUsersV8FlagsThatWouldUndoTheProgramsAreLeftOutAndNamed) {
  struct Case {
    const char* label;
    std::string js_flags;
    std::string v8_given;  // after the program's
    std::string left_out;  // the note's list
  } cases[] = {
      {"the program's flag with another value", "--expose-gc-as=mine --a", "--a", "--expose-gc-as (the program sets it for its pages)"},
      {"written with underscores, one dash, or negated", "-expose_gc_as=x --noexpose-gc-as=y --no_expose_gc_as=z", "",
       "-expose_gc_as (the program sets it for its pages), --noexpose-gc-as (the program sets it for its pages), "
       "--no_expose_gc_as (the program sets it for its pages)"},
      {"with its value in the next item, which V8 takes along", "--expose-gc-as mine --a", "--a",
       "--expose-gc-as (the program sets it for its pages)"},
      {"after \"--\" V8 reads arguments for scripts, not flags", "--a -- --expose-gc-as=x", "--a -- --expose-gc-as=x",
       ""},
      {"a \"--no\" is a flag V8 does not know, not the end of them", "--no --expose-gc-as=x", "--no",
       "--expose-gc-as (the program sets it for its pages)"},
      {"a flag that is not ASCII", "--logfile=/tmp/\xc3\xa9 --a", "--a",
       "--logfile (not ASCII, for which the engine would give V8 no flag at all)"},
      {"a flag that only begins like the program's is another", "--expose-gc-as-x=1 --expose-gc",
       "--expose-gc-as-x=1 --expose-gc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = quorix::engine_switches({"--js-flags=" + c.js_flags});
    const std::string expected = "--js-flags=" + kCollector + (c.v8_given.empty() ? "" : " " + c.v8_given);
    EXPECT_EQ(result.switches, join({expected}, ours_but("--js-flags")));
    const std::string line = "[shell] left out of the user's --js-flags: " + c.left_out;
    const bool noted = std::find(result.notes.begin(), result.notes.end(), line) != result.notes.end();
    EXPECT_EQ(noted, !c.left_out.empty()) << ::testing::PrintToString(result.notes);
  }
}

// Past kEngineFlagsMax the engine starts no page: the user's switches that do
// not fit beside the program's are left out, each named briefly in one line,
// and the program's always reach the engine.
TEST(EngineSwitches, TheUsersSwitchesPastWhatTheEngineTakesAreLeftOutAndNamedBriefly) {
  const std::string huge(128 * 1024, '0');
  struct Case {
    const char* label;
    Args user;
    Args expected;
    std::string left_out;
  } cases[] = {
      {"a huge switch among others",
       {"--disable-gpu", "--foo=" + huge, "--lang=de"},
       join({"--disable-gpu", "--lang=de"}, ours_but()),
       "--foo (131078 bytes)"},
      {"a huge --js-flags: the program's V8 flags stay",
       {"--js-flags=--a " + huge},
       ours_but(),
       "--js-flags (131087 bytes)"},
      {"a huge name is clipped, its control characters escaped",
       {"--\x1b[2J" + huge},
       ours_but(),
       "--\\x1b[2J0000000000000000000000000000000000... (131078 bytes)"},
      {"switches in order while they fit; those after still taken if they fit",
       {"--a=" + std::string(30 * 1024, 'a'), "--b=" + std::string(30 * 1024, 'b'), "--c"},
       join({"--a=" + std::string(30 * 1024, 'a'), "--c"}, ours_but()),
       "--b (30724 bytes)"},
      {"a huge argument", {"--disable-gpu", huge}, join({"--disable-gpu"}, ours_but()), "an argument (131072 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = quorix::engine_switches(c.user);
    EXPECT_EQ(result.switches, c.expected);
    EXPECT_LE(quorix::join_engine_flags(result.switches).size(), quorix::kEngineFlagsMax);
    const std::string head = "[shell] left out of the engine's switches, so that its pages start: " + c.left_out + ";";
    const auto line = std::find_if(result.notes.begin(), result.notes.end(),
                                   [&](const std::string& n) { return n.rfind(head, 0) == 0; });
    ASSERT_NE(line, result.notes.end()) << ::testing::PrintToString(result.notes);
    EXPECT_LT(line->size(), 400u);
  }
}

// Exactly at the bound the user's switch is taken; a byte more, left out.
TEST(EngineSwitches, TheBoundHoldsToTheByte) {
  const size_t ours = quorix::join_engine_flags(ours_but()).size();
  const size_t room = quorix::kEngineFlagsMax - ours - 1 - std::string("--foo=").size();
  const Args fits{"--foo=" + std::string(room, 'x')};
  EXPECT_EQ(quorix::join_engine_flags(quorix::engine_switches(fits).switches).size(), quorix::kEngineFlagsMax);
  EXPECT_EQ(quorix::engine_switches(fits).switches, join(fits, ours_but()));
  EXPECT_EQ(quorix::engine_switches({"--foo=" + std::string(room + 1, 'x')}).switches, ours_but());
}

TEST(EngineSwitches, TheSwitchesWrittenBackSplitAsTheyWere) {
  const Args cases[] = {
      {},
      {"--disable-gpu"},
      {"--js-flags=--expose-gc --max-lazy", "--c"},
      {"--a", "", "--b"},
      {"-platform", "offscreen"},
      {"--proxy-server=http://me:secret@proxy:3128", "--lang=de DE"},
  };
  for (const Args& parts : cases) {
    const std::string text = quorix::join_engine_flags(parts);
    SCOPED_TRACE(text);
    EXPECT_EQ(quorix::split_engine_flags(text), parts);
  }
}

bool user_has(const std::string& entry) {
  const auto env = quorix::user_environment();
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// Each case starts as the program does: the variable as the user set it,
// then the user's environment kept, then the engine's start.
class EngineStart : public ::testing::Test {
 protected:
  void start_with(const char* flags) {
    quorix::forget_user_environment();
    if (flags) {
      ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags, 1);
    } else {
      ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    }
    quorix::keep_user_environment();
    start = quorix::engine_start("quorix");
  }
  // What Qt WebEngine will read.
  Args engine_reads() const {
    const char* flags = ::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    EXPECT_NE(flags, nullptr) << "the engine would take no switch of the program's";
    return quorix::split_engine_flags(flags ? flags : "");
  }
  void TearDown() override {
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    quorix::forget_user_environment();
  }
  quorix::EngineStart start;
};

TEST_F(EngineStart, WithoutTheUsersFlagsTheEngineTakesTheProgramsAndQtNone) {
  start_with(nullptr);
  EXPECT_EQ(start.argv, Args{"quorix"});
  EXPECT_EQ(engine_reads(), ours_but());
  EXPECT_EQ(start.notes, Args{});
  EXPECT_FALSE(user_has("QTWEBENGINE_CHROMIUM_FLAGS=" + quorix::join_engine_flags(ours_but())));
}

TEST_F(EngineStart, TheUsersFlagsReachTheEngineWithTheProgramsAndComeBackForOtherPrograms) {
  // A proxy's password must not reach the log.
  const std::string flags = "--disable-gpu --proxy-server=http://me:secret@proxy:3128 --js-flags=--expose-gc";
  start_with(flags.c_str());
  EXPECT_EQ(start.argv, Args{"quorix"});
  EXPECT_EQ(engine_reads(), join({"--disable-gpu", "--proxy-server=http://me:secret@proxy:3128",
                                  "--js-flags=--expose-gc-as=__quorixCollect --expose-gc"},
                                 ours_but("--js-flags")));
  EXPECT_EQ(start.notes,
            (Args{"[shell] the engine takes the switches in QTWEBENGINE_CHROMIUM_FLAGS (--disable-gpu, --proxy-server, "
                  "--js-flags) with the program's own added to them",
                  "[shell] V8 takes the program's flags first, then the user's (--expose-gc); it ignores every flag "
                  "from the first it does not know or cannot read, and names that one on standard error"}));
  EXPECT_TRUE(user_has("QTWEBENGINE_CHROMIUM_FLAGS=" + flags));
}

// Qt reads the application's arguments for options of its own: one of those
// among the user's switches would change the program (-platform offscreen
// starts it with no window), so Qt is given none, and the line says so.
TEST_F(EngineStart, ASwitchQtWouldTakeAsItsOwnReachesTheEngineAloneAndTheLineSaysSo) {
  start_with("-platform offscreen --disable-gpu --style=fusion");
  EXPECT_EQ(start.argv, Args{"quorix"});
  EXPECT_EQ(engine_reads(), join({"-platform", "offscreen", "--disable-gpu", "--style=fusion"}, ours_but()));
  EXPECT_EQ(start.notes,
            Args{"[shell] the engine takes the switches in QTWEBENGINE_CHROMIUM_FLAGS (-platform, --disable-gpu, "
                 "--style) with the program's own added to them; Qt, which would take -platform, --style as its own, "
                 "is given none of them"});
}

// The quote left open makes the rest one switch, as Qt WebEngine would read
// it: taken so, with the program's V8 flags still first, and named.
TEST_F(EngineStart, AQuoteLeftOpenIsTakenAsQtWebEngineReadsItAndNamed) {
  start_with("\"--js-flags=--allow-natives-syntax --disable-gpu");
  EXPECT_EQ(engine_reads(), join({"--js-flags=--expose-gc-as=__quorixCollect --allow-natives-syntax --disable-gpu"},
                                 ours_but("--js-flags")));
  EXPECT_EQ(start.notes.back(),
            "[shell] QTWEBENGINE_CHROMIUM_FLAGS opens a double quote it never closes, so its last switch, --js-flags, "
            "runs from there to the end: close the quote where that switch ends");
}

TEST_F(EngineStart, AnEmptyVariableGivesTheEngineTheProgramsSwitchesSilently) {
  start_with("");
  EXPECT_EQ(start.argv, Args{"quorix"});
  EXPECT_EQ(engine_reads(), ours_but());
  EXPECT_EQ(start.notes, Args{});
  EXPECT_TRUE(user_has("QTWEBENGINE_CHROMIUM_FLAGS="));
}

}  // namespace
