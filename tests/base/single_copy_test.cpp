// One running copy per configuration folder, within one process: a second
// claim on a held folder (a second open of the lock file, as another process
// makes) asks the holder to show itself, or reports that it did not answer.
#include "base/single_copy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.h"

using quorix::CopyClaim;
using quorix::testing::read_all;
using quorix::testing::TempDir;
namespace fs = std::filesystem;

namespace {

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
    EXPECT_EQ(third.why, "it did not answer");
    EXPECT_EQ(third.listen_fd, -1);
    ::close(first.listen_fd);
  }
}

}  // namespace
