// The Qt shell's window calls on a real display: off the GUI thread they wait
// for it with a bound, on it they run directly, and geometry comes back in the
// window system's own (physical) pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "shell/shell.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using quorix::Shell;
using quorix::Status;

struct Rig {
  quorix::testing::LogCapture logs;
  quorix::AppContext context = quorix::build_context({"side"}, {});
  std::unique_ptr<Shell> shell;

  Rig() {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    auto s = Shell::create(context, [](auto&&...) {}, "shell_gui_test");
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (s) shell = std::move(*s);
  }
};

// The web engine starts once in a process and never again once it has ended,
// so each case runs `body` in a process of its own (gtest starts this program
// again for it), whether the cases run one a program or all in one. That
// process reports its failures on its error output, which the case shows.
template <class Body>
void in_own_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (int i = 0; i < result.total_part_count(); ++i) {
          const ::testing::TestPartResult& part = result.GetTestPartResult(i);
          if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
        }
        std::fflush(stderr);
        std::exit(result.Failed() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

quorix::WindowSpec hidden_window(int x, int y) {
  quorix::WindowSpec spec;
  spec.label = "side";
  spec.page = "setup.html";
  spec.title = "side";
  spec.width = 320;
  spec.height = 420;
  spec.x = x;
  spec.y = y;
  spec.visible = false;
  spec.transparent = true;
  spec.decorated = false;
  return spec;
}

TEST(WindowCalls, ABusyGuiThreadMakesOtherThreadsGiveUpInsteadOfHanging) {
  in_own_process([] {
    Rig rig;
    ASSERT_TRUE(rig.shell);
    Shell& shell = *rig.shell;
    std::atomic<bool> answered{false};
    std::optional<bool> while_busy, once_free;
    std::thread later;
    int code = shell.run(
        [&]() -> Status {
          if (Status s = shell.build_window(hidden_window(10, 10)); !s) return s;
          EXPECT_TRUE(shell.window_exists("side")) << "on the GUI thread a call runs directly";
          // The GUI thread stays busy until the other thread has its answer; an
          // unbounded wait would hang both (the loop below gives up after 30 s).
          std::thread busy([&] {
            while_busy = shell.window_exists("side");
            answered = true;
          });
          for (int i = 0; i < 3000 && !answered; ++i) std::this_thread::sleep_for(10ms);
          busy.join();
          later = std::thread([&] {
            once_free = shell.window_exists("side");
            shell.exit(0);
          });
          return Status::success();
        },
        {});
    later.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(while_busy, false) << "no answer in time reads as no window";
    EXPECT_EQ(once_free, true);
    EXPECT_FALSE(rig.logs.matching("[shell] a window call waited 2 s for the GUI thread and gave up").empty());
  });
}

TEST(Hidden, EachHideByTheProgramIsReportedOnce) {
  in_own_process([] {
    Rig rig;
    ASSERT_TRUE(rig.shell);
    Shell& shell = *rig.shell;
    int hidden = 0;
    std::vector<std::string> steps;
    shell.run(
        [&]() -> Status {
          if (Status s = shell.build_window(hidden_window(10, 10)); !s) return s;
          shell.watch_window("side", quorix::WindowEvents{{}, {}, [&] { ++hidden; }});
          auto step = [&](const char* what, Status s) {
            EXPECT_TRUE(s) << what;
            steps.push_back(std::string(what) + " " + std::to_string(hidden));
          };
          step("show", shell.show_window("side", false));
          step("hide", shell.hide_window("side"));
          step("hide again", shell.hide_window("side"));
          step("show", shell.show_window("side", false));
          step("hide", shell.hide_window("side"));
          shell.exit(0);
          return Status::success();
        },
        {});
    EXPECT_EQ(steps, (std::vector<std::string>{"show 0", "hide 1", "hide again 1", "show 1", "hide 2"}));
  });
}

// At its end the shell lets the engine finish what deleting the pages
// started; nothing of the program's own runs then, once the program's end has
// run: a quit signal that comes in at that point stays unanswered.
TEST(Exit, NothingOfTheProgramRunsAfterItsEnd) {
  in_own_process([] {
    Rig rig;
    ASSERT_TRUE(rig.shell);
    Shell& shell = *rig.shell;
    bool ended = false;
    int quits_after_end = 0;
    shell.run(
        [&]() -> Status {
          if (Status s = shell.build_window(hidden_window(10, 10)); !s) return s;
          shell.quit_on_signals([&] {
            if (ended) ++quits_after_end;
          });
          shell.exit(0);
          return Status::success();
        },
        [&] {
          ended = true;
          ::raise(SIGTERM);
        });
    EXPECT_TRUE(ended);
    EXPECT_EQ(quits_after_end, 0) << "the quit handler ran after the program's end";
  });
}

TEST(Scale, PlacementIsInPhysicalPixels) {
  in_own_process([] {
    // Before the shell starts: Qt's logical pixels become 1.5 physical ones.
    ::setenv("QT_SCALE_FACTOR", "1.5", 1);
    Rig rig;
    ASSERT_TRUE(rig.shell);
    Shell& shell = *rig.shell;
    std::optional<quorix::WindowPlacement> placed;
    shell.run(
        [&]() -> Status {
          if (Status s = shell.build_window(hidden_window(-200, 60)); !s) return s;
          placed = shell.window_placement("side");
          EXPECT_FALSE(shell.window_placement("none"));
          shell.exit(0);
          return Status::success();
        },
        {});
    ASSERT_TRUE(placed);
    EXPECT_DOUBLE_EQ(placed->scale, 1.5);
    EXPECT_EQ(placed->x, -300);
    EXPECT_EQ(placed->y, 90);
    EXPECT_EQ(placed->width, 480);
    EXPECT_EQ(placed->height, 630);
  });
}

}  // namespace
