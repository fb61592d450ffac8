/*
 * Feeds controller reports and device lists to the hotkey dispatcher and checks what comes out:
 * page scripts, held binds, log lines and events for the settings window. Most tests call the
 * handlers directly on their own thread; the last two send messages through the controller
 * channel, which delivers them to the same dispatcher. A press keys a bind only after a device
 * list has resolved its device, so the order of calls matters throughout. Held binds and pressed
 * controls are read under lock, the binding tables under tables_lock.
 */
#include "hotkeys/fixture.h"

namespace quorix {
namespace {

using namespace quorix::testing;
using hk::handle_controller_control;
using hk::handle_controller_devices;

const std::string PAD = "hid:VID_1:PID_2:A";
const BindDevice kPad{PAD, "Pad"};

// j and the action depend on the pad, while k is a keyboard bind that shows what controller events
// must leave alone.
Config pad_config() {
  return Config{.bindings = {bind("j", "JoyButton1", net("nj"), kPad), bind("k", "F1", net("nk"))},
                .actions = {action("next", "JoyButton2", Action::NetNext, kPad)}};
}

// With gone set, the report stands for a device that was unplugged, which changes the reason
// logged for the release.
void control(Rig& rig, const std::string& device, const std::string& name, bool pressed, bool gone = false) {
  handle_controller_control(*rig.d, device, name, pressed, gone);
}

TEST(ControllerDispatch, PressesFireOnlyOnceTheDeviceIsListed) {
  Rig rig(pad_config());
  control(rig, PAD, "JoyButton1", true);
  EXPECT_FALSE(rig.held("j")) << "unresolved before the first device list";
  // A control can be remembered as down even when it keyed nothing, so it is let go before being
  // pressed again.
  control(rig, PAD, "JoyButton1", false);
  handle_controller_devices(*rig.d, {{PAD, "Pad"}});
  rig.d->typing = true;  // never stops a controller press
  // The lower-case name still matches JoyButton1, and the log prints the spelling saved in the
  // bind.
  control(rig, PAD, "joybutton1", true);
  control(rig, PAD, "JoyButton2", true);
  EXPECT_TRUE(rig.held("j"));
  EXPECT_EQ(rig.app.scripts(), (std::vector<std::string>{page("holdNets", R"(["nj"])"), page("cycleNet", "1")}));
  EXPECT_EQ(rig.logs.matching("matched a controller"),
            (std::vector<std::string>{"[hotkey] bind j (JoyButton1) matched a controller control down=true typing=true",
                                      "[hotkey] action NetNext (JoyButton2) matched a controller control"}));
  // The count stays at 2, one holdNets and one cycleNet from the two presses.
  control(rig, PAD, "JoyButton2", false);
  EXPECT_EQ(rig.app.scripts().size(), 2u) << "actions never run on a release";
  EXPECT_EQ(joystick_devices(*rig.d).dump(), R"([{"id":"hid:VID_1:PID_2:A","name":"Pad"}])");
}

TEST(ControllerDispatch, RepeatedReportsAreDroppedPerDeviceAndControl) {
  Rig rig(pad_config());
  handle_controller_devices(*rig.d, {{PAD, "Pad"}});
  control(rig, PAD, "JoyButton1", true);
  // This empties the held bind but leaves the button marked as down, so the next report of the
  // same press must not key the bind again.
  release_bind(*rig.d, "j");  // e.g. the page logged out
  control(rig, PAD, "JoyButton1", true);
  EXPECT_FALSE(rig.held("j")) << "a repeated report is no new press";
  EXPECT_EQ(rig.logs.matching("matched a controller").size(), 1u);
  control(rig, "hid:OTHER", "JoyButton1", true);  // the same control on another device is its own key
  // Taken only after the last rig.held() call, because that helper locks the same mutex, which
  // cannot be locked twice by one thread.
  std::lock_guard<std::mutex> g(rig.d->lock);
  EXPECT_TRUE(rig.d->state.controls_down.contains("hid:OTHER|JoyButton1"));
}

// Covers both ways a controller can vanish: a release report marked as gone, and a device list
// that no longer names it. Each must let go of j, with its own log line.
TEST(ControllerDispatch, AControllerThatGoesAwayReleasesWhatItHeld) {
  Rig rig(pad_config());
  handle_controller_devices(*rig.d, {{PAD, "Pad"}});
  control(rig, PAD, "JoyButton1", true);
  rig.press("k");
  // Unplugged with the button down: its release comes first, then the list.
  control(rig, PAD, "JoyButton1", false, true);
  EXPECT_EQ(rig.logs.matching("released"), std::vector<std::string>{"[hotkey] bind j released (device went away)"});
  // Accepted as a new press because the release above also cleared the button's down mark.
  control(rig, PAD, "JoyButton1", true);
  handle_controller_devices(*rig.d, {});
  EXPECT_FALSE(rig.held("j"));
  EXPECT_TRUE(rig.held("k")) << "a keyboard bind is not the controller's";
  EXPECT_TRUE(rig.logs.has("[hotkey] controller for bind j changed while it was held -- released it (fail toward "
                           "silence)"));
  EXPECT_TRUE(joystick_devices(*rig.d).empty());
}

TEST(ControllerDispatch, AListThatMovesAnUnheldEntryReleasesQuietly) {
  Rig rig(pad_config());
  handle_controller_devices(*rig.d, {{PAD, "Pad"}});
  // The new list has neither the saved id nor the saved name, so j loses its resolved device.
  // Nothing was held, so there is no release to log.
  handle_controller_devices(*rig.d, {{"hid:VID_9:PID_9:Z", "Stick"}});
  EXPECT_TRUE(rig.logs.matching("changed while it was held").empty());
  std::lock_guard<std::mutex> g(rig.d->tables_lock);
  EXPECT_FALSE(rig.d->tables.controller_binds[0].resolved_device);
}

// A release is matched against the saved device even when no list has come, so a bind that is
// already held can still let go. A press gets no such leniency, since it would start a hold.
TEST(ControllerDispatch, ReleasesAcceptTheSavedDevicePressesDoNot) {
  Rig rig(pad_config());
  control(rig, PAD, "JoyButton1", true);  // unresolved: no press
  // Put into the held set directly, because a controller press cannot get there while the device
  // is unresolved.
  rig.press("j", HeldKind::Controller);     // held some other way
  // The id differs from the saved one only in letter case, and still has to match.
  control(rig, "HID:vid_1:pid_2:a", "JoyButton1", false);
  EXPECT_FALSE(rig.held("j"));
}

TEST(ControllerDispatch, CaptureReportsPressesAndStillReleases) {
  Rig rig(pad_config());
  handle_controller_devices(*rig.d, {{PAD, " Pad "}});
  control(rig, PAD, "JoyButton1", true);
  set_capture_mode(*rig.d, true);
  EXPECT_FALSE(rig.held("j")) << "capture lets go of held controller binds";
  rig.d->self_test = true;  // capture takes precedence
  // A release produces no capture event, which is why only the two later presses appear in the
  // list.
  control(rig, PAD, "JoyButton1", false);
  // The label uses the trimmed device name, while the device object keeps " Pad " as listed. The
  // unlisted device that follows has an empty name, so its label is just the control.
  control(rig, PAD, "JoyHat1Left", true);
  control(rig, "dev:UNLISTED", "JoyButton3", true);
  std::vector<std::string> captured;
  for (auto& p : rig.emitted("quorix://joy-capture")) captured.push_back(p.dump());
  EXPECT_EQ(captured, (std::vector<std::string>{
                          R"({"accelerator":"JoyHat1Left","device":{"id":"hid:VID_1:PID_2:A","name":" Pad "},"label":"Pad — hat left"})",
                          R"({"accelerator":"JoyButton3","device":{"id":"dev:UNLISTED","name":""},"label":"button 3"})"}));
  EXPECT_TRUE(rig.emitted("quorix://ptt-test-hit").empty());
}

// The binding and action a share button 1, since "joybutton001" matches JoyButton1 despite its
// case and zeros. The first hit has no action field, so the binding was reported ahead of the
// action.
TEST(ControllerDispatch, SelfTestReportsTheFirstMatchingEntry) {
  Rig rig(Config{.bindings = {bind("j", "joybutton001", net("n"), kPad)},
                 .actions = {action("a", "JoyButton1", Action::RosterVisible, kPad),
                             action("b", "JoyButton2", Action::OverlayVisible, kPad)}});
  rig.d->self_test = true;
  control(rig, PAD, "JoyButton1", true);   // saved device: the lenient test
  control(rig, PAD, "JoyButton1", false);
  control(rig, PAD, "JoyButton2", true);
  control(rig, PAD, "JoyButton9", true);
  // The release of an unmatched control reports nothing, so five reports give four hits.
  control(rig, PAD, "JoyButton9", false);
  std::vector<std::string> hits;
  for (auto& p : rig.emitted("quorix://ptt-test-hit")) hits.push_back(p.dump());
  EXPECT_EQ(hits, (std::vector<std::string>{
                      R"({"accelerator":"JoyButton1","down":true,"label":"Pad — button 1","matched":true})",
                      R"({"accelerator":"JoyButton1","down":false,"label":"Pad — button 1","matched":true})",
                      R"({"accelerator":"JoyButton2","action":"overlay_visible","down":true,"label":"Pad — button 2","matched":true})",
                      R"({"down":true,"matched":false})"}));
  EXPECT_TRUE(rig.app.scripts().empty());
}

TEST(SelfTestSwitch, StartingReleasesEverythingOnceAndLogs) {
  Rig* rig = new Rig(Config{.discord_mute_key = "F13", .bindings = {bind("k", "F1")}});  // the hook thread keeps it
  rig->press("k");
  set_self_test(*rig->d, true);
  // Starting again while already started must change nothing: one releaseAll and one log line are
  // expected from the two calls.
  set_self_test(*rig->d, true);
  EXPECT_EQ(rig->app.scripts(), (std::vector<std::string>{page("holdNets", R"(["n"])"), kReleaseAll}));
  EXPECT_EQ(rig->input.injected().size(), 2u);
  set_self_test(*rig->d, false);
  EXPECT_EQ(rig->app.scripts().back(), kReleaseAll) << "stopping tells the page too";
  EXPECT_EQ(rig->logs.matching("PTT self-test"),
            (std::vector<std::string>{"[hotkey] PTT self-test started", "[hotkey] PTT self-test stopped"}));
  // The mouse hook comes up on another thread. Waiting for it to be live first means that the
  // later wait for zero sees it end, not a hook that had yet to start.
  ASSERT_TRUE(rig->input.wait_mouse_live(1));
  ASSERT_TRUE(rig->input.tick());
  EXPECT_TRUE(rig->input.wait_mouse_live(0));
  // The hook thread shares the dispatcher, which was built on the rig's app and input, so the rig
  // may go only after that thread has let go.
  delete_rig_once_unheld(rig);
}

// Both turning capture on and turning it off release controller binds. The kind passed to press
// decides this, so k stays held throughout.
TEST(CaptureSwitch, OnlyControllerBindsAreLetGo) {
  Rig rig(pad_config());
  rig.press("j", HeldKind::Controller);
  rig.press("k");
  set_capture_mode(*rig.d, true);
  EXPECT_EQ(rig.held_ids(), std::vector<std::string>{"k"});
  rig.press("j", HeldKind::Controller);
  set_capture_mode(*rig.d, false);
  EXPECT_EQ(rig.held_ids(), std::vector<std::string>{"k"});
}

TEST(Actions, WindowActionsLogTheirFailureText) {
  Rig rig;
  run_action(*rig.d, Action::OverlayInteractive);  // no overlay: nothing, silently
  run_action(*rig.d, Action::OverlayVisible);
  run_action(*rig.d, Action::RosterVisible);
  run_action(*rig.d, Action::NetPrev);
  EXPECT_EQ(rig.logs.lines(),
            (std::vector<std::string>{"[hotkey] the side windows are not there (QUORIX is closing)",
                                      "[hotkey] the side windows are not there (QUORIX is closing)"}));
  EXPECT_EQ(rig.app.scripts(), std::vector<std::string>{page("cycleNet", "-1")});

  // Remembers the overlay mode it was given, so that two runs of the interactive action can be
  // seen to switch it on and then off. Toggling the overlay fails on purpose, to check that its
  // text reaches the log behind the "[hotkey] " prefix.
  struct Flipping : SideWindows {
    bool interactive = false;
    bool overlay_interactive() override { return interactive; }
    Status set_overlay_mode(bool on) override {
      interactive = on;
      return Status::success();
    }
    Result<bool> toggle(Action a) override {
      if (a == Action::OverlayVisible) return fail("could not change overlay mode: denied");
      return true;
    }
  } windows;
  use_side_windows(*rig.d, windows);
  run_action(*rig.d, Action::OverlayInteractive);
  EXPECT_TRUE(windows.interactive);
  run_action(*rig.d, Action::OverlayInteractive);
  EXPECT_FALSE(windows.interactive);
  run_action(*rig.d, Action::OverlayVisible);
  EXPECT_EQ(rig.logs.lines().back(), "[hotkey] could not change overlay mode: denied");
}

}  // namespace
}  // namespace quorix

