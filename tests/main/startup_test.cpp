#include <gtest/gtest.h>

#include "hotkeys/hotkeys.h"
#include "main/startup.h"
#include "support/fake_app.h"
#include "support/fake_input.h"

namespace {

using quorix::testing::FakeApp;
using quorix::testing::FakeInput;

TEST(TrayMenu, ShowBringsTheCommsWindowBackAndQuitEndsWithZero) {
  struct Case {
    const char* label;
    const char* id;
    bool has_main;
    const char* show_fails;  // the window refuses to show
    bool visible_after, focused_after;
    int exit_code;
  } cases[] = {
      {"show a hidden window", "show", true, "", true, true, -1},
      {"a refused show still focuses", "show", true, "cannot show", false, true, -1},
      {"show without a main window", "show", false, "", false, false, -1},
      {"quit", "quit", true, "", false, false, 0},
      {"ids match exactly", "Quit", true, "", false, false, -1},
      {"an unknown id", "", true, "", false, false, -1},
  };
  for (const auto& c : cases) {
    FakeApp app;
    if (c.has_main) app.windows["main"].fail_show = c.show_fails;
    quorix::CommandEnv env;
    env.app = &app;
    quorix::on_tray_menu(env, c.id);
    if (c.has_main) {
      EXPECT_EQ(app.windows["main"].visible, c.visible_after) << c.label;
      EXPECT_EQ(app.windows["main"].focused, c.focused_after) << c.label;
    } else {
      EXPECT_TRUE(app.windows.empty()) << c.label;
    }
    EXPECT_EQ(app.exit_code, c.exit_code) << c.label;
  }
}

TEST(HotkeysWindow, ANewDocumentEndsTheKeyTestAndTheCaptureTheOldOneStarted) {
  FakeApp app;
  FakeInput input;
  quorix::CommandEnv env;
  env.app = &app;
  quorix::end_key_tests(env);  // nothing registered yet: nothing to end

  env.dispatcher = quorix::make_dispatcher(app, input, {});
  env.dispatcher->self_test = true;  // as a page that never got to stop it left it
  env.dispatcher->capture = true;
  quorix::end_key_tests(env);
  EXPECT_FALSE(env.dispatcher->self_test.load());
  EXPECT_FALSE(env.dispatcher->capture.load());
}

}  // namespace
