/*
 * Sends named commands with JSON arguments through `quorix::dispatch_command` and checks what
 * comes back: the JSON value, the exact error text, and the effects left on a fake app and in the
 * log file. A fixture holds the fake app, the overlay mode and the command environment that points
 * at both, so a test changes those objects directly and the next command sees the change. The
 * answer arrives through a callback, and the helpers wait for the app's tasks before they read it.
 * One test skips the dispatcher and calls `open_in_browser` itself.
 */
#include "main/commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

using nlohmann::json;
using quorix::testing::FakeApp;
using quorix::testing::read_all;
using quorix::testing::TempDir;

namespace {

class Commands : public ::testing::Test {
 protected:
  TempDir logs;
  FakeApp app;
  quorix::OverlayMode mode;
  // Holds plain pointers to `app` and `mode`, so it is declared after them and is destroyed first.
  quorix::CommandEnv env;

  void SetUp() override {
    ::setenv("APPDATA", logs.path().c_str(), 1);
    env.app = &app;
    env.overlay_mode = &mode;
  }
  std::string log_text() { return read_all(logs.path() / "net.quorix.client" / "quorix.log"); }

  // The answer as the page receives it: the JSON text, parsed.
  quorix::Result<json> call(const std::string& name, const json& args = json::object()) {
    // A command with nothing to return answers the text `null`, which parses to `json(nullptr)`;
    // that is still a successful result, distinct from an error.
    auto answer = call_text(name, args);
    if (!answer) return quorix::fail(answer.error());
    return json::parse(*answer);
  }
  // The callback writes into a local by reference, so the tasks must be joined before the local is
  // read or goes out of scope. The outer optional says whether the callback ran at all, the inner
  // result whether the command succeeded. A missing answer is reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  quorix::Result<std::string> call_text(const std::string& name, const json& args = json::object()) {
    std::optional<quorix::Result<quorix::CommandAnswer>> answer;
    quorix::dispatch_command(env, "main", name, args,
                             [&](quorix::Result<quorix::CommandAnswer> r) { answer.emplace(std::move(r)); });
    app.join_tasks();
    EXPECT_TRUE(answer.has_value()) << name << " was never answered";
    if (!answer) return quorix::fail("no answer");
    if (!answer->ok()) return quorix::fail(answer->error());
    return (*answer)->text();
  }
};

}  // namespace

// Names are matched as sent, with no trimming or case folding: `diag ` is unknown, and its blank
// shows up as the double space in the message. Arguments that are null instead of an object read
// the same as a missing key, while raw bytes get a text of their own.
TEST_F(Commands, NamesAndArgumentsAreCheckedExactly) {
  struct Case {
    const char* label;
    std::string name;
    json args;
    std::string rejection;  // empty: answered
  } cases[] = {
      {"unknown in capitals", "DIAG", {{"msg", "x"}}, "Command DIAG not found"},
      {"trailing blank", "diag ", {{"msg", "x"}}, "Command diag  not found"},
      {"missing key", "diag", json::object(),
       "invalid args `msg` for command `diag`: command diag missing required key msg"},
      {"args not an object", "diag", json(nullptr),
       "invalid args `msg` for command `diag`: command diag missing required key msg"},
      {"raw bytes", "diag", json::binary({1, 2}),
       "invalid args `msg` for command `diag`: the call carried raw bytes where a value for `msg` was expected"},
      {"null for a string",
       "normalize_server_origin",
       {{"origin", nullptr}},
       "invalid args `origin` for command `normalize_server_origin`: invalid type: null, expected a string"},
      {"number for a string",
       "diag",
       {{"msg", 5}},
       "invalid args `msg` for command `diag`: invalid type: integer `5`, expected a string"},
      {"unknown keys are ignored", "diag", {{"msg", "x"}, {"extra", true}}, ""},
      {"no arguments needed", "app_version", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = call(c.name, c.args);
    if (c.rejection.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.rejection);
    }
  }
}

