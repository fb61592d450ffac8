// One running copy per configuration folder, within one process: a second
// claim on a held folder (a second open of the lock file, as another process
// makes) asks the holder to show itself, waits while the holder starts, or
// reports a holder that neither answers nor works.
#include "base/single_copy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using quorix::CopyClaim;
using quorix::testing::read_all;
using quorix::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The state letter of process `pid` ("R", "S", "T"...), from after its name.
std::string state_of(pid_t pid) {
  const std::string stat = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// Answers one request on the holder's socket; what it was asked, once done.
std::string answer_one(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return "no connection";
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return "no connection";
  std::string got;
  char buf[16];
  while (got.size() < quorix::kShowRequest.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::send(fd, quorix::kShownAnswer.data(), quorix::kShownAnswer.size(), MSG_NOSIGNAL);
  ::close(fd);
  return got;
}

TEST(SingleCopy, ASecondClaimAsksTheHolderToShowOrSaysItDidNotAnswer) {
  TempDir base;
  struct Case {
    const char* label;
    fs::path dir;
  } cases[] = {
      {"a short folder", base.path() / "net.quorix.client"},
      // Longer than a socket address holds: reached through the folder's descriptor.
      {"a folder too deep for a socket address", base.path() / std::string(120, 'd') / "net.quorix.client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CopyClaim first = quorix::claim_config_folder(c.dir, std::chrono::milliseconds(0));
    ASSERT_EQ(first.kind, CopyClaim::Kind::First) << first.why;
    ASSERT_GE(first.listen_fd, 0) << first.why;
    EXPECT_EQ(read_all(c.dir / "quorix.lock"), std::to_string(::getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(::lstat((c.dir / "quorix.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::status(c.dir).permissions() & fs::perms::all, fs::perms::owner_all);

    std::string asked;
    std::thread holder([&] { asked = answer_one(first.listen_fd); });
    const CopyClaim second = quorix::claim_config_folder(c.dir, std::chrono::seconds(60));
    holder.join();
    EXPECT_EQ(second.kind, CopyClaim::Kind::Shown) << second.why;
    EXPECT_EQ(second.holder_pid, ::getpid());
    EXPECT_EQ(asked, "show\n");

    // Nobody takes the request now: the wait runs out.
    const CopyClaim third = quorix::claim_config_folder(c.dir, std::chrono::milliseconds(300));
    EXPECT_EQ(third.kind, CopyClaim::Kind::Silent);
    EXPECT_EQ(third.listen_fd, -1);
    ::close(first.listen_fd);
  }
}

// A folder claimed by a holder that is still starting: it answers later starts
// that it is, until its window exists and it hands the socket over.
struct StartingHolder : ::testing::Test {
  TempDir base;
  const fs::path dir = base.path() / "net.quorix.client";
  const CopyClaim first = quorix::claim_config_folder(dir, std::chrono::milliseconds(0));
  std::optional<quorix::StartAnswers> early;

  void SetUp() override {
    ASSERT_GE(first.listen_fd, 0) << first.why;
    early.emplace(first.listen_fd);
  }
};

// A holder still starting answers at once that it is; the later start says
// so once, waits, and is answered when the window exists.
TEST_F(StartingHolder, ALaterStartWaitsForAHolderThatIsStillStarting) {
  std::atomic<int> told{0};
  std::atomic<long> told_pid{0};
  CopyClaim second;
  std::thread later([&] {
    second = quorix::claim_config_folder(dir, {std::chrono::milliseconds(300), std::chrono::seconds(60), [&](long pid) {
                                                 told_pid = pid;
                                                 ++told;
                                               }});
  });
  // Past the answer wait: a holder that answered is not given up on.
  while (told == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  quorix::StartAnswers::Handed handed = early->hand_over();
  EXPECT_EQ(handed.listen_fd, first.listen_fd);
  ASSERT_EQ(handed.waiting.size(), 1u);
  ASSERT_EQ(::send(handed.waiting[0], quorix::kShownAnswer.data(), quorix::kShownAnswer.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(quorix::kShownAnswer.size()));
  ::close(handed.waiting[0]);
  later.join();
  EXPECT_EQ(second.kind, CopyClaim::Kind::Shown) << second.why;
  EXPECT_EQ(told, 1) << "said once";
  EXPECT_EQ(told_pid, ::getpid());

  // Once handed over, the socket is the caller's: a request waits there.
  std::string asked;
  std::thread holder([&] { asked = answer_one(handed.listen_fd); });
  EXPECT_EQ(quorix::claim_config_folder(dir, std::chrono::seconds(60)).kind, CopyClaim::Kind::Shown);
  holder.join();
  EXPECT_EQ(asked, "show\n");
  ::close(handed.listen_fd);
}

// A holder that says it is starting and is not done within the whole wait:
// the later start ends without calling it stuck; the window comes when it has
// started.
TEST_F(StartingHolder, AHolderStillStartingAfterTheWholeWaitIsLeftToShowItsWindow) {
  int told = 0;
  const auto started = std::chrono::steady_clock::now();
  const CopyClaim later = quorix::claim_config_folder(
      dir, {std::chrono::milliseconds(300), std::chrono::milliseconds(1500), [&](long) { ++told; }});
  EXPECT_EQ(later.kind, CopyClaim::Kind::Starting) << later.why;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(told, 1);
  quorix::StartAnswers::Handed handed = early->hand_over();
  EXPECT_EQ(handed.waiting.size(), 1u) << "the request is still owed its answer";
  for (int fd : handed.waiting) ::close(fd);
  ::close(handed.listen_fd);
}

// A holder that never answers: given up on once it does no work for the
// answer wait (stopped, or asleep for good as a wedged copy is); one that keeps
// working is waited for up to the longer wait, however little of the processor
// a busy machine gives it.
TEST(SingleCopy, AHolderThatNeitherAnswersNorWorksIsReportedAndOneThatWorksIsWaitedFor) {
  enum class Holder { Stopped, Asleep, Spinning };
  struct Case {
    const char* label;
    Holder holder;
    CopyClaim::Kind kind;
    const char* why;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"stopped", Holder::Stopped, CopyClaim::Kind::Silent, "it did not answer, and did no work meanwhile",
       std::chrono::milliseconds(300)},
      {"asleep", Holder::Asleep, CopyClaim::Kind::Silent, "it did not answer, and did no work meanwhile",
       std::chrono::milliseconds(300)},
      {"busy", Holder::Spinning, CopyClaim::Kind::Silent, "it did not answer", std::chrono::milliseconds(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir base;
    const fs::path dir = base.path() / "net.quorix.client";
    const CopyClaim first = quorix::claim_config_folder(dir, std::chrono::milliseconds(0));
    ASSERT_GE(first.listen_fd, 0) << first.why;
    // The lock names a process that stands for the holder: one stopped, or
    // one that spins. Nobody takes the request.
    const pid_t stand_in = ::fork();
    ASSERT_GE(stand_in, 0);
    if (stand_in == 0) {
      if (c.holder == Holder::Stopped) ::raise(SIGSTOP);
      if (c.holder == Holder::Asleep) {
        for (;;) ::pause();
      }
      for (;;) __asm__ __volatile__("");  // spins
    }
    int status = 0;
    if (c.holder == Holder::Stopped) {
      ASSERT_EQ(::waitpid(stand_in, &status, WUNTRACED), stand_in) << "stopped before the claim";
    }
    // Asleep before the claim, however long a busy machine takes to get it there.
    while (c.holder == Holder::Asleep && state_of(stand_in) != "S") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    quorix::testing::write_all(dir / "quorix.lock", std::to_string(stand_in) + "\n");
    int told = 0;
    const auto started = std::chrono::steady_clock::now();
    const CopyClaim later = quorix::claim_config_folder(
        dir, {std::chrono::milliseconds(300), std::chrono::milliseconds(1500), [&](long) { ++told; }});
    const auto waited = std::chrono::steady_clock::now() - started;
    ::kill(stand_in, SIGKILL);
    ::waitpid(stand_in, nullptr, 0);
    EXPECT_EQ(later.kind, c.kind);
    EXPECT_EQ(later.why, c.why);
    EXPECT_EQ(later.holder_pid, stand_in);
    EXPECT_GE(waited, c.at_least);
    EXPECT_GE(later.waited, c.at_least);
    EXPECT_EQ(told, c.holder == Holder::Spinning ? 1 : 0) << "a wait past the answer time is said once";
    ::close(first.listen_fd);
  }
}

// Whatever lies where the socket belongs is moved out of the way, so the
// first copy listens and later starts reach it; nothing of it is lost.
TEST(SingleCopy, WhatLiesWhereTheSocketBelongsIsMovedAside) {
  TempDir base;
  const fs::path elsewhere = base.path() / "elsewhere.txt";
  quorix::testing::write_all(elsewhere, "someone's file");
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
    std::string said;  // before the path
    bool kept;         // moved aside rather than removed
  } cases[] = {
      {"a folder with a file in it",
       [](const fs::path& p) {
         fs::create_directory(p);
         quorix::testing::write_all(p / "note", "kept");
       },
       "a folder lay at ", true},
      {"a file", [](const fs::path& p) { quorix::testing::write_all(p, "kept"); }, "a file lay at ", true},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "something that is not a socket lay at ", true},
      {"a link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }, "a link lay at ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = base.path() / c.label;
    fs::create_directories(dir);
    const fs::path place = dir / "quorix.sock";
    c.make(place);
    const CopyClaim first = quorix::claim_config_folder(dir, std::chrono::milliseconds(0));
    ASSERT_EQ(first.kind, CopyClaim::Kind::First);
    ASSERT_GE(first.listen_fd, 0) << first.why;
    struct stat st;
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE(first.set_aside.starts_with(c.said + place.string() + ";")) << first.set_aside;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("quorix.sock.bad-")) aside.push_back(e.path());
    if (c.kept) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(first.set_aside.ends_with("it was moved to " + aside[0].string())) << first.set_aside;
      if (fs::is_directory(aside[0])) {
        EXPECT_EQ(quorix::testing::read_all(aside[0] / "note"), "kept");
      }
    } else {
      EXPECT_TRUE(aside.empty());
    }
    EXPECT_EQ(quorix::testing::read_all(elsewhere), "someone's file");

    std::string asked;
    std::thread holder([&] { asked = answer_one(first.listen_fd); });
    EXPECT_EQ(quorix::claim_config_folder(dir, std::chrono::seconds(60)).kind, CopyClaim::Kind::Shown);
    holder.join();
    ::close(first.listen_fd);
  }
}

}  // namespace
