// The side windows' commands: arguments, answers, and which ones save.
#include <gtest/gtest.h>

#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "main/commands.h"
#include "support/fake_app.h"
#include "support/fake_input.h"
#include "support/fake_windows.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using nlohmann::json;
using namespace quorix::testing;

namespace {

using Lines = std::vector<std::string>;

// The commands run against fakes through dispatch_command, with env as the one thing that ties
// them together. env holds plain pointers to its sibling members and is declared last, so it is
// destroyed first and never outlives what it points at.
class SideWindowCommands : public ::testing::Test {
 protected:
  LogCapture logs;
  TempDir dir;
  FakeApp app;
  FakeInput input;
  FakeWindows windows;
  quorix::OverlayMode mode;
  quorix::CommandEnv env;

  // Tests also call this by hand to start a case afresh. It gives a default configuration, a
  // locked overlay mode and new window records, but it leaves a quorix.json already on disk alone,
  // so a caller that checks saved() again has to remove the file itself.
  void SetUp() override {
    env.app = &app;
    env.config = std::make_shared<quorix::LiveConfig>(dir.path(), quorix::Config{});
    env.overlay_mode = &mode;
    env.side_windows = &windows;
    env.dispatcher = quorix::make_dispatcher(app, input, quorix::Config{});
    mode.interactive = false;
    windows.windows.clear();
    windows.add_side_windows();
    // Matches mode.interactive = false, so the fixture starts out consistently locked. The case
    // that locks an already click-through overlay depends on this.
    windows.windows["overlay"].click_through = windows.windows["cam"].click_through = true;
  }
  quorix::Result<json> call(const std::string& name, const json& args = json::object(),
                            const std::string& window = "overlay") {
    std::optional<quorix::Result<json>> answer;
    // The callback writes to a local by reference, so the command has to answer before
    // dispatch_command returns. The answer's text is parsed back into JSON, which lets cases
    // compare values rather than spelling.
    quorix::dispatch_command(env, window, name, args, [&](quorix::Result<quorix::CommandAnswer> r) {
      if (r.ok())
        answer.emplace(json::parse(r.value().text()));
      else
        answer.emplace(quorix::fail(r.error()));
    });
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. The fallback on the next line then gives the caller an ordinary
    // error to report.
    EXPECT_TRUE(answer.has_value()) << name << " was never answered";
    return answer ? *answer : quorix::Result<json>(quorix::fail("no answer"));
  }
  bool saved() { return std::filesystem::exists(dir.path() / "quorix.json"); }
};

TEST_F(SideWindowCommands, AnswersAndWhichCallsSave) {
  struct Case {
    const char* label;
    const char* name;
    json args;
    // False removes the overlay's window record before the call. The two interactive commands
    // still answer null then, but only the lock writes the file.
    bool overlay_built;
    json answer;
    Lines events;
    bool saved;
  } cases[] = {
      {"unlock",
       "set_overlay_interactive",
       {{"interactive", true}},
       true,
       nullptr,
       {"emit * quorix://overlay-visible true", "emit * quorix://overlay-mode true"},
       false},
      {"lock saves even when already click-through",
       "set_overlay_interactive",
       {{"interactive", false}},
       true,
       nullptr,
       {"emit * quorix://overlay-mode false"},
       true},
      {"unlock without an overlay changes nothing",
       "set_overlay_interactive",
       {{"interactive", true}},
       false,
       nullptr,
       {},
       false},
      {"lock without an overlay still saves",
       "set_overlay_interactive",
       {{"interactive", false}},
       false,
       nullptr,
       {},
       true},
      {"show",
       "set_overlay_visible",
       {{"visible", true}},
       true,
       nullptr,
       {"emit * quorix://overlay-visible true"},
       false},
      {"hide saves",
       "set_overlay_visible",
       {{"visible", false}},
       true,
       nullptr,
       {"emit * quorix://overlay-visible false"},
       true},
      {"toggle a hidden overlay",
       "toggle_overlay",
       json::object(),
       true,
       true,
       {"emit * quorix://overlay-visible true"},
       false},
      {"toggle a hidden roster", "toggle_roster", json::object(), true, true, {}, false},
      {"show the cam window",
       "set_cam_visible",
       {{"visible", true}},
       true,
       nullptr,
       {"emit cam quorix://cam-visible {\"visible\":true}"},
       false},
      {"hide the cam window saves",
       "set_cam_visible",
       {{"visible", false}},
       true,
       nullptr,
       {"emit cam quorix://cam-visible {\"visible\":false}"},
       true},
  };
  for (const auto& c : cases) {
    SetUp();
    // Clearing drops what was recorded, not the windows themselves: the toggles below still find
    // theirs and answer true.
    windows.clear();
    if (!c.overlay_built) windows.windows.erase("overlay");
    // All cases share one folder. Without this, the file written by the lock case would still be
    // there for the next one, which expects no save.
    std::filesystem::remove(dir.path() / "quorix.json");
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    EXPECT_EQ(*r, c.answer) << c.label;
    // events() leaves out plain shows and hides, which is why toggling the roster expects an empty
    // list although the window does get shown.
    EXPECT_EQ(windows.events(), c.events) << c.label;
    EXPECT_EQ(saved(), c.saved) << c.label;
  }
}

TEST_F(SideWindowCommands, RefusalsCarryTheirTextAndChangeNothing) {
  // With no windows at all, the last two rows show that arguments are checked first:
  // set_cam_visible without its key is refused for the key, not for the missing window.
  windows.windows.clear();
  struct Case {
    const char* name;
    json args;
    const char* text;
  } cases[] = {
      {"set_overlay_visible", {{"visible", true}}, "Overlay window was not created at startup."},
      {"toggle_overlay", json::object(), "Overlay window was not created at startup."},
      {"toggle_roster", json::object(), "Roster window was not created at startup."},
      {"set_cam_visible", {{"visible", false}}, "Cam window was not created at startup."},
      {"set_cam_visible", json::object(),
       "invalid args `visible` for command `set_cam_visible`: command set_cam_visible missing required key visible"},
      {"set_overlay_interactive",
       {{"interactive", "yes"}},
       "invalid args `interactive` for command `set_overlay_interactive`: invalid type: string \"yes\", expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  EXPECT_TRUE(windows.journal().empty());
  EXPECT_FALSE(saved());

  // A lock that could not save is refused before anything switches.
  SetUp();
  windows.clear();
  // SetUp leaves the mode locked, and a lock that wrongly went through would then look the same as
  // a refused one. Starting unlocked makes the final check on the mode mean something.
  mode.interactive = true;
  env.config.reset();
  auto r = call("set_overlay_interactive", {{"interactive", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "state `config` was never registered, so command `set_overlay_interactive` cannot run");
  EXPECT_TRUE(windows.journal().empty());
  EXPECT_TRUE(mode.interactive);
}

// A side window added as one row of a table: its commands come from the row,
// and the Hotkeys window's save keeps its rectangle whatever the page sends.
// (A test cannot add a Config member, so the row keeps its rectangle in cam's.)
TEST_F(SideWindowCommands, ANewRowGetsItsCommandsAndKeepsItsRectangleThroughSaveConfig) {
  // The geometry function returns a reference into whichever Config it is given, so one row serves
  // both for reading a rectangle and for writing it. overlay_opacity is what earns this window the
  // opacity event checked at the end.
  const quorix::overlay::SideWindow rows[] = {{
      .label = "pip",
      .page = "pip.html",
      .title = "QUORIX Pip",
      .name = "Pip",
      .geometry = [](quorix::Config& c) -> quorix::WindowGeometry& { return c.cam; },
      .click_through = false,
      .holds_mode = false,
      .overlay_opacity = true,
      .set_shown = nullptr,
      .close = quorix::overlay::OnClose::Hide,
      .toggled_by = std::nullopt,
      .toggle_command = "toggle_pip",
      .show_command = "set_pip_visible",
  }};
  env.side_window_rows = rows;
  // Indexing creates the window record, hidden at first, since the row describes a window but does
  // not build one here. The first toggle therefore answers true.
  windows.windows["pip"];
  EXPECT_EQ(*call("toggle_pip"), json(true));
  EXPECT_TRUE(windows.windows["pip"].visible);
  ASSERT_TRUE(call("set_pip_visible", {{"visible", false}}));
  EXPECT_FALSE(windows.windows["pip"].visible);
  // The overlay's window still exists from SetUp, so this refusal can only come from the row
  // table, and its text differs from the one for a window that was not created.
  auto gone = call("toggle_overlay");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Command toggle_overlay not found") << "the commands are the table's rows";

  const quorix::WindowGeometry kept{40, 50, 200, 150, true};
  {
    // The inner scope ends the Writer before save_config goes to work on the same LiveConfig.
    quorix::LiveConfig::Writer writer(*env.config);
    quorix::Config c = writer.current();
    c.server_origin = "https://q.example";
    c.cam = kept;
    ASSERT_TRUE(writer.replace_then_save(c));
  }

  // The page's copy of the configuration, with a stale rectangle for the row.
  windows.clear();
  app.clear();
  json cfg = json::parse(quorix::respond_config(env.config->snapshot()));
  // Each field differs from the kept rectangle, 1, 2, 3, 4 and hidden against 40, 50, 200, 150 and
  // visible, so a single field taken from the page would fail the comparisons below.
  cfg["cam"] = {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"visible", false}};
  cfg["overlay"]["opacity"] = 60;
  auto saved_answer = call("save_config", {{"cfg", cfg}}, "settings");
  ASSERT_TRUE(saved_answer) << saved_answer.error();
  EXPECT_EQ(env.config->snapshot().cam, kept);
  // Loading from the folder checks the file as well as the live copy, since a rectangle kept only
  // in memory would be lost at the next start.
  EXPECT_EQ(quorix::load_config(dir.path()).cam, kept);
  EXPECT_EQ(env.config->snapshot().overlay.opacity, 60) << "the rest is the page's";
  std::vector<std::string> opacity_to;
  for (const auto& e : app.emitted()) opacity_to.push_back(e.label + " " + e.event);
  // The whole list is compared, so an opacity event to the overlay, which has a window but no row
  // here, would fail too.
  EXPECT_EQ(opacity_to, std::vector<std::string>{"pip quorix://overlay-opacity"});
}

}  // namespace