// Line breaks in the message are written as the two characters `\n` or `\r`, so one call cannot
// begin a second log line. The cap counts characters, not bytes: 16383 `y` plus the two-byte `é`
// make 16384 characters, so `é` is kept whole and the ellipsis follows it.
TEST_F(Commands, DiagLogsPageTextOnOneCappedLine) {
  EXPECT_EQ(*call("diag", {{"msg", ""}}), json(nullptr));
  call("diag", {{"msg", "ptt ok\n[boot] forged\r\nline"}});
  call("diag", {{"msg", std::string(20000, 'x')}});
  call("diag", {{"msg", std::string(16383, 'y') + "é and more"}});
  std::string text = log_text();
  EXPECT_NE(text.find("[page] \n"), std::string::npos);
  EXPECT_NE(text.find("[page] ptt ok\\n[boot] forged\\r\\nline\n"), std::string::npos);
  EXPECT_EQ(text.find("\n[boot] forged"), std::string::npos);
  EXPECT_NE(text.find("[page] " + std::string(16384, 'x') + "…\n"), std::string::npos);
  EXPECT_NE(text.find("[page] " + std::string(16383, 'y') + "é…\n"), std::string::npos);
}

TEST_F(Commands, ShellOwnedAnswers) {
  EXPECT_EQ(*call("app_version"), json("0.1.45"));
  EXPECT_EQ(*call("discord_redirect_uri"), json("http://127.0.0.1:47821/callback"));
  EXPECT_EQ(*call("normalize_server_origin", {{"origin", " q.example/ "}}), json("https://q.example"));
  auto bad = call("normalize_server_origin", {{"origin", "a b"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Server address cannot contain spaces.");
}

TEST_F(Commands, OverlayVisibilityAndModeNeverFail) {
  // With no overlay window in the fake app the answer is false, not an error.
  EXPECT_EQ(*call("overlay_visible"), json(false));
  app.windows["overlay"].visible = true;
  EXPECT_EQ(*call("overlay_visible"), json(true));
  EXPECT_EQ(*call("overlay_mode"), json(false));
  mode.interactive = true;
  EXPECT_EQ(*call("overlay_mode"), json(true));
}

TEST_F(Commands, OpenSettingsShowsFocusesAndRefreshesEveryTime) {
  auto missing = call("open_settings");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Hotkeys window was not created at startup.");

  // The bare subscript is what creates the fake window; until then the command answers that it is
  // missing.
  app.windows["settings"];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(call("open_settings").ok());
    EXPECT_TRUE(app.windows["settings"].visible);
    EXPECT_TRUE(app.windows["settings"].focused);
  }
  auto events = app.emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].label, "settings");
  EXPECT_EQ(events[1].event, "quorix://refresh");
  std::string text = log_text();
  EXPECT_NE(text.find("[settings] shown\n[settings] shown\n"), std::string::npos);

  app.windows["settings"].fail_show = "window is gone";
  auto r = call("open_settings");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "could not show Hotkeys: window is gone");
}

// The scheme is compared without regard to case. A refused address is repeated in the error so the
// user can still copy it.
TEST_F(Commands, BrowserOpensOnlyWebAddresses) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {{"https://discord.com/oauth2/authorize?x=1", true},
               {"HTTP://q.example/a.pdf", true},
               {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},
               {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app.opened_urls.clear();
    quorix::Status s = quorix::open_in_browser(app, c.url);
    EXPECT_EQ(s.ok(), c.opened);
    EXPECT_EQ(app.opened_urls.size(), c.opened ? 1u : 0u);
    if (!c.opened) {
      EXPECT_NE(s.error().find("Open this URL manually:\n" + std::string(c.url)), std::string::npos);
    }
  }
}

TEST_F(Commands, DiscordLoginRunsAsATaskAndAnswersTheOpeningFailure) {
  app.fail_open = "no browser";
  auto r = call("discord_login", {{"url", "https://discord.com/oauth2/authorize?client_id=1"}, {"state", "s1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Could not open your browser (no browser). Open this URL manually:\n"
            "https://discord.com/oauth2/authorize?client_id=1");
  // The host only begins with the Discord name, so it is refused. `fail_open` is still set here,
  // and getting the other message shows that the address is checked before the browser is tried.
  auto refused = call("discord_login", {{"url", "https://discord.com.evil.example/"}, {"state", "s1"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing to open a non-Discord URL");
  EXPECT_TRUE(app.opened_urls.empty());
}
