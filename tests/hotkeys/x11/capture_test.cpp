// The X11 backend against a real X server (Xvfb): what the captures report,
// which strokes count as ours, key state, and a server that goes away.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "hotkeys/x11/x11_input.h"
#include "support/log_capture.h"
#include "x11/harness.h"

namespace quorix::testing {
namespace {

// ours defaults to false, so a call with two arguments expects a stroke that some other client
// made.
RawKeyEvent key(std::uint32_t vk, bool down, bool ours = false) { return RawKeyEvent{vk, down, ours}; }

bool same(const RawKeyEvent& a, const RawKeyEvent& b) { return a.vk == b.vk && a.down == b.down && a.ours == b.ours; }

// A keyboard capture running on its own thread, removed when the test ends.
class KeyboardRun {
 public:
  // also runs on the capture thread before the event is recorded, so a test that has read an event
  // knows also is done with it. If the install fails, the test is marked failed and no thread
  // starts.
  explicit KeyboardRun(X11InputPlatform& platform, std::function<void(const RawKeyEvent&)> also = {}) {
    auto installed = platform.install_keyboard_capture();
    EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error());
    if (!installed) return;
    capture_ = std::move(*installed);
    rec.start([this, also] {
      capture_->run([&](const RawKeyEvent& e) {
        if (also) also(e);
        rec.push(e);
      });
    });
  }
  // Runs before the members are destroyed. The recorder's join can finish only because remove()
  // has already told run() to return.
  ~KeyboardRun() {
    if (capture_) capture_->remove();
  }
  ::testing::AssertionResult expect(const RawKeyEvent& want) {
    RawKeyEvent got;
    // Takes the next event in order and skips nothing, so a stray event makes the following
    // expectation fail.
    if (!rec.next(got)) return ::testing::AssertionFailure() << "no event for vk " << want.vk;
    if (!same(got, want))
      return ::testing::AssertionFailure()
             << "got vk " << got.vk << " down " << got.down << " ours " << got.ours << ", wanted vk " << want.vk
             << " down " << want.down << " ours " << want.ours;
    return ::testing::AssertionSuccess();
  }

 private:
  // Declared before the recorder, so the recorder joins the capture thread
  // before the capture it runs is freed.
  std::unique_ptr<KeyboardCapture> capture_;

 public:
  Recorder<RawKeyEvent> rec;
};

class MouseRun {
 public:
  // on_tick is called from inside run(), on the capture thread and not on the test's.
  explicit MouseRun(
      X11InputPlatform& platform, std::function<void()> on_tick = [] {}) {
    auto installed = platform.install_mouse_capture();
    EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error());
    if (!installed) return;
    capture_ = std::move(*installed);
    rec.start([this, on_tick] { capture_->run([&](std::uint8_t b, bool down) { rec.push({b, down}); }, on_tick); });
  }
  ~MouseRun() {
    if (capture_) capture_->remove();
  }
  // Valid only after a successful install; there is no capture to refer to otherwise.
  MouseCapture& capture() { return *capture_; }

 private:
  std::unique_ptr<MouseCapture> capture_;  // outlives the recorder's thread, as above

 public:
  Recorder<ButtonSeen> rec;
};

TEST(X11Capture, KeysAreReportedByPhysicalKeycodeThroughTheKeyTable) {
  struct Row {
    const char* label;
    std::uint8_t keycode;
    std::uint32_t vk;
  };
  // A keycode without a table entry is reported as 0x100 plus the keycode, so 250 becomes 506 and
  // cannot collide with a virtual-key code, which stays below 0x100.
  const Row rows[] = {
      {"F13, which most layouts leave without a keysym", kKcF13, 0x7C}, {"letter A", kKcA, 0x41},
      {"left and right Control stay apart", kKcControlL, 0xA2},         {"right Control", kKcControlR, 0xA3},
      {"a keycode the table does not name", 250, 0x100 + 250},
  };
  X11InputPlatform platform;
  KeyboardRun run(platform);
  XClient other;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    other.tap(row.keycode);
    EXPECT_TRUE(run.expect(key(row.vk, true)));
    EXPECT_TRUE(run.expect(key(row.vk, false)));
  }
}

