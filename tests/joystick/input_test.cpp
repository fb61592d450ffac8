/*
 * Tests the way from a plugged-in node to the messages a receiver gets. ControllerInput turns
 * nodes and raw reports into device lists and control changes. run_controller_input feeds it from
 * a HidrawPlatform, here a fake driven by the test thread while the pump runs on its own, and the
 * sender and receiver carry the messages across threads. The rule running through the tests is
 * that a press which was let out is followed by its release, even after an unplug or a flood.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "joystick/controller_input.h"
#include "joystick/fixtures.h"
#include "joystick/hidraw/hidraw.h"

namespace quorix {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ControllerMessage and outside the unnamed one.
void PrintTo(const ControllerMessage& m, std::ostream* os) {
  if (const auto* d = std::get_if<ControllerMessage::Devices>(&m.kind)) {
    *os << "Devices[";
    for (const auto& dev : d->devices) *os << dev.id << "=" << dev.name << ";";
    *os << "]";
  } else {
    const auto& c = std::get<ControllerMessage::Control>(m.kind);
    *os << "Control{" << c.device << "," << c.control << ",pressed=" << c.pressed << ",gone=" << c.device_gone << "}";
  }
}
}  // namespace quorix

namespace quorix::joy_detail {
namespace {

// The instance ends up upper-cased in the identifier: "usb-1/input0" gives
// "hid:VID_12AB:PID_34CD:USB-1/INPUT0". Two nodes with different instances are therefore different
// controllers, although vendor, product and name are equal.
HidNode node_of(std::uint64_t id, std::string instance) {
  HidNode n;
  n.node = id;
  n.vendor = 0x12AB;
  n.product = 0x34CD;
  n.instance = std::move(instance);
  n.descriptor = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(fixtures::kGamepad));
  n.read_product_string = [] { return std::optional<std::string>("Pad"); };
  return n;
}

// One line per message: "devices A,B" or "+ID JoyButton1" / "-..." / "!..." (device gone).
std::vector<std::string> describe(const std::vector<ControllerMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (const auto* d = std::get_if<ControllerMessage::Devices>(&m.kind)) {
      std::string line = "devices";
      for (const auto& dev : d->devices) line += " " + dev.id + "=" + dev.name;
      out.push_back(line);
    } else {
      const auto& c = std::get<ControllerMessage::Control>(m.kind);
      // device_gone is tested first, because a release caused by an unplug also has pressed set to
      // false and would otherwise show as "-".
      out.push_back(std::string(c.device_gone ? "!" : c.pressed ? "+" : "-") + c.device + " " + c.control);
    }
  }
  return out;
}

// Points the log at a fresh folder for one test and reads back its lines.
class LogCapture {
 public:
  // Create it before anything logs. APPDATA belongs to the whole process, so two captures must not
  // be alive at once.
  LogCapture() {
    // mkdtemp writes the generated name into its argument, so this must be a writable array and
    // not a literal pointer.
    char tmpl[] = "/tmp/quorix-joy-log-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("APPDATA", dir_.c_str(), 1);
  }
  ~LogCapture() {
    ::unsetenv("APPDATA");
    std::filesystem::remove_all(dir_);
  }
  // If nothing was logged the file does not exist, the stream fails to open and the result is
  // empty.
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "net.quorix.client" / "quorix.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
};

// Compares whole lines, so the expected text must include the tag in front, such as "[hook]".
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const std::string kPortA = "hid:VID_12AB:PID_34CD:USB-0000:00:14.0-1/INPUT0";
const std::string kPortB = "hid:VID_12AB:PID_34CD:USB-0000:00:14.0-2/INPUT0";

TEST(ControllerInputCore, ListsNewControllersBeforeTheirFirstControlAndReleasesThemAtUnplug) {
  LogCapture log;
  std::vector<ControllerMessage> sent;
  ControllerNameCache names;
  // The core hands its messages to this callback, and sent collects them in order. The log
  // capture, sent and names are declared earlier so that they outlive the core.
  ControllerInput core([&](ControllerMessage m) { sent.push_back(std::move(m)); }, names);
  core.node_added(node_of(1, "usb-0000:00:14.0-1/input0"));
  core.node_added(node_of(2, "usb-0000:00:14.0-2/input0"));
  // Two identical pads on two ports: two identifiers, each holding its own controls.
  core.report(1, std::vector<std::uint8_t>{0x02, 0x10, 0x80, 0x80});  // button 2, hat up-right
  core.report(2, std::vector<std::uint8_t>{0x01, 0x80, 0x80, 0x80});  // button 1
  // The releases must come before the list that drops the device, so that a receiver still knows
  // the device when its controls are let go.
  core.node_removed(1);
  core.node_removed(2);
  core.node_removed(7);  // never known: still the list, nothing else
  const std::vector<std::string> want = {
      "devices " + kPortA + "=Pad",
      "devices " + kPortA + "=Pad " + kPortB + "=Pad",
      "devices " + kPortA + "=Pad " + kPortB + "=Pad",  // port A's first report
      "+" + kPortA + " JoyButton2",
      "+" + kPortA + " JoyHat1Up",
      "+" + kPortA + " JoyHat1Right",
      "devices " + kPortA + "=Pad " + kPortB + "=Pad",  // port B's first report
      "+" + kPortB + " JoyButton1",
      "!" + kPortA + " JoyButton2",
      "!" + kPortA + " JoyHat1Up",
      "!" + kPortA + " JoyHat1Right",
      "devices " + kPortB + "=Pad",
      "!" + kPortB + " JoyButton1",
      "devices",
      "devices",
  };
  EXPECT_EQ(describe(sent), want);
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines,
                       "[hook] \"Pad\" was unplugged while holding 3 controls (JoyButton2, JoyHat1Up, JoyHat1Right) "
                       "-- released them so nothing is left transmitting"));
  EXPECT_TRUE(has_line(lines,
                       "[hook] \"Pad\" was unplugged while holding 1 control (JoyButton1) -- released them so "
                       "nothing is left transmitting"));
  // Two lines for three removals: the unknown node 7 must not log an unplug.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("unplugged") != std::string::npos; }), 2);
}

TEST(ControllerInputCore, AHostileControllerChangesAtMostTheHeldBoundPerReportAndIsLoggedOnce) {
  LogCapture log;
  std::vector<ControllerMessage> sent;
  ControllerNameCache names;
  ControllerInput core([&](ControllerMessage m) { sent.push_back(std::move(m)); }, names);
  HidNode n = node_of(1, "usb-1/input0");
  n.descriptor =
      std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(fixtures::hostile_descriptor()));
  core.node_added(std::move(n), false);
  // Each 16 KiB report sets or clears all 131,064 buttons (usages 1..65532, twice).
  const struct {
    const char* label;
    std::vector<std::uint8_t> report;
    std::string first, last;
    std::size_t count;
  } steps[] = {
      {"all down", fixtures::hostile_report(1), "+JoyButton1", "+JoyButton128", 128},
      {"all down in another report: 128 are already held", fixtures::hostile_report(254), "", "", 0},
      {"all up", fixtures::hostile_report(7, 0x00), "-JoyButton1", "-JoyButton128", 128},
      {"all down again", fixtures::hostile_report(254), "+JoyButton1", "+JoyButton128", 128},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    sent.clear();
    core.report(1, step.report);
    std::vector<std::string> controls;
    for (const auto& line : describe(sent))
      if (line.rfind("devices", 0) != 0) controls.push_back(line.substr(0, 1) + line.substr(line.find(' ') + 1));
    // Fatal, because front() and back() below need a list of the expected length.
    ASSERT_EQ(controls.size(), step.count);
    if (step.count == 0) continue;
    EXPECT_EQ(controls.front(), step.first);
    EXPECT_EQ(controls.back(), step.last);
  }
  sent.clear();
  core.node_removed(1);
  // The last step left 128 buttons down, so 128 releases and one list make 129.
  EXPECT_EQ(sent.size(), 129u) << "every held button released, then the list";
  const auto lines = log.lines();
  // More than one step goes past the bound, yet the warning must stay at one line, or a flooding
  // device would fill the log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[hook] \"Pad\" reports more than 128 controls down or changing at once, more than a real "
                       "controller has -- ignored the presses beyond that (releases still go through)"),
            1);
}

TEST(ControllerInputCore, AControllerPluggedIntoAnotherPortKeepsItsVendorProductPair) {
  ControllerNameCache names;
  std::vector<ControllerMessage> sent;
  ControllerInput core([&](ControllerMessage m) { sent.push_back(std::move(m)); }, names);
  core.node_added(node_of(1, "usb-0000:00:14.0-1/input0"));
  core.node_removed(1);
  core.node_added(node_of(2, "usb-0000:00:14.0-3/input0"));
  const auto list = core.list_controllers();
  ASSERT_EQ(list.size(), 1u);
  // Makes sure the stored identifier no longer matches, so the bind below can be resolved only
  // through the shared VID_12AB:PID_34CD pair.
  EXPECT_NE(list[0].id, kPortA);
  // A bind learnt on port A follows the pad to its new port.
  std::vector<ControllerBind> binds = {*controller_bind_entry("ptt", "JoyButton1", BindDevice{kPortA, "Pad"})};
  std::vector<ControllerAction> actions;
  EXPECT_EQ(resolve_controller_binds(binds, actions, {list[0].id}), std::vector<std::string>{"ptt"});
  EXPECT_EQ(binds[0].resolved_device, list[0].id);
}

// The composite fixture has a mouse as its first collection and the controller as its second. The
// identifier carries the one-based position in two digits, COL02, even though the mouse itself is
// not listed.
TEST(ControllerInputCore, NamesEachCollectionOfACompositeDevice) {
  ControllerNameCache names;
  ControllerInput core([](ControllerMessage) {}, names);
  HidNode n = node_of(1, "usb-1/input0");
  n.descriptor = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(fixtures::kComposite));
  core.node_added(std::move(n), false);
  const auto list = core.list_controllers();
  ASSERT_EQ(list.size(), 1u);  // the mouse collection is no controller
  EXPECT_EQ(list[0].id, "hid:VID_12AB:PID_34CD:COL02:USB-1/INPUT0");
}

// A stand-in for udev and /dev: descriptors from fixtures, nodes are
// datagram socket pairs (one report per read, like hidraw), the monitor is a
// pipe that the test writes one byte to per queued event.
class FakePlatform final : public HidrawPlatform {
 public:
  struct Device {
    std::vector<std::uint8_t> descriptor;
    // Non-zero makes open_node fail with this errno, and add() then creates no sockets for the
    // node.
    int open_errno = 0;
    int test_end = -1;  // the test writes reports here
    int node_end = -1;
  };
  FakePlatform() { EXPECT_EQ(::pipe(monitor_), 0); }
  // Closes the ends the test kept. The node ends were handed to whoever opened them. Either write
  // end may already be closed and set to -1.
  ~FakePlatform() override {
    for (auto& [name, d] : devices)
      if (d.test_end >= 0) ::close(d.test_end);
    if (monitor_[1] >= 0) ::close(monitor_[1]);
    ::close(monitor_[0]);
  }
  void add(const std::string& node, std::vector<std::uint8_t> descriptor, int open_errno = 0) {
    std::lock_guard g(lock_);
    auto& d = devices[node];
    d.descriptor = std::move(descriptor);
    d.open_errno = open_errno;
    if (!open_errno) {
      int sv[2];
      // SOCK_SEQPACKET keeps each write as one report and also reads as end of file once the peer
      // closes, which unplug() relies on.
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
      d.node_end = sv[0];
      d.test_end = sv[1];
    }
  }
  void hotplug(Hotplug event) {
    {
      std::lock_guard g(lock_);
      // Queued before the byte is written: the byte wakes the reader, which would find an empty
      // queue if it came first, and the event would sit there without a wake-up of its own.
      events_.push_back(std::move(event));
    }
    EXPECT_EQ(::write(monitor_[1], "e", 1), 1);
  }
  // Closes the test's end but keeps the entry in devices, so the pump learns of the removal from
  // the node itself and not from a hotplug event.
  void unplug(const std::string& node) {
    std::lock_guard g(lock_);
    ::close(devices[node].test_end);  // the node reads end of file
    devices[node].test_end = -1;
  }
  void send_report(const std::string& node, std::vector<std::uint8_t> report) {
    std::lock_guard g(lock_);
    EXPECT_EQ(::write(devices[node].test_end, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  }
  // With the write end closed, read_monitor gets 0 bytes and reports closed, which is what lets
  // the pump return.
  void end_monitor() {
    ::close(monitor_[1]);
    monitor_[1] = -1;
  }

  std::variant<int, std::string> open_monitor() override { return monitor_[0]; }
  std::vector<Hotplug> read_monitor(bool& closed) override {
    char c;
    // Reads before taking the lock. A read that blocked while holding it would stop hotplug() from
    // queueing the event it is waiting for.
    const ssize_t n = ::read(monitor_[0], &c, 1);
    closed = n == 0;
    std::lock_guard g(lock_);
    std::vector<Hotplug> out;
    if (n == 1 && !events_.empty()) {
      // Takes one event for the one byte read. Bytes still in the pipe keep it readable, so later
      // events are picked up by later calls.
      out.push_back(events_.front());
      events_.erase(events_.begin());
    }
    return out;
  }
  // The map is sorted by name, so nodes come out in a fixed order and the expected device lists
  // can rely on it.
  std::vector<std::string> enumerate() override {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (const auto& [name, d] : devices) out.push_back(name);
    return out;
  }
  // No product string is filled in, so names fall back to "Controller 12AB:34CD". phys becomes the
  // instance part: "/dev/hidraw0" ends up as USB-/DEV/HIDRAW0.
  std::optional<HidrawNodeInfo> describe(const std::string& node) override {
    std::lock_guard g(lock_);
    auto it = devices.find(node);
    if (it == devices.end()) return std::nullopt;
    HidrawNodeInfo info;
    info.devnode = node;
    info.vendor = 0x12AB;
    info.product = 0x34CD;
    info.phys = "usb-" + node;
    info.descriptor = it->second.descriptor;
    return info;
  }
  int open_node(const std::string& node) override {
    std::lock_guard g(lock_);
    auto& d = devices[node];
    if (d.open_errno) {
      // Set by hand because the caller reads errno after a -1, as after a real open().
      errno = d.open_errno;
      return -1;
    }
    const int fd = d.node_end;
    // The descriptor is given away: from here the opener owns it and closes it, and the fake must
    // not close it a second time.
    d.node_end = -1;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);  // as the real opener does
    return fd;
  }

  std::map<std::string, Device> devices;

 private:
  // Guards devices and events_, which the test thread and the pump thread both use.
  std::mutex lock_;
  int monitor_[2] = {-1, -1};
  std::vector<Hotplug> events_;
};

// The timeout turns a missing message into a test failure instead of a hang. The empty message
// returned then fails the caller's comparison too.
ControllerMessage next(ControllerReceiver& rx) {
  auto m = rx.recv_for(std::chrono::seconds(5));
  if (!m) {
    ADD_FAILURE() << "no message";
    return {};
  }
  return *m;
}

TEST(HidrawPump, ReadsControllersSkipsUnreadableOnesAndReleasesOnRemoval) {
  LogCapture log;
  FakePlatform platform;
  platform.add("/dev/hidraw0", fixtures::kGamepad);
  platform.add("/dev/hidraw1", fixtures::kJoystick, EACCES);  // no permission: skipped
  platform.add("/dev/hidraw2", std::vector<std::uint8_t>{
      0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
      0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0});  // a keyboard: never opened
  auto [tx, rx] = make_controller_channel();
  ControllerNameCache names;
  // The init-capture gives the lambda an ordinary reference to the structured binding. tx must
  // outlive the pump, which the join below ensures.
  ControllerInput core([&tx = tx](ControllerMessage m) { tx.send(std::move(m)); }, names);
  std::thread pump([&] { run_controller_input(platform, core); });

  const std::string id = "hid:VID_12AB:PID_34CD:USB-/DEV/HIDRAW0";
  const std::string id3 = "hid:VID_12AB:PID_34CD:USB-/DEV/HIDRAW3";
  const auto list = [](std::vector<std::string> ids) {
    ControllerMessage::Devices d;
    for (auto& i : ids) d.devices.push_back({i, "Controller 12AB:34CD"});
    return ControllerMessage{d};
  };
  const auto control = [](const std::string& dev, const char* name, bool pressed, bool gone = false) {
    return ControllerMessage{ControllerMessage::Control{dev, name, pressed, gone}};
  };
  // One list after start-up, with the unreadable joystick and the keyboard left out.
  EXPECT_EQ(next(rx), list({id}));
  platform.send_report("/dev/hidraw0", {0x01, 0x80, 0x80, 0x80});
  EXPECT_EQ(next(rx), list({id}));
  EXPECT_EQ(next(rx), control(id, "JoyButton1", true));
  // A second pad arrives, then the first is pulled out while its button is down.
  platform.add("/dev/hidraw3", fixtures::kGamepad);
  // The device is added to the fake first, because the pump describes and opens the node as soon
  // as it sees the event.
  platform.hotplug({HotplugAction::Add, "/dev/hidraw3"});
  EXPECT_EQ(next(rx), list({id, id3}));
  // No hotplug event is sent here: end of file on the node alone has to release the held button
  // and shorten the list.
  platform.unplug("/dev/hidraw0");
  EXPECT_EQ(next(rx), control(id, "JoyButton1", false, true));
  EXPECT_EQ(next(rx), list({id3}));
  platform.hotplug({HotplugAction::Remove, "/dev/hidraw0"});  // already gone: nothing more
  platform.hotplug({HotplugAction::Add, "/dev/hidraw1"});     // still unreadable: no list, no second line
  // 0x20 puts 2 in the hat's nibble, which is right. The next message being this pad's
  // first-report list also shows that the two events above sent nothing.
  platform.send_report("/dev/hidraw3", {0x00, 0x20, 0x80, 0x80});
  EXPECT_EQ(next(rx), list({id3}));
  EXPECT_EQ(next(rx), control(id3, "JoyHat1Right", true));
  // Must come before join(), since the pump runs until the monitor closes.
  platform.end_monitor();
  pump.join();
  // With the pump joined nothing more can arrive, so a zero timeout is enough to show that the
  // queue is empty.
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0)), std::nullopt);
  const auto lines = log.lines();
  const std::string denied =
      "[hook] cannot read the game controller /dev/hidraw1 (12ab:34cd): permission denied -- its binds will not "
      "fire. Let your user read it with the udev rule 'SUBSYSTEM==\"hidraw\", KERNELS==\"*:12AB:34CD.*\", "
      "TAG+=\"uaccess\"' in /etc/udev/rules.d/70-quorix-controllers.rules, then replug it";
  // hidraw1 is tried at start-up and again on its Add event, but the refusal is logged once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), denied), 1);
  EXPECT_EQ(lines.front(), "[boot] controller (raw input) registered");
  EXPECT_EQ(lines.back(), "[hook] controller input thread exited -- joystick binds are now off");
}

TEST(ControllerChannel, DeliversInOrderAndTellsTheReceiverWhenNoSenderIsLeft) {
  auto [tx, rx] = make_controller_channel();
  ControllerSenderSlot slot;
  slot.send(ControllerMessage{ControllerMessage::Devices{}});  // empty slot: dropped
  slot.fill(std::move(tx));
  for (int i = 1; i <= 3; ++i)
    slot.send(ControllerMessage{ControllerMessage::Control{"d", "JoyButton" + std::to_string(i), true, false}});
  auto [tx2, rx2] = make_controller_channel();
  // Dropping the first sender closes its channel without losing what is queued: the three messages
  // still come out, and only then does recv() return nullopt instead of waiting.
  slot.fill(std::move(tx2));  // replaces and drops the first sender
  for (int i = 1; i <= 3; ++i) {
    auto m = rx.recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<ControllerMessage::Control>(m->kind).control, "JoyButton" + std::to_string(i));
  }
  EXPECT_EQ(rx.recv(), std::nullopt);
  { ControllerReceiver gone = std::move(rx2); }
  slot.send(ControllerMessage{ControllerMessage::Devices{}});  // receiver gone: dropped silently
}

// Two limits meet here: 1024 messages waiting, and 128 controls held by one controller. Past
// either one new presses are dropped, while a release still goes in if its press did, so the queue
// can exceed the first limit by at most the held count.
TEST(ControllerChannel, KeepsAFloodingControllersBacklogBoundedAndLetsOutEveryReleaseOfAPressThatWentIn) {
  const std::string flood = "hid:VID_1:PID_2:FLOOD", calm = "hid:VID_1:PID_2:CALM";
  const auto control = [](const std::string& dev, int button, bool pressed) {
    return ControllerMessage{ControllerMessage::Control{dev, "JoyButton" + std::to_string(button), pressed, false}};
  };
  struct Case {
    const char* label;
    std::function<void(ControllerSender&)> flood;
    std::size_t flood_messages;  // let out for `flood`, its button 1 included
  };
  const Case cases[] = {
      // 127 more buttons with button 1 make the 128 a controller holds at most.
      // Four rounds fill 1 + 4 x 254 of the backlog; the fifth lets in 7
      // presses, then their 7 releases; the rest stays out.
      {"presses and releases of 127 buttons, 100 times over",
       [&](ControllerSender& tx) {
         // Four rounds bring the backlog to 1 + 4 x 254 = 1017, so 7 more presses reach 1024.
         // Their 7 releases and the one for button 1 go in above the limit, 1032 in all, and the
         // remaining rounds add nothing.
         for (int round = 0; round < 100; ++round)
           for (bool pressed : {true, false})
             for (int u = 2; u <= 128; ++u) tx.send(control(flood, u, pressed));
       },
       1 + 4 * 254 + 7 + 7 + 1},
      {"200 buttons pressed, then let go",
       [&](ControllerSender& tx) {
         // Here the held limit acts first. With button 1 down, buttons 2 to 128 fill it; the other
         // 73 presses are dropped and so are their releases, leaving 128 presses and 128 releases.
         for (bool pressed : {true, false})
           for (int u = 2; u <= 201; ++u) tx.send(control(flood, u, pressed));
       },
       1 + 127 + 127 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    auto [tx, rx] = make_controller_channel();
    // Nobody receives while the controller floods, as when the dispatcher stalls.
    tx.send(control(flood, 1, true));
    c.flood(tx);
    // Sent while the flooding controller is past its limit, so it shows that the limits are
    // counted per controller.
    tx.send(control(calm, 1, true));  // another controller is not held up
    tx.send(control(flood, 1, false));
    // Drops the last sender, so the loop below ends with nullopt once the queue is drained.
    tx = ControllerSender();
    std::vector<std::string> lines;
    // Replays what came out: a second press of a held button or a release without a press fails at
    // once, and whatever is left at the end would be a stuck control.
    std::set<std::string> held;
    std::size_t calm_messages = 0;
    while (auto m = rx.recv()) {
      const auto& ctl = std::get<ControllerMessage::Control>(m->kind);
      if (ctl.device == calm) {
        ++calm_messages;
        continue;
      }
      lines.push_back((ctl.pressed ? "+" : "-") + ctl.control);
      if (ctl.pressed)
        EXPECT_TRUE(held.insert(ctl.control).second) << ctl.control;
      else
        EXPECT_EQ(held.erase(ctl.control), 1u) << "a release whose press never went in: " << ctl.control;
    }
    EXPECT_EQ(calm_messages, 1u);
    EXPECT_EQ(lines.size(), c.flood_messages);
    EXPECT_LE(lines.size(), kMaxControllerBacklog + kMaxHeldControls);
    EXPECT_EQ(lines.front(), "+JoyButton1");
    EXPECT_EQ(lines.back(), "-JoyButton1");
    EXPECT_TRUE(held.empty()) << "every press that went in was let go";
    // Compares the whole log, so many dropped presses must add up to this single line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[hook] controller hid:VID_1:PID_2:FLOOD sent more than the hotkey dispatcher takes "
                               "in (1024 controls waiting or 128 held) -- dropped its presses beyond that; its "
                               "releases still arrive, so nothing is left held"});
  }
}

}  // namespace
}  // namespace quorix::joy_detail
