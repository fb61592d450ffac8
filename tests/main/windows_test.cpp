#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "main/commands.h"
#include "main/windows.h"
#include "overlay/overlay.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

using quorix::NavigationTarget;

namespace {

TEST(MainPage, SetupPageUntilAnOriginIsStored) {
  struct Case {
    const char* origin;
    const char* page;
  } cases[] = {
      {"", "setup.html"},
      {"   ", "setup.html"},
      {" \t\r\n ", "setup.html"},
      {"https://quorix.example", "index.html"},
      {"  https://quorix.example  ", "index.html"},
      {"x", "index.html"},
      // Unicode blanks (UTF-8), which the address normaliser trims as well: no
      // address, so the first-run page rather than one with no server.
      {"\u3000", "setup.html"},
      {"\u00a0", "setup.html"},
      {" \u2028\t\u3000\u0085\u00a0 ", "setup.html"},
      {"\u00a0https://quorix.example\u3000", "index.html"},
      // A lone byte that is no UTF-8 (Latin-1's no-break space) is text the
      // normaliser keeps, so it is an address, if a bad one.
      {"\xa0", "index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorix::main_page_for(c.origin), c.page) << '"' << c.origin << '"';
    // One notion of blank: what opens the first-run page is what the
    // normaliser reads as no address at all.
    const auto normalized = quorix::normalize_server_origin(c.origin);
    const bool no_address = !normalized && normalized.error() == "Enter your QUORIX server address.";
    EXPECT_EQ(no_address, std::string_view(c.page) == "setup.html") << '"' << c.origin << '"';
  }
}

TEST(InitScript, FillsTheTemplateInOrder) {
  std::map<std::string, std::string> prefs = {{"quorix_zoom", "110"}, {"quorix_a", "say \"hi\""}};
  EXPECT_EQ(quorix::main_init_script("  https://q.example/ ", prefs, "bridge();"),
            "if (window.top === window.self) {\n"
            "window.__QUORIX_ORIGIN__ = \"  https://q.example/ \";\n"
            "window.__QUORIX_PREFS__ = {\"quorix_a\":\"say \\\"hi\\\"\",\"quorix_zoom\":\"110\"};\n"
            "bridge();\n"
            "}\n");
}

TEST(InitScript, UnwritableValuesBecomeEmptyJson) {
  const std::string bad = "\xff\xfe";  // not UTF-8: the JSON writer refuses it
  struct Case {
    const char* label;
    std::string origin;
    std::map<std::string, std::string> prefs;
    const char* origin_line;
    const char* prefs_line;
  } cases[] = {
      {"nothing configured", "", {}, "window.__QUORIX_ORIGIN__ = \"\";\n", "window.__QUORIX_PREFS__ = {};\n"},
      {"a broken origin", bad, {{"quorix_a", "1"}}, "window.__QUORIX_ORIGIN__ = \"\";\n",
       "window.__QUORIX_PREFS__ = {\"quorix_a\":\"1\"};\n"},
      {"a broken preference", "https://q", {{"quorix_a", bad}}, "window.__QUORIX_ORIGIN__ = \"https://q\";\n",
       "window.__QUORIX_PREFS__ = {};\n"},
  };
  for (const auto& c : cases) {
    std::string script = quorix::main_init_script(c.origin, c.prefs, "B");
    EXPECT_NE(script.find(c.origin_line), std::string::npos) << c.label << "\n" << script;
    EXPECT_NE(script.find(c.prefs_line), std::string::npos) << c.label << "\n" << script;
  }
}

TEST(ServerHost, ParsedTheWayABrowserParsesTheAddress) {
  struct Case {
    const char* origin;
    std::optional<std::string> host;
  } cases[] = {
      {"https://Quorix.Example", "quorix.example"},
      {"  https://quorix.example:8443/  ", "quorix.example"},
      {"http://user:pw@quorix.example/x", "quorix.example"},
      {"https://quorix.example?x#y", "quorix.example"},
      {"HTTPS://QUORIX.EXAMPLE", "quorix.example"},
      {"https:quorix.example", "quorix.example"},
      {"https:\\\\quorix.example\\path", "quorix.example"},
      {"http://10.0.0.5:9000", "10.0.0.5"},
      {"http://[::1]:9000/", "[::1]"},
      {"https://Bücher.Example/", "xn--bcher-kva.example"},
      {"http://0x7f.1:8080", "127.0.0.1"},
      {"https://q%2Eexample", "q.example"},
      {"https://exa mple.test", std::nullopt},
      {"https://quorix.example:99999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"quorix.example", std::nullopt},
      {"mailto:ops@quorix.example", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443/", std::nullopt},
      {"1https://quorix.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quorix::capture_server_host(c.origin), c.host) << '"' << c.origin << '"';
}

// The guard logs its refusals, so point the log at a scratch folder.
class Guard : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("APPDATA", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("APPDATA"); }
  std::string log_text() { return quorix::testing::read_all(dir_.path() / "net.quorix.client" / "quorix.log"); }
  quorix::testing::TempDir dir_;
};

TEST_F(Guard, KeepsTheTopFrameOnTheProgramsOwnOriginWhatTheFramesMayLoad) {
  const std::optional<std::string> server = "quorix.example";
  struct Case {
    const char* scheme;
    const char* host;
    bool allowed;
  } cases[] = {
      {"quorixapp", "localhost", true},
      {"QuorixApp", "LocalHost", true},
      {"quorixapp", "other", false},
      {"https", "localhost", false},
      {"http", "127.0.0.1", false},
      {"https", "quorix.example", false},
      {"https", "www.youtube-nocookie.com", false},
      {"file", "", false},
      {"about", "", false},
      {"data", "", false},
      {"https", "elsewhere.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorix::guard_navigation(NavigationTarget{c.scheme, c.host, true}, server), c.allowed)
        << c.scheme << "://" << c.host;
  }
}

TEST_F(Guard, KeepsFramesOnTheProgramsPagesTheServerAndVideoHosts) {
  const std::optional<std::string> server = "quorix.example";
  struct Case {
    const char* scheme;
    const char* host;
    std::optional<std::string> server_host;
    bool allowed;
  } cases[] = {
      {"quorixapp", "localhost", server, true},
      {"file", "", server, true},
      {"file", "fileserver", server, true},
      {"about", "", server, true},
      {"data", "", server, true},
      {"blob", "", server, true},
      {"https", "localhost", server, true},
      {"ws", "127.0.0.1", server, true},
      {"https", "LOCALHOST", server, true},
      {"https", "quorix.example", server, true},
      {"wss", "quorix.example", server, true},
      {"https", "QUORIX.example", server, true},
      {"https", "quorix.example", std::nullopt, false},
      {"https", "www.youtube-nocookie.com", std::nullopt, true},
      {"https", "www.tiktok.com", std::nullopt, true},
      {"https", "embed.reddit.com", std::nullopt, true},
      {"https", "youtu.be", std::nullopt, true},
      {"https", "sub.quorix.example", server, false},
      {"https", "evil-youtube.com", server, false},
      {"https", "m.youtube.com.evil.example", server, false},
      {"https", "www.www.youtube.com", server, false},
      {"https", "127.0.0.2", server, false},
      {"https", "discord.com", server, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorix::guard_navigation(NavigationTarget{c.scheme, c.host, false}, c.server_host), c.allowed)
        << c.scheme << "://" << c.host;
  }
}

// The server host is read from the stored address; the engine reports a
// frame's IPv6 host bare and in Qt's own spelling.
TEST_F(Guard, FramesMayLoadAServerAtAnIPv6Literal) {
  struct Case {
    const char* origin;
    const char* engine_host;
    bool allowed;
  } cases[] = {
      {"http://[::1]:9000/", "::1", true},
      {"http://[0:0:0:0:0:0:0:1]", "::1", true},
      {"https://[2001:DB8::A]/", "2001:db8::a", true},
      {"http://[::ffff:1.2.3.4]/", "::ffff:1.2.3.4", true},
      {"http://[::ffff:102:304]/", "::ffff:1.2.3.4", true},
      {"http://[::1]:9000/", "::2", false},
      {"http://[::1]:9000/", "fe80::1%25eth0", false},
      {"http://quorix.example/", "::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorix::guard_navigation(NavigationTarget{"http", c.engine_host, false},
                                       quorix::capture_server_host(c.origin)),
              c.allowed)
        << c.origin << " framing " << c.engine_host;
  }
}

TEST_F(Guard, ARefusalIsOneLogLineNamingTheLowerCaseHost) {
  EXPECT_FALSE(quorix::guard_navigation(NavigationTarget{"https", "Ads.Example", false}, std::nullopt));
  EXPECT_TRUE(quorix::guard_navigation(NavigationTarget{"https", "localhost", false}, std::nullopt));
  EXPECT_FALSE(quorix::guard_navigation(NavigationTarget{"HTTP", "LocalHost", true}, std::nullopt));
  EXPECT_FALSE(quorix::guard_navigation(NavigationTarget{"about", "", true}, std::nullopt));
  EXPECT_EQ(log_text(),
            "[nav] refused navigation to ads.example — the comms window stays put\n"
            "[nav] refused navigation to localhost — the comms window stays put\n"
            "[nav] refused navigation to about: — the comms window stays put\n");
}

// The grants follow the windows start-up builds: each of them may use what its
// page calls and reach every command, and a window the program never builds
// (a page could open one under any name) is refused everything.
TEST(WindowGrants, EveryWindowTheProgramBuildsMayUseItsPageAndNoOtherWindowAnything) {
  const quorix::AppContext ctx = quorix::program_context();
  std::vector<std::string> built = {quorix::main_window_spec(ctx, quorix::Config{}, {}).label,
                                    quorix::settings_window_spec({}).label};
  for (const quorix::overlay::SideWindow& w : quorix::overlay::side_windows()) built.emplace_back(w.label);

  // What the pages call through the page interface: the program's commands,
  // events, dragging and resizing an undecorated window, hiding it and asking
  // whether it shows.
  const char* used[] = {"invoke",       "event.listen", "event.unlisten",   "event.emit",
                        "event.emitTo", "window.hide",  "window.isVisible", "window.startDragging",
                        "window.startResizeDragging"};
  quorix::testing::FakeApp app;
  quorix::CommandEnv env;
  env.app = &app;
  for (const std::string& label : built) {
    for (const char* op : used) EXPECT_TRUE(ctx.allows(label, op)) << label << " " << op;
    std::optional<quorix::Result<quorix::CommandAnswer>> answer;
    quorix::dispatch_command(env, label, "app_version", nlohmann::json::object(),
                             [&](quorix::Result<quorix::CommandAnswer> r) { answer.emplace(std::move(r)); });
    ASSERT_TRUE(answer && answer->ok()) << label << " could not reach a command";
  }

  for (const char* stranger : {"popup", "Overlay", "main ", ""}) {
    for (const quorix::Capability& cap : ctx.capabilities) {
      for (const std::string& op : cap.operations) EXPECT_FALSE(ctx.allows(stranger, op)) << stranger << " " << op;
    }
  }

  // Each side page is served and may ask the comms page for the whole state
  // (a new row in the side-window table gets both); a page the window does not
  // show may not.
  for (const quorix::overlay::SideWindow& w : quorix::overlay::side_windows()) {
    EXPECT_NE(ctx.assets.find("/" + std::string(w.page)), nullptr) << w.label << ": its page is not served";
    EXPECT_TRUE(ctx.may_send(w.label, w.page, "quorix://state-resync")) << w.label;
    EXPECT_FALSE(ctx.may_send(w.label, "index.html", "quorix://state-resync")) << w.label;
  }
}

}  // namespace
