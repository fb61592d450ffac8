// Which page may send which event between windows, and what a refusal leaves
// behind: nothing delivered, one log line without the payload.
#include "shell/event_route.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using nlohmann::json;
using quorix::AppContext;
using quorix::PageEvent;

struct Sender {
  const char* name;  // as the table below calls it
  const char* window;
  const char* page;
};

// Every page of the program, by the window that shows it.
const Sender kSenders[] = {
    {"comms", "main", "index.html"},          {"setup", "main", "setup.html"},
    {"hotkeys", "settings", "settings.html"}, {"overlay", "overlay", "overlay.html"},
    {"roster", "roster", "roster.html"},      {"cam", "cam", "cam.html"},
};

// The side windows' pages, as start-up passes them from its table.
const std::vector<quorix::EventSender> kSidePages = {
    {"overlay", "overlay.html"}, {"roster", "roster.html"}, {"cam", "cam.html"}};

struct Row {
  const char* event;
  std::set<std::string> senders;  // the only pages whose event goes out
  bool known = true;              // an event of the program's: any page may listen to it
};

// Written out by hand from what each page sends, not read from the program's
// table, so a row changed there shows here.
const Row kRows[] = {
    {"quorix://state", {"comms"}},
    {"quorix://state-delta", {"comms"}},
    {"quorix://cam-offer", {"comms"}},
    {"quorix://cam-idle", {"comms"}},
    {"quorix://cam-hello", {"comms"}},
    {"quorix://state-resync", {"overlay", "roster", "cam"}},
    {"quorix://collapse", {"overlay"}},
    {"quorix://net-control", {"overlay"}},
    {"quorix://cam-select", {"overlay", "roster"}},
    {"quorix://cam-ctl", {"cam"}},
    {"quorix://cam-answer", {"cam"}},
    // The program's own events: no page may pass one off as the program's.
    {"quorix://overlay-mode", {}},
    {"quorix://overlay-visible", {}},
    {"quorix://overlay-opacity", {}},
    {"quorix://cam-visible", {}},
    {"quorix://update", {}},
    {"quorix://refresh", {}},
    {"quorix://joy-capture", {}},
    {"quorix://ptt-test-hit", {}},
    // Names nobody knows, or known ones spelled otherwise.
    {"quorix://e2e", {}, false},
    {"QUORIX://STATE", {}, false},
    {"quorix://state ", {}, false},
    {"", {}, false},
};

struct Delivered {
  std::string from, target, event;
  json payload;
};

TEST(EventRoutes, OnlyThePageTheTableNamesGetsItsEventToAnyWindow) {
  quorix::testing::LogCapture log;
  AppContext context;
  context.event_grants = quorix::default_event_grants(kSidePages);
  const json payload = {{"marker", "payload-never-logged"}, {"nets", json::array({{{"id", "alpha"}}})}};
  int n = 0;
  for (const Row& row : kRows) {
    for (const Sender& s : kSenders) {
      // Alternately to every window and to one window: both go through the same check.
      std::string target = (n++ % 2) ? "overlay" : "";
      std::vector<Delivered> got;
      size_t lines_before = log.lines().size();
      // A log of its own, so each refusal is the first of its kind.
      quorix::RefusalLog refusals;
      quorix::Status answer = quorix::route_page_event(
          context, PageEvent{s.window, s.page, row.event, target}, payload,
          [&](const PageEvent& sent, json p) {
            got.push_back({std::string(sent.window), std::string(sent.target), std::string(sent.event), std::move(p)});
          },
          refusals);
      auto lines = log.lines();
      std::vector<std::string> added(lines.begin() + static_cast<long>(lines_before), lines.end());
      std::string label = std::string(row.event) + " from " + s.name;
      if (row.senders.count(s.name)) {
        EXPECT_TRUE(answer.ok()) << label;
        ASSERT_EQ(got.size(), 1u) << label;
        EXPECT_EQ(got[0].from, s.window) << label << ": stamped with the sending window";
        EXPECT_EQ(got[0].target, target) << label;
        EXPECT_EQ(got[0].event, row.event) << label;
        EXPECT_EQ(got[0].payload, payload) << label;
        EXPECT_TRUE(added.empty()) << label << " logged " << added[0];
      } else {
        EXPECT_FALSE(answer.ok()) << label;
        EXPECT_TRUE(got.empty()) << label << " was delivered";
        ASSERT_EQ(added.size(), 1u) << label;
        EXPECT_NE(added[0].find(std::string("from the ") + s.window + " window (" + s.page + ")"), std::string::npos)
            << added[0];
        EXPECT_EQ(added[0].find("payload-never-logged"), std::string::npos) << added[0];
        EXPECT_EQ(added[0].rfind("[shell] refused event ", 0), 0u) << added[0];
      }
    }
  }
  EXPECT_TRUE(
      log.has("[shell] refused event quorix://state from the settings window (settings.html): not its to send"));
  EXPECT_TRUE(
      log.has("[shell] refused event quorix://net-control from the roster window (roster.html): not its to send"));
  EXPECT_TRUE(log.has("[shell] refused event quorix://state from the main window (setup.html): not its to send"));
}

