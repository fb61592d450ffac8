// Linked into every test program: its configuration folder and temporary
// files live in one scratch folder of its own, removed when it ends. Without
// it a line logged by a case that sets no folder of its own, or by a thread
// that outlives its case, lands in the developer's own QUORIX log
// (~/.config/net.quorix.client/quorix.log), and a case's temporary folder
// that such a line made again after the case removed it stays in /tmp.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class ScratchHome {
 public:
  ScratchHome() : owner_(::getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir_ = pattern;
    const std::string config = dir_ + "/config";
    ::mkdir(config.c_str(), 0700);
    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScratchHome() {
    // A forked child (a death test) ending must not take its parent's folder.
    if (dir_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  pid_t owner_;
  std::string dir_;
};

const ScratchHome scratch_home;

}  // namespace
