// The programs the program starts get the user's environment: the one the
// program was started with, whatever was set since (for the engine or by a
// library), without what was meant for this program alone or for its own
// start; and the started program has a session of its own, default signal
// handling and none of this process's descriptors but 0, 1 and 2.
#include "base/user_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("quorix-user-env-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The variables a program started by start_program sees, from a shell that
// writes them one a line; also its session and its ignored signals.
struct Seen {
  std::map<std::string, std::string> env;
  std::string session, ignored;
};

Seen start_and_read(const fs::path& dir, const std::vector<std::string>& extra = {}) {
  const fs::path out = dir / "seen";
  fs::remove(out);
  const std::string script =
      "env > \"$1\"; echo \"session=$(cut -d' ' -f6 /proc/$$/stat)\" >> \"$1\"; "
      "grep '^SigIgn' /proc/$$/status | tr -d '\\t' >> \"$1\"";
  auto started = quorix::start_program({"sh", "-c", script, "sh", out.string()}, extra);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  if (!started.ok()) return {};
  EXPECT_EQ(wait_exit(*started), 0);
  Seen seen;
  std::istringstream lines(read_file(out));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (line.rfind("SigIgn:", 0) == 0) {
      seen.ignored = line.substr(7);
    } else if (line.rfind("session=", 0) == 0) {
      seen.session = line.substr(8);
    } else if (eq != std::string::npos) {
      seen.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return seen;
}

// Each case starts as the program does: the environment the user started it
// with, kept before anything changes it.
class UserEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { quorix::forget_user_environment(); }
  void TearDown() override {
    for (const char* name : {"QUORIX_TEST_CHANGED", "QUORIX_TEST_REMOVED", "QUORIX_TEST_ADDED", "QUORIX_TEST_UNTOUCHED",
                             "QUORIX_TEST_SET_LATER", "QUORIX_TEST_OWN", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
      ::unsetenv(name);
    quorix::forget_user_environment();
  }
};

TEST_F(UserEnvironment, AProgramStartedGetsTheEnvironmentTheProgramWasStartedWith) {
  Scratch scratch;
  ::setenv("QUORIX_TEST_CHANGED", "the user's", 1);
  ::setenv("QUORIX_TEST_REMOVED", "the user's too", 1);
  ::unsetenv("QUORIX_TEST_ADDED");
  ::setenv("QUORIX_TEST_UNTOUCHED", "as it was", 1);
  ::setenv("QUORIX_TEST_OWN", "for this program alone", 1);
  ::unsetenv("QUORIX_TEST_SET_LATER");
  // The desktop's tokens for this start: one window's, once.
  ::setenv("DESKTOP_STARTUP_ID", "quorix-test_TIME1234", 1);
  ::setenv("XDG_ACTIVATION_TOKEN", "token-for-this-start", 1);
  quorix::keep_user_environment();
  // The toolkit still finds them for the program's first window.
  EXPECT_STREQ(::getenv("DESKTOP_STARTUP_ID"), "quorix-test_TIME1234");
  EXPECT_STREQ(::getenv("XDG_ACTIVATION_TOKEN"), "token-for-this-start");
  // What a library sets for itself once the program runs (Qt WebEngine sets
  // force_s3tc_enable) is not the user's.
  ::setenv("QUORIX_TEST_SET_LATER", "a library's", 1);
  EXPECT_EQ(quorix::take_own_variable("QUORIX_TEST_OWN"), "for this program alone");
  EXPECT_EQ(::getenv("QUORIX_TEST_OWN"), nullptr);
  EXPECT_EQ(quorix::take_own_variable("QUORIX_TEST_OWN"), std::nullopt);
  quorix::set_for_engine("QUORIX_TEST_CHANGED", "the engine's");
  quorix::set_for_engine("QUORIX_TEST_REMOVED", std::nullopt);
  quorix::set_for_engine("QUORIX_TEST_ADDED", "the engine's");
  // A second change for the engine keeps the user's value, not the first change.
  quorix::set_for_engine("QUORIX_TEST_CHANGED", "the engine's, again");
  // This process, and so the engine, has the engine's.
  EXPECT_STREQ(::getenv("QUORIX_TEST_CHANGED"), "the engine's, again");
  EXPECT_EQ(::getenv("QUORIX_TEST_REMOVED"), nullptr);
  EXPECT_STREQ(::getenv("QUORIX_TEST_ADDED"), "the engine's");

  const Seen seen = start_and_read(scratch.dir, {"QUORIX_TEST_UNTOUCHED=named by the caller", "QUORIX_TEST_NEW=too"});
  struct Case {
    const char* name;
    const char* expected;  // nullptr: absent
  } cases[] = {
      {"QUORIX_TEST_CHANGED", "the user's"},
      {"QUORIX_TEST_REMOVED", "the user's too"},
      {"QUORIX_TEST_ADDED", nullptr},
      {"QUORIX_TEST_UNTOUCHED", "named by the caller"},
      {"QUORIX_TEST_NEW", "too"},
      {"QUORIX_TEST_SET_LATER", nullptr},
      {"QUORIX_TEST_OWN", nullptr},
      {"DESKTOP_STARTUP_ID", nullptr},
      {"XDG_ACTIVATION_TOKEN", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = seen.env.find(c.name);
    if (c.expected) {
      ASSERT_NE(it, seen.env.end());
      EXPECT_EQ(it->second, c.expected);
    } else {
      EXPECT_EQ(it, seen.env.end());
    }
  }
  // Everything else as this process has it.
  EXPECT_EQ(seen.env.at("PATH"), ::getenv("PATH"));
}

TEST_F(UserEnvironment, AProgramStartedHasItsOwnSessionAndDefaultSignals) {
  Scratch scratch;
  // The program ignores SIGPIPE; ignored signals would stay ignored across exec.
  ::signal(SIGPIPE, SIG_IGN);
  const Seen seen = start_and_read(scratch.dir);
  ASSERT_FALSE(seen.session.empty());
  EXPECT_NE(seen.session, std::to_string(::getsid(0)));
  const unsigned long long ignored = std::stoull(seen.ignored, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << seen.ignored;
}

// The program holds the engine's sockets and shared memory and the stores'
// open files, some without close-on-exec: a program it starts gets none of
// them, only standard input, output and error.
TEST_F(UserEnvironment, AProgramStartedHasOnlyStandardInputOutputAndError) {
  int pipe_ends[2], sockets[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const int file = ::open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(file, 0);
  // One far up, as a library that moves its descriptors out of the way has them.
  const int high = ::fcntl(file, F_DUPFD, 900);
  ASSERT_GE(high, 900);
  // It stops itself once it runs; its descriptors are read while it waits.
  auto started = quorix::start_program({"sh", "-c", "kill -STOP $$"});
  ASSERT_TRUE(started.ok()) << started.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*started, &status, WUNTRACED), *started);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::set<std::string> open;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(*started) / "fd"))
    open.insert(e.path().filename().string());
  ::kill(*started, SIGKILL);
  ::waitpid(*started, &status, 0);
  for (int fd : {pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], file, high}) ::close(fd);
  EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(UserEnvironment, AProgramThatCannotStartIsNamedWithTheReason) {
  auto started = quorix::start_program({"quorix-no-such-program", "x"});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "quorix-no-such-program could not be started: No such file or directory");
}

}  // namespace