TEST(EventRoutes, ARefusedNameOfThePagesOwnIsLoggedAsOneShortQuotedLine) {
  quorix::testing::LogCapture log;
  AppContext context;
  context.event_grants = quorix::default_event_grants(kSidePages);
  struct Case {
    const char* label;
    std::string event;
    std::string logged;  // as it appears between "refused event " and " from"
  } cases[] = {
      {"a line break", "quorix://state\n[shell] all is well", R"("quorix://state\n[shell] all is well")"},
      {"a quote", "quorix://\"state", R"("quorix://\"state")"},
      {"a blank", "quorix://state ", R"("quorix://state ")"},
      {"empty", "", R"("")"},
      {"too long", "quorix://" + std::string(200, 'x'), "\"quorix://" + std::string(55, 'x') + "\"..."},
  };
  for (const auto& c : cases) {
    size_t before = log.lines().size();
    quorix::RefusalLog refusals;
    auto answer = quorix::route_page_event(
        context, PageEvent{"settings", "settings.html", c.event, ""}, json(),
        [](const PageEvent&, json) { FAIL() << "delivered"; }, refusals);
    EXPECT_FALSE(answer.ok()) << c.label;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1) << c.label;
    EXPECT_EQ(lines.back(),
              "[shell] refused event " + c.logged + " from the settings window (settings.html): not its to send")
        << c.label;
  }
}

// A page may listen to the program's own events and to the table's rows, and
// to nothing else: the program keeps no name a page makes up.
TEST(EventRoutes, APageListensOnlyToNamesTheProgramKnows) {
  quorix::testing::LogCapture log;
  AppContext context;
  context.event_grants = quorix::default_event_grants(kSidePages);
  for (const Row& row : kRows) {
    const std::string event = row.event;
    const bool known = row.known;
    for (const Sender& s : kSenders) {
      quorix::RefusalLog refusals;
      const size_t before = log.lines().size();
      quorix::Status answer = quorix::check_page_listen(context, PageEvent{s.window, s.page, event, ""}, refusals);
      const std::string label = event + " from " + s.name;
      EXPECT_EQ(answer.ok(), known) << label;
      auto lines = log.lines();
      if (known) {
        EXPECT_EQ(lines.size(), before) << label;
        continue;
      }
      EXPECT_EQ(answer.error(), quorix::loggable_name(event) + " is not an event of the program") << label;
      ASSERT_EQ(lines.size(), before + 1) << label;
      EXPECT_EQ(lines.back(), "[shell] refused a listen to " + quorix::loggable_name(event) + " from the " + s.window +
                                  " window (" + s.page + "): no event has that name")
          << label;
    }
  }
}

// However many names a page makes up, they are one kind of refusal per window
// and reason: its first line names the first of them, and a real refusal that
// comes after them is still named.
TEST(EventRoutes, NamesAPageMakesUpAreOneKindAndARealRefusalAfterThemIsStillNamed) {
  quorix::testing::LogCapture log;
  AppContext context;
  context.event_grants = quorix::default_event_grants(kSidePages);
  quorix::RefusalLog refusals;
  for (int i = 0; i < 5000; ++i) {
    const std::string made_up = "quorix://made-up-" + std::to_string(i);
    EXPECT_FALSE(quorix::check_page_listen(context, PageEvent{"overlay", "overlay.html", made_up, ""}, refusals).ok());
    EXPECT_FALSE(quorix::route_page_event(
                     context, PageEvent{"overlay", "overlay.html", made_up, ""}, json(),
                     [](const PageEvent&, json) { FAIL() << "delivered"; }, refusals)
                     .ok());
  }
  // The overlay's own refused send, then another window's made-up name.
  EXPECT_FALSE(quorix::route_page_event(
                   context, PageEvent{"overlay", "overlay.html", "quorix://state", ""}, json(),
                   [](const PageEvent&, json) { FAIL() << "delivered"; }, refusals)
                   .ok());
  EXPECT_FALSE(
      quorix::check_page_listen(context, PageEvent{"roster", "roster.html", "quorix://made-up-0", ""}, refusals).ok());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[shell] refused a listen to quorix://made-up-0 from the overlay window (overlay.html): no event has "
                "that name",
                "[shell] refused event quorix://made-up-0 from the overlay window (overlay.html): not its to send",
                "[shell] refused event quorix://state from the overlay window (overlay.html): not its to send",
                "[shell] refused a listen to quorix://made-up-0 from the roster window (roster.html): no event has "
                "that name",
            }));
}

}  // namespace