TEST(X11Capture, OurOwnStrokesAreMarkedWhileOtherClientsXTestInputCounts) {
  X11InputPlatform platform;
  KeyboardRun run(platform);
  // Connected before the strokes are sent, so that it sees all of them.
  RawKeyListener listener;
  XClient other;

  // The second field means up, the reverse of RawKeyEvent's down: {0x11, false} presses Control.
  // The generic Control code is sent as the left key, which is why the capture reports 0xA2.
  const KeyStroke tap[] = {{0x11, false}, {0x7C, false}, {0x7C, true}, {0x11, true}};
  ASSERT_EQ(platform.inject(tap), 4u);
  EXPECT_TRUE(run.expect(key(0xA2, true, true)));
  EXPECT_TRUE(run.expect(key(0x7C, true, true)));
  EXPECT_TRUE(run.expect(key(0x7C, false, true)));
  EXPECT_TRUE(run.expect(key(0xA2, false, true)));

  // The same key typed by another client right after is not ours.
  other.tap(kKcF13);
  EXPECT_TRUE(run.expect(key(0x7C, true)));
  EXPECT_TRUE(run.expect(key(0x7C, false)));

  // The rest of the desktop received the tap like any typing.
  const std::pair<std::uint32_t, bool> delivered[] = {{kKcControlL, true},  {kKcF13, true}, {kKcF13, false},
                                                      {kKcControlL, false}, {kKcF13, true}, {kKcF13, false}};
  // Four strokes from the injection and two from the other client arrive in the order they were
  // sent, with nothing to tell ours from theirs.
  for (auto [keycode, down] : delivered) {
    RawKeyListener::Seen seen{};
    ASSERT_TRUE(listener.next(seen));
    EXPECT_EQ(seen.keycode, keycode);
    EXPECT_EQ(seen.down, down);
  }
}

