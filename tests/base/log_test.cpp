/*
 * Exercises the logger and the named-thread helpers against real files, environment variables and
 * descriptor 2. A typical test points APPDATA at a fresh temporary folder through set_base, logs
 * while standard error is captured, then reads quorix.log back from net.quorix.client. The
 * environment and descriptor 2 belong to the whole process, so these tests cannot overlap within
 * one process, and a base set by one test stays until the next set_base call.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

using quorix::testing::read_all;
using quorix::testing::TempDir;

namespace {

// Captures what the process writes to standard error during one scope.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_.path() / "stderr") {
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so anything written to standard error after the first call
  // goes to the original destination.
  std::string text() {
    restore();
    return read_all(file_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      // Marks the descriptor as given back, so the destructor does nothing after text() has
      // already restored it.
      saved_ = -1;
    }
  }
  // Must stay declared before file_, whose initializer uses dir_.path(); members are initialized
  // in declaration order.
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

void set_base(const char* appdata, const char* xdg, const char* home) {
  // Null removes the variable while "" sets it to an empty value; the resolver cases need both
  // states.
  auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
  set("APPDATA", appdata);
  set("XDG_CONFIG_HOME", xdg);
  set("HOME", home);
}

// Waits for a detached thread's lines to land in the log file.
std::string wait_for_log(const std::filesystem::path& file, const std::string& needle) {
  // Polls up to 200 times, 10 ms apart, so about two seconds at least before giving up.
  for (int i = 0; i < 200; ++i) {
    std::string s = read_all(file);
    if (s.find(needle) != std::string::npos) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the caller still gets what was written, so its own expectations fail with the real
  // text.
  return read_all(file);
}

}  // namespace

TEST(Log, FolderResolverFollowsAppdataThenXdgThenHome) {
  struct Case {
    const char *appdata, *xdg, *home, *expected;
  } cases[] = {
      {"/a", "/x", "/h", "/a/net.quorix.client"},
      {"", "/x", "/h", "/x/net.quorix.client"},
      {nullptr, nullptr, "/h", "/h/.config/net.quorix.client"},
      {nullptr, "", "", nullptr},
  };
  for (const auto& c : cases) {
    set_base(c.appdata, c.xdg, c.home);
    auto dir = quorix::app_data_dir();
    if (c.expected) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      EXPECT_FALSE(dir.has_value());
    }
  }
}

TEST(Log, WithoutAnyBaseFolderLinesGoToStderrOnlyAndNothingIsCreated) {
  TempDir cwd;
  set_base(nullptr, nullptr, nullptr);
  StderrCapture capture;
  quorix::log("[boot] hello");
  // An empty message still produces its newline, hence the two at the end of the expected text.
  quorix::log("");
  EXPECT_EQ(capture.text(), "[boot] hello\n\n");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST(Log, AppendsLinesUnchangedToAnOwnerOnlyFile) {
  TempDir base;
  set_base(base.path().c_str(), nullptr, nullptr);
  auto folder = base.path() / "net.quorix.client";
  std::filesystem::create_directories(folder);
  // Existing content shows that logging appends rather than truncates.
  quorix::testing::write_all(folder / "quorix.log", "earlier run\n");
  {
    StderrCapture quiet;
    quorix::log("[config] two\nlines");
    quorix::log("");
    quorix::log("[boot] after");
  }
  EXPECT_EQ(read_all(folder / "quorix.log"), "earlier run\n[config] two\nlines\n\n[boot] after\n");
}

TEST(Log, CreatesFolder0700AndFile0600) {
  TempDir base;
  set_base(base.path().c_str(), nullptr, nullptr);
  {
    StderrCapture quiet;
    quorix::log("[boot] x");
  }
  struct stat st;
  ASSERT_EQ(::stat((base.path() / "net.quorix.client").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((base.path() / "net.quorix.client" / "quorix.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, AFileInPlaceOfTheFolderFailsSilently) {
  TempDir base;
  set_base(base.path().c_str(), nullptr, nullptr);
  // A regular file takes the folder's name, so the folder cannot be created.
  quorix::testing::write_all(base.path() / "net.quorix.client", "not a folder");
  StderrCapture capture;
  quorix::log("[boot] still on stderr");
  EXPECT_EQ(capture.text(), "[boot] still on stderr\n");
  EXPECT_EQ(read_all(base.path() / "net.quorix.client"), "not a folder");
}

TEST(Log, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir base;
  set_base(base.path().c_str(), nullptr, nullptr);
  std::set<std::string> expected;
  std::vector<std::thread> threads;
  {
    StderrCapture quiet;
    for (int t = 0; t < 8; ++t) {
      // Each writer has its own letter and length, from 500 'a' for writer 0 to 1179 'h' for
      // writer 7, so a spliced line matches nothing in the set.
      std::string line = "[hotkey] writer " + std::to_string(t) + " " + std::string(500 + t * 97, 'a' + t);
      expected.insert(line);
      // Copies the line, because the loop variable is gone before the thread finishes.
      threads.emplace_back([line] {
        for (int i = 0; i < 200; ++i) quorix::log(line);
      });
    }
    for (auto& t : threads) t.join();
  }
  std::string text = read_all(base.path() / "net.quorix.client" / "quorix.log");
  size_t count = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Has to stop the test here: npos + 1 wraps to 0 and the scan would start over forever.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(expected.count(text.substr(start, end - start))) << "mixed line at byte " << start;
    ++count;
    start = end + 1;
  }
  // The set check alone would miss lost or repeated lines; 8 writers times 200 lines gives 1600.
  EXPECT_EQ(count, 8u * 200u);
}

TEST(Threads, APanicIsLoggedWithTheFullThreadNameThenTheStopLine) {
  TempDir base;
  set_base(base.path().c_str(), nullptr, nullptr);
  auto file = base.path() / "net.quorix.client" / "quorix.log";
  std::atomic<bool> os_name_ok{false};
  StderrCapture quiet;
  quorix::spawn_named(
      "quorix-release-reconcile",
      [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Linux keeps 15 characters of a thread name plus the terminator, so the 24-character name
        // is cut here, while the log must show it whole.
        os_name_ok = std::string(name) == "quorix-release-";
        quorix::panic("held-state lock poisoned");
      },
      [] { quorix::log("[hotkey] release-reconcile thread stopped"); });
  // The stop line comes after the panic, so once it is seen os_name_ok has been stored.
  std::string text = wait_for_log(file, "thread stopped");
  EXPECT_TRUE(os_name_ok);
  EXPECT_NE(text.find("[panic] on thread 'quorix-release-reconcile': "), std::string::npos) << text;
  EXPECT_NE(text.find("log_test.cpp:"), std::string::npos) << text;
  // One search pins the order: the message on its own line, directly followed by the stop line.
  EXPECT_NE(text.find("\nheld-state lock poisoned\n[hotkey] release-reconcile thread stopped\n"), std::string::npos)
      << text;
}

TEST(Threads, AnUnnamedThreadPanicsAsUnnamed) {
  TempDir base;
  set_base(base.path().c_str(), nullptr, nullptr);
  auto file = base.path() / "net.quorix.client" / "quorix.log";
  StderrCapture quiet;
  quorix::spawn_named("", [] { throw std::runtime_error("hook gone"); });
  std::string text = wait_for_log(file, "hook gone");
  // Compares the whole file: a thrown exception is logged on one line, without the source position
  // that panic() adds.
  EXPECT_EQ(text, "[panic] on thread 'unnamed': hook gone\n");
}

TEST(Threads, TheMainThreadIsNamedMain) {
  quorix::mark_main_thread();
  EXPECT_EQ(quorix::current_thread_name(), "main");
}
