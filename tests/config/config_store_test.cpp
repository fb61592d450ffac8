/*
 * Exercises loading and saving of quorix.json in real temporary folders, then checks origin
 * normalisation and the preference rules with tables of cases. A typical test writes bytes to the
 * file, calls load_config and compares the returned Config, the names left in the folder and the
 * "[config] " log lines; many go on to save and look again. Disk errors come from a FailingFs
 * installed by a ScopedFs, so they end with the enclosing block. What a load records about a file
 * decides what a later save may do, so that state is cleared around each test.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/single_copy.h"
#include "config/config.h"
#include "samples.h"
#include "support/fake_fs.h"
#include "support/temp_dir.h"

using quorix::Config;
using quorix::testing::FailingFs;
using quorix::testing::full_config;
using quorix::testing::read_all;
using quorix::testing::replaced;
using quorix::testing::ScopedFs;
using quorix::testing::TempDir;
using quorix::testing::write_all;
namespace fs = std::filesystem;

namespace {

// Each test gets its own config folder and its own log folder.
class Store : public ::testing::Test {
 protected:
  // Configuration and log live in separate folders, so checks on the names in the configuration
  // folder never meet the log file.
  TempDir dir;
  TempDir logs;
  fs::path file() const { return dir.path() / "quorix.json"; }
  // The base is the folder SetUp puts in APPDATA, with the program's own subfolder below it.
  // Nothing here creates that subfolder, so a test that logs nothing can assert that the file does
  // not exist.
  fs::path log_file() const { return logs.path() / "net.quorix.client" / "quorix.log"; }
  std::string log_text() const { return read_all(log_file()); }
  // Links are listed as well as files, because directory entries are matched by name alone. The
  // order is unspecified, so callers index or compare the result only when they expect a single
  // entry.
  std::vector<fs::path> bad_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("quorix.json.bad-")) out.push_back(e.path());
    return out;
  }
  // The files that keep left-out preferences.
  std::vector<fs::path> asides() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("quorix.json.dropped-")) out.push_back(e.path());
    return out;
  }
  // ASSERT macros cannot be used in a function that returns a value. EXPECT records the wrong
  // count instead, and the empty path keeps an empty list from being indexed.
  fs::path aside() const {
    auto all = asides();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? fs::path() : all[0];
  }
  // A set makes the comparison independent of directory order, and comparing whole sets catches
  // unexpected leftovers as well as missing files.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
  }
  // Works on single lines, so a count of these equals a count of messages as long as no message
  // holds a line break. Lines from other parts of the program, such as "[log] ", are skipped.
  std::vector<std::string> config_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("[config] ")) out.push_back(line);
    return out;
  }
  void SetUp() override {
    ::setenv("APPDATA", logs.path().c_str(), 1);
    // The record of files that must not be saved over lives outside the fixture and outlasts a
    // test, so it is dropped before and after each one.
    quorix::clear_protected_configs();
  }
  void TearDown() override { quorix::clear_protected_configs(); }
};

// The origin serves as a marker: reading it back tells which save produced the file.
Config with_origin(const std::string& origin) {
  Config c = quorix::default_config();
  c.server_origin = origin;
  return c;
}

}  // namespace

// A first start is an ordinary event: neither a configuration file nor a log line may come of it.
TEST_F(Store, AMissingFileGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(quorix::load_config(dir.path()), quorix::default_config());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(Store, UnreadableTextIsMovedAsideAndDefaultsUsed) {
  struct Case {
    const char* label;
    // A std::string rather than a char pointer, because the UTF-16 case contains zero bytes and
    // passes its length of 6 explicitly; a plain literal would end at the first zero.
    std::string bytes;
    // Positions count from 1 and are exact. In the NaN case the 18 characters up to the space
    // before the word are valid, so the error is at column 19; the cut-short text is 24 characters
    // long and fails at its end, column 24.
    std::string what;
  } cases[] = {
      {"empty file", "", "could not be read (EOF while parsing a value at line 1 column 0)"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF{}", "could not be read (expected value at line 1 column 1)"},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6),
       "is not UTF-8 text (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"a NaN word", R"({"cam": {"width": NaN}})", "could not be read (expected value at line 1 column 19)"},
      {"cut short", R"({"bindings": [{"id": "b")",
       "could not be read (EOF while parsing an object at line 1 column 24)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Leftovers of the previous case go first, so that one bad file and the log text can belong to
    // this case alone.
    for (const auto& p : bad_files()) fs::remove(p);
    fs::remove(log_file());
    write_all(file(), c.bytes);
    EXPECT_EQ(quorix::load_config(dir.path()), quorix::default_config());
    // The file was moved rather than copied: its old name is free and the next check finds the
    // same bytes under the new one.
    EXPECT_FALSE(fs::exists(file()));
    auto bad = bad_files();
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(read_all(bad[0]), c.bytes);
    std::string log = log_text();
    EXPECT_NE(log.find("[config] " + file().string() + " " + c.what), std::string::npos) << log;
    EXPECT_NE(log.find("; starting with defaults. Your previous settings were kept at " + bad[0].string() + " -- "),
              std::string::npos)
        << log;
  }
  // The log is emptied at the start of each case, so this looks at the last one, the cut-short
  // file. The hint about the byte-order mark is therefore given even when the file has none.
  EXPECT_NE(log_text().find("-- if the file looks correct, check for a UTF-8 byte-order mark on line 1."),
            std::string::npos);
}

// One bad member costs that member, never the rest of the file: it is read as
// its default or nearest valid value with one log line naming it, and the
// file as the operator wrote it is kept beside it by the first save that
// replaces it, once.
TEST_F(Store, ABadMemberCostsOnlyItselfAndTheFirstSaveKeepsTheFileAsWritten) {
  const Config written = full_config();
  const std::string good = quorix::write_config_pretty(written);
  struct Case {
    const char* label;
    // Each case swaps one piece of the good text for a damaged one, so whatever else differs after
    // loading was caused by that member.
    std::string from, to;
    // Turns the configuration as written into the one the load should give. Numbers out of range
    // go to the nearest bound (the huge opacity becomes 100), a wrong type gives the default (the
    // string "60" becomes 85), and a bad bind is dropped whole. An empty body means the written
    // value survives: 60.4 still reads as 60, and of two home_net keys the last, n1, counts.
    std::function<void(Config&)> expect;
    const char* path;  // as the log line names it
  } cases[] = {
      {"a huge integer", R"("opacity": 60)", R"("opacity": 99999999999999999999999)",
       [](Config& c) { c.overlay.opacity = 100; }, "overlay.opacity"},
      {"1e400", R"("width": 300.0)", R"("width": 1e400)", [](Config& c) { c.overlay.geometry.width = 1e6; },
       "overlay.geometry.width"},
      {"a word for a flag", R"("auto_enable_mic": false)", R"("auto_enable_mic": "yes")",
       [](Config& c) { c.auto_enable_mic = true; }, "auto_enable_mic"},
      {"a string for opacity", R"("opacity": 60)", R"("opacity": "60")", [](Config& c) { c.overlay.opacity = 85; },
       "overlay.opacity"},
      {"a fraction for opacity", R"("opacity": 60)", R"("opacity": 60.4)", [](Config&) {}, "overlay.opacity"},
      {"a duplicated key", R"("home_net": "n1")", R"("home_net": "n0", "home_net": "n1")", [](Config&) {}, "home_net"},
      {"deep nesting in an unknown member", R"("home_net": "n1")",
       R"("home_net": "n1", "notes": )" + std::string(500, '[') + std::string(500, ']'), [](Config&) {}, "notes"},
      {"one bad bind among good ones", R"("accelerator": "JoyButton3")", R"("accelerator": ["JoyButton3"])",
       [](Config& c) { c.bindings.erase(c.bindings.begin() + 1); }, "bindings[1].accelerator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    fs::remove(log_file());
    // Every case reuses the same path, so whatever the previous case left recorded for it must go
    // before the new file is loaded.
    quorix::clear_protected_configs();
    const std::string text = replaced(good, c.from, c.to);
    write_all(file(), text);

    Config loaded = quorix::load_config(dir.path());
    // The expectation starts from the full configuration, not from defaults, so a load that lost a
    // neighbouring member would fail the comparison.
    Config want = written;
    c.expect(want);
    EXPECT_EQ(loaded, want) << "every other member is read as written";
    const auto lines = config_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_TRUE(lines[0].starts_with("[config] " + file().string() + ": " + c.path + ": ")) << lines[0];
    EXPECT_EQ(lines[0].find("yes"), std::string::npos) << "no text from the file is logged";
    EXPECT_EQ(names(), std::set<std::string>{"quorix.json"}) << "nothing is put aside at load";
    // Loading leaves the operator's text untouched on disk; the adjusted values exist only in
    // memory until a save.
    EXPECT_EQ(read_all(file()), text);

    // The first save keeps the file as written, 0600, and says where.
    ASSERT_TRUE(quorix::save(dir.path(), loaded).ok());
    auto bad = bad_files();
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(read_all(bad[0]), text);
    struct stat st;
    ASSERT_EQ(::stat(bad[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // back() is the line the save added, since the line from the load comes before it.
    EXPECT_EQ(config_lines().back(), "[config] " + file().string() +
                                         " held settings that were not read as written; the file as it was is kept "
                                         "at " +
                                         bad[0].string() + " before this save replaces it");
    // What the save wrote holds the adjusted values in valid form, so it reads back equal and
    // without a further log line.
    EXPECT_EQ(quorix::load_config(dir.path()), loaded);

    // A second save makes no second copy.
    ASSERT_TRUE(quorix::save(dir.path(), with_origin("https://later")).ok());
    EXPECT_EQ(bad_files(), bad);
    // One line from the load and one from the first save. Reading the rewritten file and saving
    // again add none.
    EXPECT_EQ(config_lines().size(), 2u) << log_text();
  }
}

TEST_F(Store, EveryBadMemberOfAFileGetsALineOfItsOwn) {
  Config c = full_config();
  std::string text = quorix::write_config_pretty(c);
  text = replaced(text, R"("opacity": 60)", R"("opacity": 5)");
  text = replaced(text, R"("auto_enable_mic": false)", R"("auto_enable_mic": 0)");
  // An unknown kind leaves a bind with no usable target, so the whole bind goes, while the two
  // scalar members changed above fall back to a value.
  text = replaced(text, R"("kind": "common")", R"("kind": "house")");
  write_all(file(), text);
  Config loaded = quorix::load_config(dir.path());
  c.overlay.opacity = 20;
  c.auto_enable_mic = true;
  c.bindings.erase(c.bindings.begin());
  EXPECT_EQ(loaded, c);
  const std::string at = "[config] " + file().string() + ": ";
  EXPECT_EQ(config_lines(),
            (std::vector<std::string>{
                at + "bindings[0].target.kind: unknown variant `house`, expected one of `common`, `active`, `home`, "
                     "`net`, `simtx` at line 10 column 23; bindings[0] is left out",
                at + "overlay.opacity: integer `5` is outside 20 to 100 at line 51 column 16; read as 20",
                at + "auto_enable_mic: invalid type: integer `0`, expected a boolean at line 74 column 22; read as "
                     "the default, true",
            }));
}

// The file as written is kept before anything replaces it, or nothing does.
TEST_F(Store, ASaveThatCannotKeepTheFileAsWrittenIsRefused) {
  // The origin is valid and the flag is not, so the file loads in part. That is what obliges the
  // save to keep a copy first.
  const std::string text = R"({"server_origin": "https://q.example", "auto_enable_mic": "no"})";
  write_all(file(), text);
  Config loaded = quorix::load_config(dir.path());
  EXPECT_EQ(loaded.server_origin, "https://q.example");
  {
    FailingFs ffs;
    ffs.fail_write = std::make_error_code(std::errc::no_space_on_device);
    // Declared after ffs and so destroyed before it, which means the installed pointer is gone by
    // the time the object is. The other tests keep the same order.
    ScopedFs scope(&ffs);
    // The copy comes before the new file, so a full disk stops the save at the copy, and the error
    // speaks of the copy rather than of writing the configuration.
    auto s = quorix::save(dir.path(), loaded);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "not saved: " + file().string() +
                             " holds settings that were not read as written, and a copy of it could not be kept "
                             "beside it (No space left on device (os error 28)); saving now would lose them. Make "
                             "room in its folder, or move the file elsewhere, and save again.");
  }
  EXPECT_EQ(read_all(file()), text);
  EXPECT_EQ(names(), std::set<std::string>{"quorix.json"}) << "no partial copy is left";
  // Once there is room, the next save keeps it and goes ahead.
  ASSERT_TRUE(quorix::save(dir.path(), loaded).ok());
  // The refusal did not use up the duty to keep the text: the same Config saved again makes the
  // copy it could not make before.
  ASSERT_EQ(bad_files().size(), 1u);
  EXPECT_EQ(read_all(bad_files()[0]), text);
}

TEST_F(Store, TheFileAsWrittenIsKeptOnceWhateverTheRunsInBetween) {
  const std::string text = R"({"server_origin": "https://q.example", "auto_enable_mic": "no"})";
  // An earlier run kept it, then its save failed: the same text is not kept twice.
  write_all(dir.path() / "quorix.json.bad-1000", text);
  // A second kept file with other contents shows that the match is made on the text and not on the
  // mere presence of a bad file.
  write_all(dir.path() / "quorix.json.bad-2000", "{}");
  write_all(file(), text);
  Config loaded = quorix::load_config(dir.path());
  ASSERT_TRUE(quorix::save(dir.path(), loaded).ok());
  // Both are the files planted above. The log must name quorix.json.bad-1000, the one whose text
  // equals the file's.
  EXPECT_EQ(bad_files().size(), 2u);
  EXPECT_NE(log_text().find("the file as it was is kept at " + (dir.path() / "quorix.json.bad-1000").string()),
            std::string::npos)
      << log_text();

  // The file gone before the first save: the save replaces nothing, so nothing is kept.
  fs::remove(dir.path() / "quorix.json.bad-1000");
  write_all(file(), text);
  loaded = quorix::load_config(dir.path());
  // With quorix.json.bad-1000 removed as well, no file holds the text any more, so a save that
  // still insisted on a copy would have to create one and raise the count.
  fs::remove(file());
  ASSERT_TRUE(quorix::save(dir.path(), loaded).ok());
  // The one left is the planted quorix.json.bad-2000, not a new copy.
  EXPECT_EQ(bad_files().size(), 1u);
  // Nor is the text the next time the file is saved.
  ASSERT_TRUE(quorix::save(dir.path(), loaded).ok());
  EXPECT_EQ(bad_files().size(), 1u);
}

// Only a regular file of the user's own is the kept copy: a link holding the
// same text leads outside the folder, and another user's file can go at any
// time. Either way the text is kept in a file of its own.
TEST_F(Store, OnlyTheUsersOwnFileCountsAsTheKeptCopy) {
  const std::string text = R"({"server_origin": "https://q.example", "auto_enable_mic": "no"})";
  TempDir elsewhere;
  write_all(elsewhere.path() / "copy", text);
  struct Case {
    const char* label;
    // Puts something at the given path that holds the right text but must not be accepted as the
    // kept copy.
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a link to the same text", [&](const fs::path& p) { fs::create_symlink(elsewhere.path() / "copy", p); }},
      {"another user's file",
       [&](const fs::path& p) {
         write_all(p, text);
         // Giving a file to another user takes root or the matching capability, so this case
         // depends on the account that runs the tests. ASSERT leaves only the lambda, not the
         // test.
         ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing a link removes the link itself, so elsewhere/copy is still there after the first
    // case.
    for (const auto& p : bad_files()) fs::remove(p);
    const fs::path planted = dir.path() / "quorix.json.bad-1000";
    c.plant(planted);
    write_all(file(), text);
    Config loaded = quorix::load_config(dir.path());
    ASSERT_TRUE(quorix::save(dir.path(), loaded).ok());
    // The planted entry also matches the bad-file prefix, so it is filtered out by path and only
    // what the save created is counted.
    std::vector<fs::path> kept;
    for (const auto& p : bad_files())
      if (p != planted) kept.push_back(p);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(fs::is_symlink(kept[0]));
    EXPECT_EQ(read_all(kept[0]), text);
    EXPECT_NE(log_text().find("the file as it was is kept at " + kept[0].string()), std::string::npos) << log_text();
    // Writing the copy through the planted link would have changed this file outside the folder.
    EXPECT_EQ(read_all(elsewhere.path() / "copy"), text);
  }
}

TEST_F(Store, WhenRenameFailsTheBadFileIsCopiedAsideAndLaterReplaced) {
  FailingFs ffs;
  // Only the rename fails here. Reading and copying still work, which separates this case from the
  // next test, where nothing can rescue the file.
  ffs.fail_rename = std::make_error_code(std::errc::device_or_resource_busy);
  write_all(file(), "{broken");
  {
    ScopedFs scope(&ffs);
    quorix::load_config(dir.path());
  }
  auto bad = bad_files();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(read_all(bad[0]), "{broken");
  // The original stays in place because it could not be moved, so the same bytes now exist twice.
  EXPECT_EQ(read_all(file()), "{broken");
  EXPECT_NE(log_text().find("Your previous settings were kept at " + bad[0].string()), std::string::npos);
  // Nothing protects it: the next save replaces it.
  ASSERT_TRUE(quorix::save(dir.path(), with_origin("https://a")).ok());
  EXPECT_EQ(quorix::load_config(dir.path()).server_origin, "https://a");
}

TEST_F(Store, AFileNeitherReadableNorMovableIsNeverSavedOver) {
  FailingFs ffs;
  ffs.fail_read = std::make_error_code(std::errc::device_or_resource_busy);
  // With both the move and the copy refused, no second copy of the text exists, and that is what
  // makes the load protect the file from later saves.
  ffs.fail_rename = ffs.fail_copy = std::make_error_code(std::errc::device_or_resource_busy);
  write_all(file(), "{\"server_origin\": \"https://precious\"}");
  {
    ScopedFs scope(&ffs);
    EXPECT_EQ(quorix::load_config(dir.path()), quorix::default_config());
  }
  // A busy file may be released at any moment, so the read is tried five times before the load
  // gives up. Files that are too large or not regular get a single try, as tests further down
  // check.
  EXPECT_EQ(ffs.reads, 5);
  std::string log = log_text();
  EXPECT_NE(log.find("exists but could not be read (Device or resource busy (os error 16)) AND could not be moved "
                     "aside; starting with defaults. Nothing will be saved over it this session, so it survives -- "
                     "another program (an editor, a sync tool, antivirus) probably had it open. Restart QUORIX once "
                     "whatever holds it has let go."),
            std::string::npos)
      << log;

  std::string refusal = "not saved: " + file().string() +
                        " could not be read when QUORIX started, and saving now would overwrite your only copy of it. "
                        "Restart QUORIX to load it.";
  // The injected errors ended with the block above, so the disk would accept these saves. They are
  // refused because of what the load recorded, and each attempt must give the same message.
  for (int i = 0; i < 3; ++i) {
    auto s = quorix::save(dir.path(), with_origin("https://other"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), refusal);
  }
  EXPECT_EQ(read_all(file()), "{\"server_origin\": \"https://precious\"}");
  std::string after = log_text();
  // The first and last positions agree when the text occurs once, but also when it is absent,
  // since both are then npos. The next check rules out the second possibility.
  EXPECT_EQ(after.find("[config] " + refusal), after.rfind("[config] " + refusal)) << "logged more than once";
  EXPECT_NE(after.find("[config] " + refusal), std::string::npos);

  // Once the operator moves it away, saving works again.
  fs::rename(file(), dir.path() / "moved.json");
  EXPECT_TRUE(quorix::save(dir.path(), with_origin("https://other")).ok());
  EXPECT_EQ(quorix::load_config(dir.path()).server_origin, "https://other");
}

// Runs `call` on a thread of its own and waits for it to return. A call stuck
// on the FIFO is let go (the FIFO opened at both ends, then closed) so that the
// test can report it instead of hanging.
bool returns_without_blocking(const std::function<void()>& call, const fs::path& fifo) {
  // The future returned by std::async waits for its thread when it is destroyed. Returning false
  // at once would therefore hang just the same, so a stuck call has to be freed first.
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  // Repeated every 50 ms, because a call that was let go may open the FIFO again, for example when
  // it retries a read.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // On Linux, opening a FIFO for reading and writing does not wait for a partner. It supplies
    // the missing end to a blocked reader or writer, and closing it then gives a reader end of
    // file.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

TEST_F(Store, AFifoWhereAFileIsReadEndsInAClearMessage) {
  // As in the program: a write to a FIFO nobody reads fails instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string scope(64, 'a');
  const fs::path folder = dir.path();
  const fs::path log_folder = logs.path() / "net.quorix.client";
  struct Case {
    const char* label;
    fs::path fifo;
    // Makes the call; answers what it said.
    std::function<std::string()> call;
    // Matched as a part of the answer, since the table cannot know all of it: the name after
    // "quorix.json.bad-" ends in the time of the move.
    std::string said;
  } cases[] = {
      {"the configuration", folder / "quorix.json",
       [&] {
         // Runs on the helper's thread. A failed EXPECT there still fails the test, and the
         // default configuration shows that nothing was taken from the FIFO.
         EXPECT_EQ(quorix::load_config(folder), quorix::default_config());
         return log_text();
       },
       "[config] " + (folder / "quorix.json").string() +
           " is not a regular file but a FIFO (named pipe); starting with defaults. Your previous settings were kept "
           "at " +
           (folder / "quorix.json.bad-").string()},
      {"the configuration, when it cannot be moved aside", folder / "quorix.json",
       [&] {
         FailingFs ffs;
         ffs.fail_rename = std::make_error_code(std::errc::device_or_resource_busy);
         // Hides the outer string of the same name inside this lambda; the string is needed only
         // for the trust file.
         ScopedFs scope(&ffs);
         EXPECT_EQ(quorix::load_config(folder), quorix::default_config());
         return log_text();
       },
       "is not a regular file but a FIFO (named pipe) AND could not be moved aside; starting with defaults."},
      {"a kept-keys file", folder / "trust" / (scope + ".json"),
       [&] {
         auto loaded = quorix::load_trust(folder, scope);
         // A successful read answers "read", which matches no expected message, so it is reported
         // as a failure.
         return loaded ? std::string("read") : loaded.error();
       },
       "could not read the kept keys: not a regular file but a FIFO (named pipe)"},
      {"the log", log_folder / "quorix.log",
       [&] {
         ::testing::internal::CaptureStderr();
         // The log file itself is the FIFO here, so log_text() would open it and could block. The
         // answer is taken from standard error, where the line itself comes first and the
         // explanation after it.
         quorix::log("[test] a line");
         return ::testing::internal::GetCapturedStderr();
       },
       "[test] a line\n[log] " + (log_folder / "quorix.log").string() +
           " is not a regular file but a FIFO (named pipe), so log lines go to standard error only until it is "
           "removed\n"},
      {"the one-copy lock", folder / "quorix.lock",
       [&] {
         auto claim = quorix::claim_config_folder(folder, std::chrono::milliseconds(0));
         // A lock file that cannot be opened gives a claim of its own kind, with the reason in
         // why.
         EXPECT_EQ(claim.kind, quorix::CopyClaim::Kind::Unlocked);
         return claim.why;
       },
       (folder / "quorix.lock").string() + " cannot be opened: not a regular file but a FIFO (named pipe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    quorix::clear_protected_configs();
    // remove_all, because the trust case leaves a folder behind. mkfifo below fails if the name is
    // taken or its parent is missing, so clearing comes first and creating the parent second.
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
    fs::remove_all(log_folder);
    fs::create_directories(c.fifo.parent_path());
    ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
    // Filled on the other thread. The helper returns only after that call has ended, on both of
    // its paths, so reading the string afterwards is no race.
    std::string said;
    ASSERT_TRUE(returns_without_blocking([&] { said = c.call(); }, c.fifo)) << "blocked on the FIFO";
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

TEST_F(Store, AConfigurationThatIsNoFileIsSetAsideAtOnce) {
  struct Case {
    const char* label;
    // Creates the odd entry at the path of the configuration. The link leads to /dev/zero, which
    // has no end, so a load that simply read until end of file would not finish.
    std::function<void(const fs::path&)> make;
    std::string what;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file but a folder"},
      {"a socket",
       [](const fs::path& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a short fixed array, 108 bytes on Linux, so the temporary folder's path
         // must fit in it. The zeroed struct keeps the shortened copy terminated.
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         // bind() creates the socket's file, and the file outlives the descriptor, so nothing has
         // to listen on it.
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "is not a regular file but a socket"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is not a regular file but a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Links are removed without being followed, so clearing up after the device case leaves the
    // device alone.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    fs::remove(log_file());
    c.make(file());
    // No failure is set: the object is here for its count of reads.
    FailingFs ffs;
    {
      ScopedFs scope(&ffs);
      EXPECT_EQ(quorix::load_config(dir.path()), quorix::default_config());
    }
    EXPECT_EQ(ffs.reads, 1) << "what is no file is not tried again";
    EXPECT_EQ(bad_files().size(), 1u);
    // symlink_status looks at the name itself, so a link still in place would be noticed whatever
    // it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file()))) << "moved aside";
    EXPECT_NE(log_text().find("[config] " + file().string() + " " + c.what +
                              "; starting with defaults. Your previous settings were kept at "),
              std::string::npos)
        << log_text();
    // The next save writes an ordinary file in its place.
    ASSERT_TRUE(quorix::save(dir.path(), with_origin("https://a")).ok());
    EXPECT_EQ(quorix::load_config(dir.path()).server_origin, "https://a");
  }
}

TEST_F(Store, FailedWritesLeaveThePreviousFileAndNoTemporary) {
  ASSERT_TRUE(quorix::save(dir.path(), with_origin("https://old")).ok());
  const std::string before = read_all(file());
  struct Case {
    const char* label;
    // Says which step fails. A failed write stops the new contents before they are complete; a
    // failed rename stops them when the temporary is finished but not yet in place.
    bool write, rename;
  } cases[] = {{"write fails", true, false}, {"rename fails", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FailingFs ffs;
    if (c.write) ffs.fail_write = std::make_error_code(std::errc::no_space_on_device);
    if (c.rename) ffs.fail_rename = std::make_error_code(std::errc::permission_denied);
    ScopedFs scope(&ffs);
    auto s = quorix::save(dir.path(), with_origin("https://new"));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("could not write config: ")) << s.error();
    // The system's own code must reach the message: 28 is no space left, from the write, and 13 is
    // permission denied, from the rename.
    EXPECT_NE(s.error().find(c.write ? "(os error 28)" : "(os error 13)"), std::string::npos) << s.error();
    EXPECT_EQ(read_all(file()), before);
    EXPECT_EQ(names(), std::set<std::string>{"quorix.json"}) << "a temporary was left behind";
  }
}

TEST_F(Store, SaveNeverWritesThroughALinkPlantedBesideTheFile) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  write_all(victim, "keep");
  // A save that opened this plain temporary name would follow the link and overwrite the victim.
  // The final list of names shows that the link was neither followed nor replaced.
  fs::create_symlink(victim, dir.path() / "quorix.json.tmp");
  ASSERT_TRUE(quorix::save(dir.path(), with_origin("https://a")).ok());
  EXPECT_EQ(read_all(victim), "keep");
  EXPECT_EQ(quorix::load_config(dir.path()).server_origin, "https://a");
  EXPECT_FALSE(fs::is_symlink(file()));
  // Only the file and the planted link: the temporary was renamed over.
  EXPECT_EQ(names(), (std::set<std::string>{"quorix.json", "quorix.json.tmp"}));
}

TEST_F(Store, CopyingABadFileAsideNeverWritesThroughALink) {
  // The quarantine name is predictable (the time in seconds): plant a link at
  // every name the next few seconds can give.
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  write_all(victim, "keep");
  // Taken before the load, so the ten planted names cover the name the load would choose as long
  // as it runs within ten seconds.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (long long t = now; t < now + 10; ++t)
    fs::create_symlink(victim, dir.path() / ("quorix.json.bad-" + std::to_string(t)));
  write_all(file(), "{broken");
  FailingFs ffs;
  // Renaming would only replace a planted link. The copy has to create a file under the new name,
  // and that is where a link could be followed, so the rename is made to fail.
  ffs.fail_rename = std::make_error_code(std::errc::device_or_resource_busy);
  {
    ScopedFs scope(&ffs);
    EXPECT_EQ(quorix::load_config(dir.path()), quorix::default_config());
  }
  EXPECT_EQ(read_all(victim), "keep");
  std::vector<fs::path> copies;
  // The planted links match the prefix too; a real file among them is the copy, which must have
  // found a name not already taken.
  for (const auto& p : bad_files())
    if (!fs::is_symlink(p)) copies.push_back(p);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_all(copies[0]), "{broken");
  for (const auto& n : names()) EXPECT_FALSE(n.starts_with(quorix::kConfigTempPrefix)) << n;
}

TEST_F(Store, StaleTemporariesAreClearedAtLoad) {
  // An hour back is old enough to count as abandoned. Age decides, because the name alone cannot
  // tell a crashed save from one in progress.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"quorix.json.tmp", "quorix.json.tmp-0123456789abcdef"}) {
    // Half a document, as an interrupted save would leave it. It must be thrown away and not taken
    // for the configuration.
    write_all(dir.path() / name, "{\"server_origin\": \"https://half");
    fs::last_write_time(dir.path() / name, old);
  }
  // Fresh: another copy of the program may be in the middle of its save.
  write_all(dir.path() / "quorix.json.tmp-fedcba9876543210", "{");
  ASSERT_TRUE(quorix::save(dir.path(), with_origin("https://a")).ok());
  EXPECT_EQ(quorix::load_config(dir.path()).server_origin, "https://a");
  EXPECT_EQ(names(), (std::set<std::string>{"quorix.json", "quorix.json.tmp-fedcba9876543210"}));
}

TEST_F(Store, AFileOverTheSizeLimitIsSetAsideUnread) {
  // A valid configuration, padded: only the size is wrong with it.
  auto padded = [](size_t size) {
    std::string text = R"({"server_origin": "https://big"})";
    // Trailing spaces are valid JSON, so the padded text still parses. The size must be at least
    // the length of the text, or the unsigned subtraction wraps round.
    text.append(size - text.size(), ' ');
    return text;
  };
  struct Case {
    const char* label;
    // The limit is inclusive: exactly kConfigMaxBytes loads, one byte more does not.
    size_t size;
    bool rename_fails;
    bool loads;
  } cases[] = {
      {"exactly the limit", quorix::kConfigMaxBytes, false, true},
      {"one byte over", quorix::kConfigMaxBytes + 1, false, false},
      {"over, copied aside when it cannot be moved", quorix::kConfigMaxBytes + 4096, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& p : bad_files()) fs::remove(p);
    fs::remove(log_file());
    const std::string bytes = padded(c.size);
    write_all(file(), bytes);
    FailingFs ffs;
    if (c.rename_fails) ffs.fail_rename = std::make_error_code(std::errc::device_or_resource_busy);
    Config loaded;
    {
      ScopedFs scope(&ffs);
      loaded = quorix::load_config(dir.path());
    }
    if (c.loads) {
      EXPECT_EQ(loaded.server_origin, "https://big");
      EXPECT_TRUE(bad_files().empty());
      continue;
    }
    EXPECT_EQ(loaded, quorix::default_config());
    EXPECT_EQ(ffs.reads, 1) << "a file too large is not retried";
    // The limit applies to reading the configuration, not to keeping it: the last case is 4096
    // bytes over and must still be copied aside whole.
    auto bad = bad_files();
    ASSERT_EQ(bad.size(), 1u);
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of more
    // than 4 MiB.
    EXPECT_TRUE(read_all(bad[0]) == bytes) << "not kept byte for byte";
    EXPECT_EQ(config_lines(), std::vector<std::string>{"[config] " + file().string() +
                                                       " is larger than 4 MiB, far beyond any QUORIX configuration; "
                                                       "starting with defaults. Your previous settings were kept at " +
                                                       bad[0].string() +
                                                       " -- something other than QUORIX probably wrote it (a sync "
                                                       "conflict, a file copied over it)."});
  }
}

TEST_F(Store, TheSizeLimitIsReadBeforeTheContents) {
  // Sparse: a gigabyte on paper, nothing on disk; reading it would take the memory.
  write_all(file(), "{}");
  fs::resize_file(file(), std::uintmax_t{1} << 30);
  std::string out;
  // read_file is called directly to pin down where the refusal happens: the size is checked first,
  // and out stays empty.
  quorix::FileSystem real;
  EXPECT_EQ(real.read_file(file(), out, quorix::kConfigMaxBytes), std::errc::file_too_large);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(quorix::load_config(dir.path()), quorix::default_config());
  EXPECT_EQ(bad_files().size(), 1u);
}

TEST_F(Store, LeftOutPreferencesThatCannotBeKeptAsideSayHowToRecoverThem) {
  write_all(file(), R"({"prefs": {"theme": "light"}})");
  // The trailing underscore keeps the variable from hiding the namespace alias fs.
  FailingFs fs_;
  fs_.fail_write = std::make_error_code(std::errc::no_space_on_device);
  {
    ScopedFs scoped(&fs_);
    // Failing to keep the entry aside does not fail the load. The entry is still in quorix.json,
    // but the next save drops it, which is why the message asks for it to be copied out.
    EXPECT_TRUE(quorix::load_config(dir.path()).prefs.empty());
  }
  EXPECT_TRUE(asides().empty());
  EXPECT_EQ(names(), std::set<std::string>{"quorix.json"}) << "no partial file is left";
  EXPECT_EQ(config_lines(),
            std::vector<std::string>{"[config] " + file().string() +
                                     ": left out 1 page preferences (1 whose key is not quorix_ followed by a-z, 0-9 "
                                     "and _ within 64 bytes); the other settings loaded, and the next save writes the "
                                     "file without them. The left-out entries could not be kept aside (No space left "
                                     "on device (os error 28)): copy them out of the file before anything saves."});
}

TEST_F(Store, PreferencesOverTheStoresCapsAreLeftOutOnLoad) {
  nlohmann::json prefs = nlohmann::json::object();
  // Exactly at the value cap and so accepted; quorix_big below is one byte longer and is not.
  prefs["quorix_a_max"] = std::string(quorix::kPrefMaxValueBytes, 'v');
  // Two digits make key order the same as number order. Without the zero, k10 would sort before k2
  // and the cap would cut elsewhere.
  for (int i = 0; i < 70; ++i) prefs[fmt::format("quorix_k{:02}", i)] = "v";
  prefs["quorix_big"] = std::string(quorix::kPrefMaxValueBytes + 1, 'v');
  prefs["quorix_Bad"] = "v";
  prefs["theme"] = "v";
  // 7 characters of prefix and 58 more make 65, one over the key limit.
  prefs["quorix_" + std::string(58, 'a')] = "v";
  prefs["quorix_token"] = "secret";
  write_all(file(), nlohmann::json{{"server_origin", "https://kept"}, {"home_net", "n1"}, {"prefs", prefs}}.dump());

  Config c = quorix::load_config(dir.path());
  EXPECT_EQ(c.server_origin, "https://kept");
  EXPECT_EQ(c.home_net, "n1");
  // One long value and k00 to k62 make 1 + 63 = 64 keys, the cap.
  ASSERT_EQ(c.prefs.size(), quorix::kPrefMaxKeys);
  // Key order decides which fit under the cap: the long value, then k00 to k62.
  EXPECT_EQ(c.prefs.at("quorix_a_max").size(), quorix::kPrefMaxValueBytes);
  EXPECT_TRUE(c.prefs.count("quorix_k62"));
  EXPECT_FALSE(c.prefs.count("quorix_k63"));
  EXPECT_FALSE(c.prefs.count("quorix_token"));
  // Leaving out entries is not a failure to read: the file keeps its name and is not set aside as
  // bad.
  EXPECT_TRUE(bad_files().empty());
  // The counts add up: 76 entries less 64 kept leaves 12, which are the token, 3 bad keys
  // (quorix_Bad, theme and the 65-character one), 1 long value, and k63 to k69, 7 beyond the cap.
  EXPECT_EQ(config_lines(),
            std::vector<std::string>{"[config] " + file().string() +
                                     ": left out 12 page preferences (the sign-in token, which is never kept in "
                                     "quorix.json; 3 whose key is not quorix_ followed by a-z, 0-9 and _ within 64 "
                                     "bytes; 1 whose value is over 4096 bytes; 7 beyond the cap of 64 keys); the "
                                     "other settings loaded, and the next save writes the file without them. The "
                                     "left-out entries (all but the sign-in token) are kept in " +
                                     aside().string() + "."});
  // The token's value must not reach the log, even though the message mentions the token.
  EXPECT_EQ(config_lines()[0].find("secret"), std::string::npos);
  // What was left out, the token excepted, is in a private file of its own beside the configuration.
  nlohmann::json left = prefs;
  for (const char* kept : {"quorix_a_max", "quorix_token"}) left.erase(kept);
  // Eleven entries remain in the expected file: k63 to k69, quorix_big, quorix_Bad, theme and the
  // overlong key.
  for (int i = 0; i < 63; ++i) left.erase(fmt::format("quorix_k{:02}", i));
  EXPECT_EQ(nlohmann::json::parse(read_all(aside())), (nlohmann::json{{"prefs", left}}));
  struct stat st;
  ASSERT_EQ(::stat(aside().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), (std::set<std::string>{"quorix.json", aside().filename().string()})) << "no temporary is left";

  // The next save writes the configuration without them; the file beside it stays.
  ASSERT_TRUE(quorix::save(dir.path(), c));
  EXPECT_EQ(nlohmann::json::parse(read_all(aside())), (nlohmann::json{{"prefs", left}}));

  // A later load that leaves out more keeps them in a file of their own, the first one untouched.
  const fs::path first = aside();
  write_all(file(), R"({"prefs": {"theme": "light", "quorix_token": "secret"}})");
  fs::remove(log_file());
  quorix::load_config(dir.path());
  ASSERT_EQ(asides().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(read_all(first)), (nlohmann::json{{"prefs", left}}));
  for (const fs::path& p : asides()) {
    // Directory order is unspecified, so the new file is found as the one that is not the first.
    // It holds theme but not the token.
    if (p != first) {
      EXPECT_EQ(nlohmann::json::parse(read_all(p)), (nlohmann::json{{"prefs", {{"theme", "light"}}}}));
    }
  }
  ASSERT_EQ(config_lines().size(), 1u);
  EXPECT_NE(config_lines()[0].find("The left-out entries (all but the sign-in token) are kept in "), std::string::npos);

  // The token alone is never written anywhere.
  for (const fs::path& p : asides()) fs::remove(p);
  write_all(file(), R"({"prefs": {"quorix_token": "secret"}})");
  fs::remove(log_file());
  quorix::load_config(dir.path());
  // With the token as the only entry left out there is nothing that may be kept, so no file
  // appears and the message has no sentence about one.
  EXPECT_TRUE(asides().empty());
  EXPECT_EQ(config_lines(), std::vector<std::string>{"[config] " + file().string() +
                                                     ": left out 1 page preferences (the sign-in token, which is "
                                                     "never kept in quorix.json); the other settings loaded, and the "
                                                     "next save writes the file without them."});

  // A file within the caps loads as it is, silently.
  fs::remove(log_file());
  // The bare prefix with an empty value is the shortest entry the rules allow, and it must load
  // without a word.
  write_all(file(), R"({"prefs": {"quorix_": "", "quorix_theme": "dark"}})");
  EXPECT_EQ(quorix::load_config(dir.path()).prefs.size(), 2u);
  EXPECT_TRUE(config_lines().empty());
}

TEST_F(Store, SaveCreatesTheFolderOwnerOnlyAndReadsBack) {
  // Two levels are missing, so the save has to create the parent as well as the folder itself.
  fs::path nested = dir.path() / "a" / "net.quorix.client";
  Config c = with_origin("https://x");
  c.prefs["quorix_scale"] = "125";
  ASSERT_TRUE(quorix::save(nested, c).ok());
  struct stat st;
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((nested / "quorix.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(quorix::load_config(nested), c);

  FailingFs ffs;
  ffs.fail_mkdir = std::make_error_code(std::errc::read_only_file_system);
  ScopedFs scope(&ffs);
  // The folder "b" does not exist yet, so the save has to create it and meets the injected error
  // before any file is written.
  auto s = quorix::save(dir.path() / "b", c);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("could not create config directory: ")) << s.error();
}

TEST_F(Store, ConcurrentSavesNeverMixTheirContents) {
  std::vector<std::thread> threads;
  std::vector<Config> configs;
  for (int t = 0; t < 6; ++t) {
    Config c = with_origin("https://server-" + std::to_string(t));
    // Each thread's configuration has its own length, from 40 binds to 240. A short file written
    // over a long one, or two saves interleaved, would give text that equals none of the six.
    for (int b = 0; b < 40 * (t + 1); ++b)
      c.bindings.push_back({"b" + std::to_string(b), "F" + std::to_string(b % 24 + 1), {}, std::nullopt});
    configs.push_back(c);
  }
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // ASSERT leaves only this thread's function. Each thread uses its own entry of configs, and
      // the vector is no longer changed once the threads run.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(quorix::save(dir.path(), configs[t]).ok());
    });
  for (auto& t : threads) t.join();
  Config loaded = quorix::load_config(dir.path());
  // Which save came last is not fixed, so any of the six is right, provided it is whole.
  EXPECT_NE(std::find(configs.begin(), configs.end(), loaded), configs.end());
  EXPECT_TRUE(bad_files().empty());
}

TEST_F(Store, TheLiveConfigurationChangesOnlyAsEachWriterAsks) {
  struct Case {
    const char* label;
    bool save_first, save_fails;
    // The two orders differ only when the save is refused: save_then_replace leaves the old
    // configuration live, while replace_then_save keeps the new one live although the disk does
    // not have it.
    bool live_after, on_disk;
  } cases[] = {
      {"saved, then live", true, false, true, true},
      {"a refused save changes nothing", true, true, false, false},
      {"live, then saved", false, false, true, true},
      {"live first stays live when the save is refused, for the next save", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir here;
    // No file is written beforehand, so finding quorix.json afterwards means that this save put it
    // there.
    quorix::LiveConfig live(here.path(), with_origin("https://old"));
    FailingFs ffs;
    if (c.save_fails) ffs.fail_rename = std::make_error_code(std::errc::permission_denied);
    {
      ScopedFs scope(&ffs);
      quorix::LiveConfig::Writer writer(live);
      // The change starts from the live configuration, so the origin is the only member that
      // differs.
      Config next = writer.current();
      next.server_origin = "https://new";
      quorix::Status s = c.save_first ? writer.save_then_replace(next) : writer.replace_then_save(next);
      EXPECT_EQ(s.ok(), !c.save_fails);
    }
    EXPECT_EQ(live.snapshot().server_origin, c.live_after ? "https://new" : "https://old");
    EXPECT_EQ(fs::exists(here.path() / "quorix.json"), c.on_disk);
    if (c.on_disk) {
      EXPECT_EQ(quorix::load_config(here.path()), live.snapshot());
    }
  }
}

TEST(Origin, Normalisation) {
  struct Case {
    // Outer blanks go first, then trailing slashes: " ///  \t" becomes "///", then nothing, and
    // counts as no address. "q.example /" is refused for the space before its slash.
    const char* in;
    const char* out;  // nullptr: the failure text below
    const char* error;
  } cases[] = {
      {"  q.example.net//  ", "https://q.example.net", nullptr},
      {"\xE3\x80\x80q.example\xC2\xA0", "https://q.example", nullptr},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080", nullptr},
      {"https://Q.Example/Path?x=1", "https://Q.Example/Path?x=1", nullptr},
      {"HTTP://Q.EXAMPLE", "https://HTTP://Q.EXAMPLE", nullptr},
      {"q\texample", "https://q\texample", nullptr},
      {" ///  \t", nullptr, "Enter your QUORIX server address."},
      {"", nullptr, "Enter your QUORIX server address."},
      {"q example", nullptr, "Server address cannot contain spaces."},
      {"q.example /", nullptr, "Server address cannot contain spaces."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = quorix::normalize_server_origin(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Prefs, Rules) {
  // Breaks two rules at once, with 65 characters and capital letters. The expected error is the
  // one about length, so length is checked before the characters.
  const std::string k65 = "quorix_" + std::string(58, 'A');
  struct Case {
    std::string key;
    size_t value_bytes;
    // Texts are compared in full. The token rule matches the exact key, so quorix_tokenizer is
    // accepted, and a key with a quote or a line break is shown escaped.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"quorix_", 0, nullptr},
      {"quorix_tokenizer", 3, nullptr},
      {"quorix_" + std::string(57, 'a'), 4096, nullptr},
      {"quorix_token", 1, "quorix_token is the sign-in token; it is never stored in quorix.json"},
      {"theme", 1, "pref keys must start with \"quorix_\" (got \"theme\")"},
      {"quorix", 1, "pref keys must start with \"quorix_\" (got \"quorix\")"},
      {"quorix_Theme", 1, "pref key \"quorix_Theme\" has characters outside [a-z0-9_]"},
      {"quorix_a-b", 1, "pref key \"quorix_a-b\" has characters outside [a-z0-9_]"},
      {"quorix_\"x\n", 1, "pref key \"quorix_\\\"x\\n\" has characters outside [a-z0-9_]"},
      {k65, 1, "pref key is longer than 64 characters"},
      {"quorix_big", 4097, "pref \"quorix_big\" is 4097 bytes; the cap is 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::map<std::string, std::string> prefs;
    auto s = quorix::put_pref(prefs, c.key, std::string(c.value_bytes, 'v'));
    if (!c.error) {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(prefs.at(c.key).size(), c.value_bytes);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      // A refused entry leaves the map as it was.
      EXPECT_TRUE(prefs.empty());
    }
  }
}

TEST(Prefs, TheMapHoldsAtMost64Keys) {
  std::map<std::string, std::string> prefs;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(quorix::put_pref(prefs, "quorix_k" + std::to_string(i), "v").ok());
  // Replacing a key does not add one, so it works even when the map is full.
  EXPECT_TRUE(quorix::put_pref(prefs, "quorix_k5", "replaced").ok());
  EXPECT_EQ(prefs.at("quorix_k5"), "replaced");
  auto s = quorix::put_pref(prefs, "quorix_new", "v");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the prefs store already holds 64 keys; \"quorix_new\" was not added");
  EXPECT_EQ(prefs.size(), 64u);
}
