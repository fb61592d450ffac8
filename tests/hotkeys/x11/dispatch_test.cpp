// The hotkey core driven by the X11 backend on a real X server: presses typed
// by another client reach the comms page, the program's own mute-key strokes
// do not, and a lost key-up is caught by the reconcile.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hotkeys/internal.h"
#include "hotkeys/x11/x11_input.h"
#include "joystick/hidraw/hidraw.h"
#include "support/log_capture.h"
#include "x11/harness.h"

namespace quorix::testing {
namespace {

std::string page(const std::string& call) { return "window.QUORIX_APP && window.QUORIX_APP." + call + ";"; }

Binding net_bind(std::string id, std::string accelerator, std::string net) {
  Binding b;
  b.id = std::move(id);
  b.accelerator = std::move(accelerator);
  b.target.kind = Target::Kind::Net;
  b.target.id = std::move(net);
  return b;
}

// The program's input side on a server of its own. The input threads run
// for the life of the process, so what they point at is never freed; the
// server is killed at the end, which ends the captures.
struct Program {
  OwnXvfb server;
  WaitingApp* app = new WaitingApp();
  X11InputPlatform* platform;
  std::shared_ptr<Dispatcher> d;

  explicit Program(Config config) {
    EXPECT_FALSE(server.display().empty());
    platform = new X11InputPlatform(server.display());
    d = make_dispatcher(*app, *platform, std::move(config));
    // The threads' share outlives the test. Held by a static, it stays
    // reachable, so a leak check does not count it.
    static std::vector<std::shared_ptr<Dispatcher>> for_the_process;
    for_the_process.push_back(d);
    webview_ping(*d, true);
  }
  bool start(LogCapture& logs) {
    Status started = start_input_threads(d, start_controller_input);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return started.ok() && wait_log(logs, "[boot] keyboard hook installed");
  }
  static bool wait_log(LogCapture& logs, const std::string& line) {
    for (const auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
      if (logs.has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return logs.has(line);
  }
  bool seen_down(const std::string& id) {
    std::lock_guard<std::mutex> g(d->lock);
    return d->state.seen_down.contains(id);
  }
};

TEST(X11Dispatch, StartUpBringsTheCapturesUpAndOurOwnMuteKeyTapsNeverReachTheCore) {
  LogCapture logs;
  Config config;
  config.bindings = {net_bind("b4", "Mouse4", "n4")};
  config.discord_mute_key = "F14";
  Program program(config);
  RawKeyListener listener(program.server.display());
  ASSERT_TRUE(program.start(logs));
  ASSERT_TRUE(
      Program::wait_log(logs, "[hotkey] mouse hook installed -- a Mouse4/Mouse5 bind or the key self-test needs it"));
  EXPECT_TRUE(logs.matching("[boot] no Mouse4/Mouse5 bind").empty());

  XClient other(program.server.display());
  other.button(8, true);
  ASSERT_TRUE(program.app->wait_for_script(page("holdNets([\"n4\"])")));
  other.button(8, false);
  ASSERT_TRUE(program.app->wait_for_script(page("releaseNets([\"n4\"])")));

  // Both edges tapped F14, and the desktop saw each tap ...
  for (int tap = 0; tap < 2; ++tap) {
    for (bool down : {true, false}) {
      RawKeyListener::Seen seen{};
      ASSERT_TRUE(listener.next(seen));
      EXPECT_EQ(seen.keycode, 192u);
      EXPECT_EQ(seen.down, down);
    }
  }
  // ... but the keyboard capture kept them from the core: the first key event
  // it handles is the next one another client types.
  EXPECT_TRUE(logs.matching("[hook] keyboard input observed").empty());
  other.tap(kKcA);
  EXPECT_TRUE(Program::wait_log(logs, "[hook] keyboard input observed -- hook is live"));
}

TEST(X11Dispatch, AKeyTypedAnywhereHoldsAndReleasesTheBoundNetsWithItsModifiers) {
  LogCapture logs;
  Config config;
  config.bindings = {net_bind("plain", "F13", "n1"), net_bind("ctrl", "Control+F13", "n2"),
                     net_bind("super", "Super+F13", "n3")};
  Program program(config);
  ASSERT_TRUE(program.start(logs));
  XClient other(program.server.display());

  struct Row {
    const char* label;
    std::vector<std::uint8_t> held;
    const char* net;
  };
  const Row rows[] = {
      {"no modifier", {}, "n1"},
      {"left Control", {kKcControlL}, "n2"},
      {"right Control", {kKcControlR}, "n2"},
      {"Shift is not part of any bind, so the plain bind fires", {kKcShiftL}, "n1"},
      {"right Super", {kKcSuperR}, "n3"},
      {"modifiers let go again", {}, "n1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    program.app->clear_scripts();
    for (std::uint8_t m : row.held) other.key(m, true);
    other.key(kKcF13, true);
    other.key(kKcF13, false);
    for (std::uint8_t m : row.held) other.key(m, false);
    const std::string args = std::string("[\"") + row.net + "\"]";
    ASSERT_TRUE(program.app->wait_for_script(page("releaseNets(" + args + ")")));
    EXPECT_EQ(program.app->scripts(),
              (std::vector<std::string>{page("holdNets(" + args + ")"), page("releaseNets(" + args + ")")}));
  }
}

TEST(X11Dispatch, AKeyUpTheCaptureNeverDeliversIsReleasedByTheReconcile) {
  LogCapture logs;
  Config config;
  config.bindings = {net_bind("b1", "F13", "n1")};
  Program program(config);
  ASSERT_TRUE(program.start(logs));
  XClient other(program.server.display());

  program.platform->drop_next_key_up(0x7C);
  other.key(kKcF13, true);
  ASSERT_TRUE(program.app->wait_for_script(page("holdNets([\"n1\"])")));
  for (const auto end = std::chrono::steady_clock::now() + kPatience;
       !program.seen_down("b1") && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(program.seen_down("b1"));
  other.key(kKcF13, false);

  ASSERT_TRUE(program.app->wait_for_script(page("releaseNets([\"n1\"])")));
  EXPECT_TRUE(Program::wait_log(
      logs, "[hotkey] release of bind b1 never arrived (its key is up) -- released it (fail toward silence)"));
  EXPECT_EQ(program.app->scripts(),
            (std::vector<std::string>{page("holdNets([\"n1\"])"), page("releaseNets([\"n1\"])")}));
}

}  // namespace
}  // namespace quorix::testing
