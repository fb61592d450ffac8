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
  } cases[] = {
      {"nothing", "", {}},
      {"only spaces", "   ", {}},
      {"one switch", "--disable-gpu", {"--disable-gpu"}},
      {"runs of spaces", "  --a   --b ", {"--a", "--b"}},
      {"a quoted value keeps its spaces",
       "--js-flags=\"--expose-gc --max-lazy\" --c",
       {"--js-flags=--expose-gc --max-lazy", "--c"}},
      {"a quote in the middle of a part joins it on", "\"--a b\"c d", {"--a bc", "d"}},
      {"an unclosed quote runs to the end", "--a=\"b c", {"--a=b c"}},
      {"an empty quoted last part is nothing", "--a \"\"", {"--a"}},
      {"only the space separates, not a tab", "--a\t--b", {"--a\t--b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quorix::split_engine_flags(c.text), c.expected);
  }
}

TEST(EngineSwitches, TheProgramsSwitchesAreAddedToTheUsersNeverInTheirPlace) {
  const std::string collector = "--expose-gc-as=__quorixCollect";
  const std::string occlusion = "CalculateNativeWinOcclusion";
  struct Case {
    const char* label;
    Args user;
    Args expected;
  } cases[] = {
      {"none of the user's", {}, ours_but()},
      {"the user's first, then the program's", {"--disable-gpu"}, join({"--disable-gpu"}, ours_but())},
      {"the user's V8 flags and the collector in one --js-flags",
       {"--js-flags=--expose-gc --max-lazy"},
       join({"--js-flags=--expose-gc --max-lazy " + collector}, ours_but("--js-flags"))},
      {"the user's disabled features and the program's in one list",
       {"--disable-features=Foo,Bar"},
       join({"--disable-features=Foo,Bar," + occlusion}, ours_but("--disable-features"))},
      {"only the last of a repeated list switch counts, so it takes the program's items",
       {"--js-flags=--a", "--js-flags=--b"},
       join({"--js-flags=--a", "--js-flags=--b " + collector}, ours_but("--js-flags"))},
      {"a switch written with one dash is the same switch",
       {"-js-flags=--a"},
       join({"-js-flags=--a " + collector}, ours_but("--js-flags"))},
      {"a list switch without a value takes the program's",
       {"--js-flags"},
       join({"--js-flags=" + collector}, ours_but("--js-flags"))},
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
    EXPECT_EQ(quorix::engine_switches(c.user), c.expected);
  }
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
  EXPECT_EQ(start.note, "");
  EXPECT_FALSE(user_has("QTWEBENGINE_CHROMIUM_FLAGS=" + quorix::join_engine_flags(ours_but())));
}

TEST_F(EngineStart, TheUsersFlagsReachTheEngineWithTheProgramsAndComeBackForOtherPrograms) {
  // A proxy's password must not reach the log.
  const std::string flags = "--disable-gpu --proxy-server=http://me:secret@proxy:3128 --js-flags=--expose-gc";
  start_with(flags.c_str());
  EXPECT_EQ(start.argv, Args{"quorix"});
  EXPECT_EQ(engine_reads(), join({"--disable-gpu", "--proxy-server=http://me:secret@proxy:3128",
                                  "--js-flags=--expose-gc --expose-gc-as=__quorixCollect"},
                                 ours_but("--js-flags")));
  EXPECT_EQ(start.note,
            "[shell] the engine takes the switches in QTWEBENGINE_CHROMIUM_FLAGS (--disable-gpu, --proxy-server, "
            "--js-flags) with the program's own added to them");
  EXPECT_TRUE(user_has("QTWEBENGINE_CHROMIUM_FLAGS=" + flags));
}

// Qt reads the application's arguments for options of its own: one of those
// among the user's switches would change the program (-platform offscreen
// starts it with no window), so Qt is given none, and the line says so.
TEST_F(EngineStart, ASwitchQtWouldTakeAsItsOwnReachesTheEngineAloneAndTheLineSaysSo) {
  start_with("-platform offscreen --disable-gpu --style=fusion");
  EXPECT_EQ(start.argv, Args{"quorix"});
  EXPECT_EQ(engine_reads(), join({"-platform", "offscreen", "--disable-gpu", "--style=fusion"}, ours_but()));
  EXPECT_EQ(start.note,
            "[shell] the engine takes the switches in QTWEBENGINE_CHROMIUM_FLAGS (-platform, --disable-gpu, --style) "
            "with the program's own added to them; Qt, which would take -platform, --style as its own, is given none "
            "of them");
}

TEST_F(EngineStart, AnEmptyVariableGivesTheEngineTheProgramsSwitchesSilently) {
  start_with("");
  EXPECT_EQ(start.argv, Args{"quorix"});
  EXPECT_EQ(engine_reads(), ours_but());
  EXPECT_EQ(start.note, "");
  EXPECT_TRUE(user_has("QTWEBENGINE_CHROMIUM_FLAGS="));
}

}  // namespace