TEST(X11Capture, CaptureKeepsSeeingKeysWhileAnotherClientHoldsTheGrabs) {
  X11InputPlatform platform;
  KeyboardRun keys(platform);
  MouseRun buttons(platform);
  XClient game;
  // An active grab sends ordinary key events to the grabbing client alone, as a full-screen game
  // may do. The async modes keep the keyboard from freezing while it is grabbed.
  auto* kb = xcb_grab_keyboard_reply(
      game.get(),
      xcb_grab_keyboard(game.get(), 1, game.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr);
  ASSERT_TRUE(kb);
  EXPECT_EQ(kb->status, XCB_GRAB_STATUS_SUCCESS);
  // xcb hands replies over in malloc'd memory that the caller must free.
  std::free(kb);
  auto* ptr = xcb_grab_pointer_reply(
      game.get(),
      xcb_grab_pointer(game.get(), 1, game.root(), XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->status, XCB_GRAB_STATUS_SUCCESS);
  std::free(ptr);

  XClient other;
  other.tap(kKcF13);
  EXPECT_TRUE(keys.expect(key(0x7C, true)));
  EXPECT_TRUE(keys.expect(key(0x7C, false)));
  // X button 8 is the back side button, reported as 4.
  other.button(8, true);
  other.button(8, false);
  ButtonSeen seen{};
  ASSERT_TRUE(buttons.rec.next(seen));
  EXPECT_EQ(seen, (ButtonSeen{4, true}));
  ASSERT_TRUE(buttons.rec.next(seen));
  EXPECT_EQ(seen, (ButtonSeen{4, false}));
}

TEST(X11Capture, SideButtonsAreMouse4AndMouse5AndEveryOtherButtonIsIgnored) {
  X11InputPlatform platform;
  MouseRun run(platform);
  XClient other;
  struct Row {
    const char* label;
    std::uint8_t x_button;
    std::optional<std::uint8_t> reported;
  };
  // The two numberings overlap: X buttons 4 and 5 are the wheel, while a reported 4 or 5 means
  // Mouse4 or Mouse5. A capture that passed X numbers through would turn scrolling into
  // side-button presses.
  const Row rows[] = {
      {"wheel up", 4, std::nullopt},    {"wheel down", 5, std::nullopt},  {"wheel left", 6, std::nullopt},
      {"wheel right", 7, std::nullopt}, {"left button", 1, std::nullopt}, {"back side button", 8, 4},
      {"forward side button", 9, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    other.button(row.x_button, true);
    other.button(row.x_button, false);
    // A side-button click after each row: it must be the next thing reported.
    other.button(9, true);
    other.button(9, false);
    ButtonSeen seen{};
    // An ignored button goes straight on to the click that follows it, which shows that nothing
    // was reported without waiting for a timeout. The forward-button row sees the pair for 5
    // twice.
    if (row.reported) {
      ASSERT_TRUE(run.rec.next(seen));
      EXPECT_EQ(seen, (ButtonSeen{*row.reported, true}));
      ASSERT_TRUE(run.rec.next(seen));
      EXPECT_EQ(seen, (ButtonSeen{*row.reported, false}));
    }
    ASSERT_TRUE(run.rec.next(seen));
    EXPECT_EQ(seen, (ButtonSeen{5, true}));
    ASSERT_TRUE(run.rec.next(seen));
    EXPECT_EQ(seen, (ButtonSeen{5, false}));
  }
}

TEST(X11Capture, MouseCaptureTicksAndEndsAtTheTickThatRemovedIt) {
  X11InputPlatform platform;
  int ticks = 0;
  MouseCapture* self = nullptr;
  MouseRun run(platform, [&] {
    // Removing the capture from its own callback must end run() at that tick; one tick more would
    // leave the count at 3.
    if (++ticks == 2) self->remove();
  });
  self = &run.capture();
  EXPECT_TRUE(run.rec.wait_ended());
  EXPECT_EQ(ticks, 2);
}

TEST(X11KeyState, HeldKeysAndSideButtonsReadAsDown) {
  struct Row {
    const char* label;
    bool key;
    std::uint8_t code;  // keycode or X button
    std::uint32_t vk;
    std::uint32_t other_vk;  // must stay up meanwhile
  };
  // Key state uses virtual-key codes for the mouse as well, so the back button is 5 and the
  // forward button 6, one higher than the numbers the capture reports. Generic Control (0x11)
  // reads as down when either side is held, here the right one.
  const Row rows[] = {
      {"F13", true, kKcF13, 0x7C, 0x7D},
      {"an unnamed keycode", true, 250, 0x100 + 250, 0x7C},
      {"right Control counts as Control", true, kKcControlR, 0x11, 0x10},
      {"back side button", false, 8, 5, 6},
      {"forward side button", false, 9, 6, 5},
  };
  X11InputPlatform platform;
  XClient other;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Presses or releases the row's input, as a key or as a mouse button.
    auto press = [&](bool down) { row.key ? other.key(row.code, down) : other.button(row.code, down); };
    press(true);
    EXPECT_TRUE(platform.key_down(row.vk));
    EXPECT_FALSE(platform.key_down(row.other_vk));
    press(false);
    EXPECT_FALSE(platform.key_down(row.vk));
  }
}

TEST(X11Capture, ALostServerEndsBothCapturesAndLetsGoOfWhatWasDown) {
  LogCapture logs;
  // A server of its own, since this test kills it and the others still need theirs.
  OwnXvfb server;
  ASSERT_FALSE(server.display().empty());
  X11InputPlatform platform(server.display());
  KeyboardRun keys(platform);
  MouseRun buttons(platform);
  {
    XClient other(server.display());
    // The key and the button go down and are never let go by this client, so both are still held
    // when the server dies.
    other.key(kKcF13, true);
    other.button(8, true);
    EXPECT_TRUE(keys.expect(key(0x7C, true)));
    ButtonSeen seen{};
    ASSERT_TRUE(buttons.rec.next(seen));
    EXPECT_EQ(seen, (ButtonSeen{4, true}));
    EXPECT_TRUE(platform.key_down(0x7C));
  }
  server.kill();

  // No client sent this release. The capture makes it up when the connection drops, as a bind held
  // at that moment would otherwise stay held.
  EXPECT_TRUE(keys.expect(key(0x7C, false)));
  ButtonSeen seen{};
  ASSERT_TRUE(buttons.rec.next(seen));
  EXPECT_EQ(seen, (ButtonSeen{4, false}));
  EXPECT_TRUE(keys.rec.wait_ended());
  EXPECT_TRUE(buttons.rec.wait_ended());
  // With no server to ask, a key reads as up, even one that was down when the connection was lost.
  EXPECT_FALSE(platform.key_down(0x7C));
  EXPECT_FALSE(platform.key_down(5));
  const std::size_t sent = platform.inject(std::vector<KeyStroke>{{0x7C, false}, {0x7C, true}});
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(logs.matching("[hook] X connection of the keyboard capture lost").size(), 1u);
  EXPECT_EQ(logs.matching("[hook] X connection of the mouse capture lost").size(), 1u);
  // Two reads failed above but only one line is logged, so steady polling does not flood the log.
  EXPECT_EQ(logs.matching("[hook] cannot read the key state").size(), 1u);
}

TEST(X11Platform, WithoutADisplayCapturesFailWithTheReasonAndNothingElseBreaks) {
  X11InputPlatform platform(":9999");  // no server listens there
  // The failed install carries the reason for the user. The calls after it report failure through
  // their plain results: no capture, key up, nothing sent.
  auto keyboard = platform.install_keyboard_capture();
  ASSERT_FALSE(keyboard.ok());
  EXPECT_NE(keyboard.error().find("global push-to-talk needs an X11 session"), std::string::npos);
  EXPECT_FALSE(platform.install_mouse_capture().ok());
  EXPECT_FALSE(platform.key_down(0x7C));
  EXPECT_EQ(platform.inject(std::vector<KeyStroke>{{0x7C, false}}), 0u);
}

TEST(X11Platform, StartingWithoutAnX11SessionSaysSoOnceAndCarriesOn) {
  struct Row {
    const char* label;
    const char* wayland_display;
    const char* reason;
  };
  const Row rows[] = {
      {"no display at all", nullptr, "DISPLAY is not set;"},
      {"Wayland without XWayland", "wayland-0", "DISPLAY is not set (a Wayland session without XWayland);"},
  };
  // The environment belongs to the whole process, so DISPLAY is kept here and put back for the
  // tests that follow.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LogCapture logs;
    ::unsetenv("DISPLAY");
    if (row.wayland_display) ::setenv("WAYLAND_DISPLAY", row.wayland_display, 1);
    auto platform = make_x11_input_platform();
    // Has to run while DISPLAY is still unset. The variables are restored before the first ASSERT,
    // so a failed check cannot leave the process without a display.
    auto keyboard = platform->install_keyboard_capture();
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", display.c_str(), 1);
    const auto lines = logs.matching("global push-to-talk needs an X11 session");
    // Creating the platform and installing the capture both meet the missing display, yet the log
    // has one line; the install gives its reason in the returned error.
    ASSERT_EQ(lines.size(), 1u);
    // rfind() from position 0 tests for a prefix. The log line has "[boot] " in front of the
    // reason, the returned error starts with the reason itself.
    EXPECT_EQ(lines[0].rfind(std::string("[boot] ") + row.reason, 0), 0u) << lines[0];
    ASSERT_FALSE(keyboard.ok());
    EXPECT_EQ(keyboard.error().rfind(row.reason, 0), 0u) << keyboard.error();
  }
}

}  // namespace
}  // namespace quorix::testing