namespace quorix {
namespace {

using namespace quorix::testing;

TEST(ControllerDispatchThread, PressesBeyondWhatAControllerCanHoldKeyNothingAndTheHeldBindStillLetsGo) {
  const std::string pad = "hid:VID_1:PID_2:A";
  Rig rig(Config{.bindings = {bind("j", "JoyButton1", net("nj"), BindDevice{pad, "Pad"}),
                              bind("k", "JoyButton200", net("nk"), BindDevice{pad, "Pad"})}});
  auto [tx, rx] = make_controller_channel();
  const auto control = [&](int button, bool pressed) {
    return ControllerMessage{ControllerMessage::Control{pad, "JoyButton" + std::to_string(button), pressed, false}};
  };
  // Sent first, so that both binds are resolved before any press; k then stays silent because of
  // the limit and not for lack of a device.
  tx.send({ControllerMessage::Devices{{{pad, "Pad"}}}});
  tx.send(control(1, true));
  // Button 1 is already down, so buttons 2 to 128 fill the limit and the later presses, button 200
  // among them, are not recorded.
  for (int u = 2; u <= 5000; ++u) tx.send(control(u, true));  // never let go
  tx.send(control(200, false));
  tx.send(control(1, false));
  // Replacing the sender closes the channel. Without this the dispatch loop below would wait for
  // more messages and never return.
  tx = ControllerSender();
  run_controller_dispatch(std::move(rx), rig.d);  // drains the channel here, then returns

  // Button 200 came after the 128 a controller can hold: it never keyed k.
  EXPECT_EQ(rig.app.scripts(),
            (std::vector<std::string>{page("holdNets", R"(["nj"])"), page("releaseNets", R"(["nj"])")}));
  EXPECT_TRUE(rig.held_ids().empty());
  {
    std::lock_guard<std::mutex> g(rig.d->lock);
    // Releasing button 1 frees one place of 128, which leaves 127.
    EXPECT_EQ(rig.d->state.controls_down.size(), kMaxHeldControls - 1) << "buttons 2..128, still down";
  }
  // One warning covers the whole flood, not one for each refused press.
  EXPECT_EQ(rig.logs.matching("sent more than the hotkey dispatcher takes in").size(), 1u);
}

TEST(ControllerDispatchThread, MessagesFlowInOrderAndTheThreadStopsCleanly) {
  auto rig = std::make_shared<Rig>(
      Config{.bindings = {bind("j", "JoyButton1", net("nj"), BindDevice{"hid:VID_1:PID_2:A", "Pad"})}});
  auto [tx, rx] = make_controller_channel();
  start_controller_dispatch(std::move(rx), rig->d);
  tx.send({ControllerMessage::Devices{{{"hid:VID_1:PID_2:A", "Pad"}}}});
  tx.send({ControllerMessage::Control{"hid:VID_1:PID_2:A", "JoyButton1", true, false}});
  tx.send({ControllerMessage::Control{"hid:VID_1:PID_2:A", "JoyButton1", false, true}});
  // The messages are handled on another thread, so the test waits for the last expected script
  // before it compares the full list.
  ASSERT_TRUE(rig->app.wait_for_script(page("releaseNets", R"(["nj"])")));
  EXPECT_EQ(rig->app.scripts(), (std::vector<std::string>{page("holdNets", R"(["nj"])"), page("releaseNets", R"(["nj"])")}));
  // Dropping the only sender ends the dispatch thread, whose stop message must be the final log
  // line.
  tx = ControllerSender();
  const std::string stop = "[hotkey] controller dispatch thread has stopped; joystick binds are dead";
  ASSERT_TRUE(rig->input.wait_until([&] { return rig->logs.has(stop); }));
  EXPECT_EQ(rig->logs.lines().back(), stop);
}

}  // namespace
}  // namespace quorix
