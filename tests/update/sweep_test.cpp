// The sweep of leftover updater folders, on a real scratch folder with
// last-write times set per entry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/support.h"
#include "update/update.h"

namespace quorix::update {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Link is a symlink to a folder, and ForeignFolder is a folder that belongs to another user.
enum class Kind { Folder, File, Link, ForeignFolder };

// Splits the time into seconds and leftover nanoseconds, so 1,500,000,000 ns becomes 1 s and
// 500,000,000 ns. The no-follow flag dates a link itself rather than its target.
void set_mtime(const fs::path& p, system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(UpdaterFolderSweep, RemovesOldFoldersOfOtherVersionsOnly) {
  test::ScratchDir tmp, logs, target;
  test::LogCapture log(logs.path());
  // The ages and the sweep share this one instant, so slow setup cannot blur the one-second gap
  // between the 599 and 600 second entries.
  const auto now = system_clock::now();
  // The age limit is inclusive: 600 seconds goes, 599 stays. The running 2.3.7 stays even at 72
  // hours, yet 02.3.7 goes, because the leading zero makes it another version. The last six rows
  // are old enough but break the name pattern: a two-part version, an extra part, a suffix of five
  // or seven characters, a suffix with a hyphen or non-ASCII bytes, and a lower-case prefix.
  struct Entry {
    const char* name;
    Kind kind;
    seconds age;  // before the start of the pass; negative lies in the future
    bool removed;
  } entries[] = {
      {"QUORIX-2.3.6-updater-Ab3dE9", Kind::Folder, hours(2), true},
      {"QUORIX-2.3.8-updater-k2P0zz", Kind::Folder, seconds(600), true},
      {"QUORIX-02.3.7-updater-Ab3dE9", Kind::Folder, hours(24), true},
      {"QUORIX-2.3.7-updater-Qx81Lm", Kind::Folder, hours(72), false},
      {"QUORIX-2.3.9-updater-Hh4Tt5", Kind::Folder, seconds(599), false},
      {"QUORIX-2.3.5-updater-Zz0Zz0", Kind::Folder, -hours(1), false},
      {"QUORIX-2.3.4-updater-Mn7Op8", Kind::File, hours(2), false},
      {"QUORIX-2.3.3-updater-Rs9Tu1", Kind::Link, hours(2), false},
      {"QUORIX-2.3.2-updater-Fo7Re1", Kind::ForeignFolder, hours(2), false},
      {"QUORIX-2.3-updater-Ab3dE9", Kind::Folder, hours(2), false},
      {"QUORIX-2.3.6-rc1-updater-Ab3dE9", Kind::Folder, hours(2), false},
      {"QUORIX-2.3.6-updater-Ab3dE", Kind::Folder, hours(2), false},
      {"QUORIX-2.3.6-updater-Ab3dE9x", Kind::Folder, hours(2), false},
      {"QUORIX-2.3.6-updater-Ab3d-9", Kind::Folder, hours(2), false},
      {"quorix-2.3.2-updater-Vw2Xy3", Kind::Folder, hours(2), false},
      {"QUORIX-2.3.6-updater-\xff\xfe" "b3d", Kind::Folder, hours(2), false},
  };
  // The link points at a folder that must survive too.
  fs::create_directory(target / "kept");
  // The Link entry and the link inside each folder lead here, so a removal that followed links
  // would delete this file.
  test::write_file(target / "kept" / "file", "x");
  for (const auto& e : entries) {
    fs::path p = tmp / e.name;
    switch (e.kind) {
      case Kind::Folder:
      case Kind::ForeignFolder:
        fs::create_directories(p / "inner");
        test::write_file(p / "inner" / "QUORIX_setup.exe", "x");
        fs::create_directory_symlink(target / "kept", p / "link-out");
        if (e.kind == Kind::ForeignFolder) {
          // Changing the owner needs root privileges; without them the test stops here.
          ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
        break;
      case Kind::File: test::write_file(p, "x"); break;
      case Kind::Link: fs::create_directory_symlink(target / "kept", p); break;
    }
    // Dated last, because creating the contents refreshes the folder's own modification time.
    set_mtime(p, now - e.age);
  }
  SweepFs sweep{tmp.path(), now, nullptr};
  sweep.remove_folder = [](const fs::path& p) {
    std::error_code ec;
    // remove_all reports an error as the largest uintmax_t value, so that value must not pass as a
    // count of removed entries.
    return fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec;
  };
  // The three are 2.3.6, 2.3.8 and 02.3.7.
  EXPECT_EQ(sweep_updater_folders("QUORIX", "2.3.7", sweep), 3u);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // symlink_status looks at the entry itself, so a link counts as present whatever its target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(tmp / e.name)), e.removed);
  }
  EXPECT_TRUE(fs::exists(target / "kept" / "file"));
  EXPECT_TRUE(log.has("[update] removed 3 leftover updater folder(s) from %TEMP%"));
}

TEST(UpdaterFolderSweep, CountsOnlyFoldersRemovedInFullAndIsSilentAtZero) {
  test::ScratchDir tmp, logs;
  test::LogCapture log(logs.path());
  const auto now = system_clock::now();
  // Both folders are old enough and differ from the running 2.0.0, so only the failing removal can
  // keep the count at zero.
  for (const char* name : {"QUORIX-1.0.0-updater-aaaaaa", "QUORIX-1.0.1-updater-bbbbbb"}) {
    fs::create_directory(tmp / name);
    set_mtime(tmp / name, now - hours(1));
  }
  // A removal that fails (a file held open elsewhere) is skipped without a line.
  SweepFs failing{tmp.path(), now, [](const fs::path&) { return false; }};
  EXPECT_EQ(sweep_updater_folders("QUORIX", "2.0.0", failing), 0u);
  EXPECT_TRUE(log.lines().empty());
  // A running version with a pre-release part spares no folder.
  SweepFs real{tmp.path(), now, [](const fs::path& p) { return fs::remove_all(p) > 0; }};
  // The failed pass left both folders in place. 1.0.0-rc.1 does not equal 1.0.0, so that folder
  // goes as well.
  EXPECT_EQ(sweep_updater_folders("QUORIX", "1.0.0-rc.1", real), 2u);
  // Comparing the whole log also shows that the failed pass added no line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[update] removed 2 leftover updater folder(s) from %TEMP%"});
  // A temp folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(sweep_updater_folders("QUORIX", "1.0.0", SweepFs{tmp / "missing", now, real.remove_folder}), 0u);
}

// Passes no SweepFs, so the sweep uses its own clock, removal and temp folder, the last steered
// here through TMPDIR.
TEST(UpdaterFolderSweep, TheRealPassRemovesTreesWithoutFollowingLinks) {
  test::ScratchDir tmp, logs, outside;
  test::LogCapture log(logs.path());
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::path old = tmp / "QUORIX-0.9.0-updater-Zx12Cv";
  fs::create_directories(old / "a" / "b");
  test::write_file(old / "a" / "b" / "f", "x");
  test::write_file(outside / "precious", "keep");
  // Both links sit one level down, so the removal meets them while walking the tree, not at its
  // top.
  fs::create_symlink(outside / "precious", old / "a" / "file-link");
  fs::create_directory_symlink(outside.path(), old / "a" / "dir-link");
  set_mtime(old / "a" / "b", system_clock::now() - hours(1));
  // Building the tree made this folder look new; an hour puts it past the 600 second limit.
  set_mtime(old, system_clock::now() - hours(1));
  sweep_updater_folders("QUORIX", "1.0.0");
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  // The links went with the tree, but the file they led to keeps its content.
  EXPECT_EQ(test::read_file(outside / "precious"), "keep");
  EXPECT_TRUE(log.has("[update] removed 1 leftover updater folder(s) from %TEMP%"));
}

// The version comes back as written, so 0001.02.3 keeps its zeros. A repeated or empty suffix, an
// empty number between dots, or a missing hyphen after the product name yields no version at all.
TEST(UpdaterFolderSweep, NamesFollowTheFolderTemplate) {
  struct Case {
    const char* name;
    std::optional<std::string> version;
  } cases[] = {
      {"QUORIX-1.2.3-updater-abcDE9", "1.2.3"},
      {"QUORIX-0001.02.3-updater-abcDE9", "0001.02.3"},
      {"QUORIX-1.2.3-updater-abcDE9-updater-abcDE9", std::nullopt},
      {"QUORIX-1.2.3-updater-", std::nullopt},
      {"QUORIX-1..3-updater-abcDE9", std::nullopt},
      {"QUORIX1.2.3-updater-abcDE9", std::nullopt},
      {"QUORIX-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leftover_folder_version(c.name, "QUORIX"), c.version);
  }
}

}  // namespace
}  // namespace quorix::update
