// The update flows end to end on 127.0.0.1: an HTTPS server with a test CA
// serves the manifest and a package signed by minisign; the package is a small
// shell script that writes a marker file with its arguments.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include "base/user_env.h"
#include "update/support.h"
#include "update/update.h"

// Drives the install, restart-and-update, periodic and start-up flows against a loopback server
// and compares what each leaves behind: log lines, the host's journal and events, the stored
// notice, the server's requests and the marker the package writes. The fixture's folders, CA, key
// and server last for a whole test, while table cases replace the host and call SetUp() again.
// SetUp() overwrites settings and options, so a case changes those after it, then publishes or
// replaces a route, then runs the flow. The tests at the end need no server and work on the host
// or the environment alone.
extern char** environ;

namespace quorix::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// printf reuses its format for each argument, so the installer's arguments and the two hand-off
// variables land one per line. With --passive as the single argument the marker holds three lines,
// the text handed() builds.
const std::string kScript =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$QUORIX_INSTALLED_PROGRAM\" \"$QUORIX_PROGRAM_PID\" > "
    "\"$QUORIX_TEST_MARKER\"\n";

// Comparisons with this are exact: a notice that also carried a reason would not be equal to it.
nlohmann::json notice(const std::string& state, const std::string& version) {
  return {{"state", state}, {"version", version}};
}

// The installer is a process of its own and may still be running when the flow returns, so this
// polls 200 times, 50 ms apart, for about 10 s. An empty file counts as not written yet, because
// the shell's redirection creates the marker before printf fills it.
std::optional<std::string> wait_for_file(const fs::path& p) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(p) && !test::read_file(p).empty()) return test::read_file(p);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Searching at position 0 alone makes this a prefix test. The list is complete before it is
// returned, so callers can delete the folders while they loop over it.
std::vector<fs::path> updater_folders(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().rfind("QUORIX-", 0) == 0) out.push_back(e.path());
  return out;
}

// Members are built in the order they are declared, and later ones use earlier ones: log, ca, key,
// marker and installed need dir, and server needs ca. Destruction runs the other way, so dir
// outlives what was built on it. Keep that order when adding a member.
class UpdateFlow : public ::testing::Test {
 public:
  // The package, program prefix and log live in dir; tmp becomes TMPDIR, so a search there for
  // updater folders is not mixed up with the test's own files.
  test::ScratchDir dir, tmp;
  test::LogCapture log{dir.path()};
  test::TestCa ca{dir.path()};
  test::MinisignKey key{dir.path()};
  test::TlsServer server{ca};
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
  fs::path marker = dir / "marker";
  // The install the installer replaces: a prefix as `cmake --install` lays it out.
  fs::path installed = dir / "prefix/bin/quorix";
  // What the installer is handed: the install mode, the program it replaces and
  // the process it waits for.
  std::string handed(pid_t pid = ::getpid()) { return fmt::format("--passive\n{}\n{}\n", installed.string(), pid); }

  // gtest runs this before each test, and table cases call it again by hand after they replace the
  // host, because a new host has none of these settings or options yet.
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("QUORIX_TEST_MARKER", marker.c_str(), 1);
    // The installer starts with the environment kept at the first start: this
    // case's marker and folders, not an earlier case's.
    forget_user_environment();
    host->settings = settings();
    // Makes the client accept the test server's certificate; a later case drops it to get a
    // certificate error.
    host->options.ca_file = ca.ca_cert;
    host->options.connect_timeout = 5s;
    host->options.manifest_timeout = 10s;
    host->options.download_timeout = 20s;
    host->options.installed_program = installed;
    // Lays out the prefix that installed_program points into. Cases that point it at a build
    // folder instead are answered that the updater is unavailable.
    fs::create_directories(installed.parent_path());
    fs::create_directories(dir / "prefix/share/quorix");
    test::write_file(installed, "");
    test::write_file(dir / "prefix/share/quorix/uninstall.sh", "");
  }

  // The install mode here is what reaches the package as its --passive argument.
  nlohmann::json settings() {
    return {{"updater",
             {{"endpoints", {server.url("/updates/latest.json")}},
              {"pubkey", key.pubkey_setting()},
              {"windows", {{"installMode", "passive"}}}}}};
  }

  // Publishes `version` with a package signed for `signed_as`'s installer and
  // served at /pkg/QUORIX.exe (or `url`). The route may be changed afterwards.
  void publish(const std::string& version, std::optional<std::string> url = std::nullopt,
               const std::string& signed_as = "", const std::string& package = kScript) {
    test::write_file(dir / "package", package);
    // The signature covers the package's bytes and its comment names an installer. Passing "1.2.4"
    // as signed_as while publishing 1.2.3 gives a manifest for 1.2.3 whose signature names
    // QUORIX_1.2.4_x64-setup.exe, with the bytes still correctly signed.
    std::string signature = key.sign(dir / "package", test::installer_comment(signed_as.empty() ? version : signed_as));
    // `url` changes only what the manifest says; the package itself is still served from this
    // server's own path.
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "test release"},
        {"platforms",
         {{"linux-x86_64", {{"url", url.value_or(server.url("/pkg/QUORIX.exe"))}, {"signature", signature}}}}}};
    server.route("/updates/latest.json", test::Route{200, manifest.dump()});
    server.route("/pkg/QUORIX.exe", test::Route{200, package});
  }

  // Looks at request paths, so a download counts as soon as it was asked for, however it ended.
  bool downloaded() {
    for (const auto& r : server.requests())
      if (r.rfind("/pkg/", 0) == 0) return true;
    return false;
  }
};

TEST_F(UpdateFlow, StartUpInstallVerifiesTheSignedPackageAndHandsOff) {
  // A shell that is not ready must not stop the update: the run still hands off, but logs one more
  // line and saves no window positions.
  for (bool shell_ready : {true, false}) {
    SCOPED_TRACE(shell_ready ? "shell ready" : "shell not ready");
    fs::remove(marker);
    fs::remove_all(dir / "net.quorix.client");
    // A hand-off leaves its folder in place, so the first run's must go before the second run can
    // expect exactly one.
    for (const auto& f : updater_folders(tmp.path())) fs::remove_all(f);
    host = std::make_shared<test::FakeHost>();
    SetUp();
    host->shell_ready = shell_ready;
    publish("1.2.3");

    InstallResult r = install_update(host, std::nullopt);
    // The codes across these tests are 0 for a hand-off, 1 for nothing newer, 2 for no usable
    // updater, 3 for a failed check, 4 for a refused release and 5 for a failed download or
    // package check.
    EXPECT_EQ(r.code, 0) << r.reason;
    std::vector<std::string> lines = {"[update] 1.2.3 available", "[update] 1.2.3 downloaded; installing",
                                      "[update] handing off to the installer; it relaunches QUORIX when done"};
    if (!shell_ready) lines.push_back("[update] window positions were not saved -- the shell state was not ready");
    EXPECT_EQ(log.lines(), lines);
    // The order matters as much as the entries: the page hears of the update first, binds and
    // positions are dealt with while the program still runs, and the exit comes last.
    EXPECT_EQ(host->journal(),
              (std::vector<std::string>{"emit quorix://update {\"state\":\"updating\",\"version\":\"1.2.3\"}",
                                        shell_ready ? "release binds and save positions" : "shell not ready",
                                        "cleanup before exit", "exit 0"}));
    // The fake host's exit returns, so the notice can still be read after the hand-off.
    EXPECT_EQ(update_status(*host), notice("updating", "1.2.3"));

    auto folders = updater_folders(tmp.path());
    ASSERT_EQ(folders.size(), 1u);
    // The version must be readable from the folder's name alone, without looking inside.
    EXPECT_TRUE(leftover_folder_version(folders[0].filename().string(), "QUORIX") == "1.2.3") << folders[0];
    struct stat st;
    ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
    // With mode 0700 other ordinary accounts cannot enter the folder or replace the installer in
    // it before it runs.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test::read_file(folders[0] / "QUORIX_1.2.3_x64-setup.exe"), kScript);
    // The expected process id is the test's own, because the flow ran inside this process.
    EXPECT_EQ(wait_for_file(marker), handed());
  }
}

TEST_F(UpdateFlow, TheHandOffEndsTheProcessWithCodeZero) {
  publish("1.2.3");
  // Here the exit is real and would end the test program, so the flow runs in a separate probe
  // that gets the endpoint, key, CA file and installed program as arguments.
  std::vector<std::string> argv = {QUORIX_HANDOFF_PROBE, server.url("/updates/latest.json"), key.pubkey_setting(),
                                   ca.ca_cert.string(), installed.string()};
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which must stay alive and unchanged until the
  // spawn.
  for (auto& a : argv) args.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  pid_t pid;
  // Passing this process's environment on gives the probe the marker path and TMPDIR that SetUp()
  // set.
  ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A probe killed by a signal has no exit code, so this comes before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The installer must be told to wait for the probe, the process that handed off, and not for the
  // test.
  EXPECT_EQ(wait_for_file(marker), handed(pid));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[update] 1.2.3 available",
                                      "[probe] emit quorix://update {\"state\":\"updating\",\"version\":\"1.2.3\"}",
                                      "[update] 1.2.3 downloaded; installing",
                                      "[update] handing off to the installer; it relaunches QUORIX when done",
                                      "[probe] released binds and saved positions", "[probe] cleaned up"}));
}

TEST_F(UpdateFlow, RefusedReleasesAreLoggedPublishedAsFailedAndNeverDownloaded) {
  // No server is needed on this port, since the release is to be refused from the address in the
  // manifest.
  const std::string other_port = fmt::format("https://127.0.0.1:{}", server.port() + 1);
  const std::string by_name = fmt::format("https://localhost:{}", server.port());
  // The last case breaks both rules and expects the signature's reason, which fixes the order of
  // the checks: the installer's name is reported ahead of the download's address.
  struct Case {
    const char* label;
    std::string url;
    std::string signed_as;
    std::string reason;
  } cases[] = {
      {"another version's installer", server.url("/pkg/QUORIX.exe"), "1.2.4",
       "its signature is for QUORIX_1.2.4_x64-setup.exe, not QUORIX_1.2.3_x64-setup.exe"},
      {"download on another port", other_port + "/pkg/QUORIX.exe", "",
       "its download is on " + other_port + ", not the update server"},
      {"download by host name, endpoint by address", by_name + "/pkg/QUORIX.exe", "",
       "its download is on " + by_name + ", not the update server"},
      {"both rules broken", other_port + "/pkg/QUORIX.exe", "1.2.4",
       "its signature is for QUORIX_1.2.4_x64-setup.exe, not QUORIX_1.2.3_x64-setup.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "net.quorix.client");
    host = std::make_shared<test::FakeHost>();
    SetUp();
    publish("1.2.3", c.url, c.signed_as);
    InstallResult r = install_update(host, std::nullopt);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.reason, c.reason);
    // This is the whole log: a refused release gets no "available" line before the refusal.
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "[update] manifest says 1.2.3 but {} -- refusing it; staying on this build", c.reason)});
    // A refusal goes straight to failed, with no updating notice before it, because no download
    // was begun.
    EXPECT_EQ(host->events(), std::vector<nlohmann::json>{notice("failed", "1.2.3")});
    EXPECT_EQ(update_status(*host), notice("failed", "1.2.3"));
    EXPECT_FALSE(downloaded());
  }
}

TEST_F(UpdateFlow, FailedOrAbandonedDownloadsInstallNothing) {
  // Exactly the cap, which must still be accepted as a length; adding one "x" makes the body one
  // byte too long. The declared length 67108865 in the table is 64 * 1024 * 1024 + 1, also one
  // byte over.
  const std::string big(kDownloadCap, 'x');
  // The table separates failures in the transfer from failures in the signature check. A body of
  // exactly the cap gets as far as the signature and fails there, while one byte more is abandoned
  // as too long. The slow case alone is meant to fail on time, with a 1 s limit against 60 s for
  // the others.
  struct Case {
    const char* label;
    test::Route route;
    // A ceiling, not a speed goal: 64 MB through a sanitizer build on a busy
    // machine can take longer than 20 s.
    std::chrono::milliseconds timeout;
    std::string reason;  // a part of the reason
    // Whether the body's end was reached; an abandoned body may or may not get
    // there, depending on whether the transfer had to wait after the cap.
    std::optional<bool> reached_the_end;
  } cases[] = {
      {"a 404 answer", test::Route{404, "gone"}, 60s, "`Download request failed with status: 404 Not Found`", false},
      {"a redirect is not followed", test::Route{302, "", std::nullopt, {"Location: " + server.url("/pkg/QUORIX.exe")}},
       60s, "`Download request failed with status: 302 Found`", false},
      {"a changed package", test::Route{200, kScript + "rm -rf ~\n"}, 60s, "does not match its contents", true},
      {"a declared length past the cap", test::Route{200, kScript, "67108865"}, 60s,
       "the download ran past 64 MB and was abandoned", std::nullopt},
      {"a body past the cap without a length", test::Route{200, big + "x", ""}, 60s,
       "the download ran past 64 MB and was abandoned", std::nullopt},
      {"a body of exactly the cap goes on to the signature check", test::Route{200, big, ""}, 60s,
       "does not match its contents", true},
      {"too slow in all", test::Route{200, kScript, std::nullopt, {}, 100ms}, 1s, "timed out", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "net.quorix.client");
    host = std::make_shared<test::FakeHost>();
    SetUp();
    // Must follow SetUp(), which has just put the usual 20 s on this host.
    host->options.download_timeout = c.timeout;
    publish("1.2.3");
    // Must follow publish(), which would otherwise put the good package back on this path. The
    // manifest and signature stay valid, so the download or its contents are what fails.
    server.route("/pkg/QUORIX.exe", std::move(c.route));  // each case serves once
    InstallResult r = install_update(host, std::nullopt);
    EXPECT_EQ(r.code, 5);
    EXPECT_THAT(r.reason, HasSubstr(c.reason));
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The first and last lines are fixed for each case. What stands between them is checked below,
    // and only where the case settles whether the whole body arrives.
    EXPECT_EQ(lines.front(), "[update] 1.2.3 available");
    EXPECT_EQ(lines.back(), "[update] 1.2.3 failed: " + r.reason);
    if (c.reached_the_end) {
      EXPECT_EQ(log.has("[update] 1.2.3 downloaded; installing"), *c.reached_the_end);
    }
    // Unlike a refusal, a failed download was announced first, so the page sees updating and then
    // failed.
    EXPECT_EQ(host->events(), (std::vector<nlohmann::json>{notice("updating", "1.2.3"), notice("failed", "1.2.3")}));
    // After a failure no installer needs the folder, so none may be left behind, whereas a
    // hand-off leaves one.
    EXPECT_TRUE(updater_folders(tmp.path()).empty());
  }
}

TEST_F(UpdateFlow, ChecksThatFindNothingOrFailPublishNothing) {
  // The running version is 1.2.2 in these cases: publishing 1.2.2 or 1.2.1 finds nothing newer,
  // while 1.2.3 would be an update.
  struct Case {
    const char* label;
    // Takes the fixture as an argument because the table is built before the loop prepares each
    // case; it runs after SetUp(), so its changes to the new host last.
    std::function<void(UpdateFlow&)> arrange;
    int code;
    std::string line;  // a part of the one log line; empty for none
  } cases[] = {
      {"nothing newer", [](UpdateFlow& f) { f.publish("1.2.2"); }, 1, ""},
      {"an older release", [](UpdateFlow& f) { f.publish("1.2.1"); }, 1, ""},
      {"the manifest is missing",
       [](UpdateFlow& f) {
         f.server.route("/updates/latest.json", test::Route{404, ""});
       },
       3, "[update] check failed: the update server answered 404 Not Found"},
      {"a manifest redirect is not followed",
       [](UpdateFlow& f) {
         f.server.route("/updates/latest.json",
                        test::Route{301, "", std::nullopt, {"Location: https://example.test/"}});
       },
       3, "[update] check failed: the update server answered 301 Moved Permanently"},
      {"a version that is not semantic", [](UpdateFlow& f) { f.publish("1.2.3/../../x"); }, 3,
       "[update] check failed: the release manifest's version 1.2.3/../../x is not a semantic version"},
      {"a server the system CA store does not trust",
       [](UpdateFlow& f) {
         f.publish("1.2.3");
         // The release itself is good, so the certificate check is the one thing left to fail.
         f.host->options.ca_file.reset();
       },
       3, "[update] check failed: SSL certificate problem"},
      {"no verification key",
       [](UpdateFlow& f) {
         f.publish("1.2.3");
         f.host->settings["updater"]["pubkey"] = "";
       },
       2, "[update] updater unavailable: the update verification key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "net.quorix.client");
    host = std::make_shared<test::FakeHost>();
    SetUp();
    c.arrange(*this);
    InstallResult r = install_update(host, std::nullopt);
    EXPECT_EQ(r.code, c.code) << r.reason;
    auto lines = log.lines();
    if (c.line.empty()) {
      // Finding nothing newer is the ordinary result and leaves no line in the log.
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], StartsWith(c.line));
    }
    EXPECT_TRUE(host->events().empty());
    // With no notice stored the status is JSON null, which compares equal to nullptr.
    EXPECT_EQ(update_status(*host), nullptr);
  }
}

TEST_F(UpdateFlow, RestartAndUpdateAnswersWhyNothingInstalled) {
  const std::string kOpening = "[update] operator asked to restart and update";
  // Each case gives the opening log line, the start of the answer shown to the operator and the
  // notices published on the way.
  struct Case {
    const char* label;
    // No value, an empty string and a string of blanks all count as no version asked for; the
    // blank case includes the Unicode space U+2003. A real version keeps its surrounding spaces,
    // so " 1.2.3 " comes back unchanged in the log, answer and notice.
    std::optional<std::string> version;
    std::function<void(UpdateFlow&)> arrange;
    std::string opening;
    std::string answer;  // the answer begins with this
    // When a version was asked for, the failed notice names that one, even if another was being
    // installed: asking for 1.2.3 while 1.2.4 fails to download gives updating 1.2.4, then failed
    // 1.2.3. With no version asked, finding nothing newer publishes nothing, but a refusal still
    // names the manifest's release.
    std::vector<nlohmann::json> events;
  } cases[] = {
      {"no version, nothing newer",
       std::nullopt,
       [](UpdateFlow& f) { f.publish("1.2.2"); },
       "[update] operator asked to restart and update",
       "nothing newer than 1.2.2 is published",
       {}},
      {"a blank version",
       " \t\u2003",
       [](UpdateFlow& f) { f.publish("1.2.2"); },
       "[update] operator asked to restart and update",
       "nothing newer than 1.2.2 is published",
       {}},
      {"an empty version",
       "",
       [](UpdateFlow& f) { f.publish("1.2.2"); },
       "[update] operator asked to restart and update",
       "nothing newer than 1.2.2 is published",
       {}},
      {"a withdrawn version",
       "1.2.3",
       [](UpdateFlow& f) { f.publish("1.2.2"); },
       "[update] operator asked to restart and update to 1.2.3",
       "nothing newer than 1.2.2 is published any more (1.2.3 was withdrawn)",
       {notice("failed", "1.2.3")}},
      {"a version with spaces",
       " 1.2.3 ",
       [](UpdateFlow& f) { f.publish("1.2.2"); },
       "[update] operator asked to restart and update to  1.2.3 ",
       "nothing newer than 1.2.2 is published any more ( 1.2.3  was withdrawn)",
       {notice("failed", " 1.2.3 ")}},
      {"another release fails to download",
       "1.2.3",
       [](UpdateFlow& f) {
         f.publish("1.2.4");
         f.server.route("/pkg/QUORIX.exe", test::Route{404, ""});
       },
       "[update] operator asked to restart and update to 1.2.3",
       "the update did not install (",
       {notice("updating", "1.2.4"), notice("failed", "1.2.3")}},
      {"refused without a version",
       std::nullopt,
       [](UpdateFlow& f) { f.publish("1.2.3", std::nullopt, "1.2.0"); },
       "[update] operator asked to restart and update",
       "the published update was refused: its signature is for QUORIX_1.2.0_x64-setup.exe, not "
       "QUORIX_1.2.3_x64-setup.exe",
       {notice("failed", "1.2.3")}},
      {"no updater",
       "1.2.3",
       [](UpdateFlow& f) { f.host->settings = nlohmann::json::object(); },
       "[update] operator asked to restart and update to 1.2.3",
       "the updater is unavailable (the updater settings are missing)",
       {notice("failed", "1.2.3")}},
      {"a copy that was never installed (a build folder's)",
       "1.2.3",
       [](UpdateFlow& f) {
         // A good release is on offer, so the program's location is the one thing that stops the
         // install.
         f.publish("1.2.3");
         f.host->options.installed_program = f.dir / "build/bin/quorix";
       },
       "[update] operator asked to restart and update to 1.2.3",
       "the updater is unavailable (QUORIX at ",
       {notice("failed", "1.2.3")}},
      {"the server cannot be asked",
       "1.2.3",
       [](UpdateFlow& f) {
         f.server.route("/updates/latest.json", test::Route{500, ""});
       },
       "[update] operator asked to restart and update to 1.2.3",
       "the update server could not be asked (the update server answered 500 Internal Server Error)",
       {notice("failed", "1.2.3")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "net.quorix.client");
    host = std::make_shared<test::FakeHost>();
    SetUp();
    c.arrange(*this);
    auto answer = update_install_now(host, c.version);
    // An answer means nothing was installed and says why; a hand-off gives none.
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, StartsWith(c.answer));
    auto lines = log.lines();
    // The opening and closing lines are checked; a case that got as far as a release logs more
    // between them.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), c.opening);
    // The 4 skips " to ": an opening that ends in "update to 1.2.3" gives "1.2.3", and one that
    // ends in "to  1.2.3 " keeps the version's own spaces. An opening no longer than kOpening
    // named no version, and the log then writes "?".
    std::string asked = c.opening.size() > kOpening.size() ? c.opening.substr(kOpening.size() + 4) : "?";
    EXPECT_EQ(lines.back(), fmt::format("[update] restart-and-update asked for {}, but {}", asked, *answer));
    EXPECT_EQ(host->events(), c.events);
  }
}

// The version comes from the page, which has it from the server: it chooses
// nothing, and it cannot write a line of its own into the log.
TEST_F(UpdateFlow, RestartAndUpdateInstallsOnlyWhatTheManifestNames) {
  struct Case {
    const char* label;
    std::string version;
    // A line break becomes a backslash and an n, a carriage return a backslash and an r, and the
    // escape character \x1b, while printable text such as [2J stays. The whole version therefore
    // stays on one log line.
    std::string logged;  // as the log lines write it
  } cases[] = {
      {"a version nobody published", "9.9.9", "9.9.9"},
      {"a path", "../../../bin/sh", "../../../bin/sh"},
      {"a forged log line", "1.2.4\n[update] 6.6.6 downloaded; installing\r\x1b[2J",
       "1.2.4\\n[update] 6.6.6 downloaded; installing\\r\\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "net.quorix.client");
    for (const auto& f : updater_folders(tmp.path())) fs::remove_all(f);
    host = std::make_shared<test::FakeHost>();
    SetUp();
    publish("1.2.3");
    // No answer means the hand-off went through: 1.2.3 is installed whatever version was asked
    // for, because the manifest decides.
    EXPECT_EQ(update_install_now(host, c.version), std::nullopt);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"[update] operator asked to restart and update to " + c.logged,
                                        "[update] 1.2.3 available", "[update] 1.2.3 downloaded; installing",
                                        "[update] handing off to the installer; it relaunches QUORIX when done"}));
    auto folders = updater_folders(tmp.path());
    ASSERT_EQ(folders.size(), 1u);
    // The folder and the file below are named after the manifest's version, so text like
    // ../../../bin/sh from the request has no part in a path.
    EXPECT_TRUE(leftover_folder_version(folders[0].filename().string(), "QUORIX") == "1.2.3") << folders[0];
    EXPECT_TRUE(fs::exists(folders[0] / "QUORIX_1.2.3_x64-setup.exe"));
    EXPECT_EQ(update_status(*host), notice("updating", "1.2.3"));
  }
  // A refusal names the asked version on one line too.
  fs::remove_all(dir / "net.quorix.client");
  host = std::make_shared<test::FakeHost>();
  SetUp();
  publish("1.2.2");
  auto answer = update_install_now(host, "1.2.4\n[boot] forged");
  ASSERT_TRUE(answer);
  // The answer and the notice keep the line break as it was given; the escaping is applied to the
  // log lines.
  EXPECT_EQ(*answer, "nothing newer than 1.2.2 is published any more (1.2.4\n[boot] forged was withdrawn)");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[update] operator asked to restart and update to 1.2.4\\n[boot] forged",
                                      "[update] restart-and-update asked for 1.2.4\\n[boot] forged, but nothing newer "
                                      "than 1.2.2 is published any more (1.2.4\\n[boot] forged was withdrawn)"}));
  EXPECT_EQ(host->events(), std::vector<nlohmann::json>{notice("failed", "1.2.4\n[boot] forged")});
}

TEST_F(UpdateFlow, PeriodicCheckAdvertisesButNeverTakesBackAnInstallsNotice) {
  // An offer may replace an empty notice or an earlier offer. Any other stored state, including
  // one that is not text, stays as it is, and no event is sent; `published` is empty for those
  // cases.
  struct Case {
    const char* label;
    std::optional<nlohmann::json> stored;
    bool registered;
    std::optional<nlohmann::json> published;
  } cases[] = {
      {"nothing stored", std::nullopt, true, notice("available", "1.2.4")},
      {"an earlier offer", notice("available", "1.2.3"), true, notice("available", "1.2.4")},
      {"an install under way", notice("updating", "1.2.4"), true, std::nullopt},
      {"a failed install", notice("failed", "1.2.3"), true, std::nullopt},
      {"a state that is not text", nlohmann::json{{"state", 1}, {"version", "1.2.3"}}, true, std::nullopt},
      {"no notice registered", std::nullopt, false, notice("available", "1.2.4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "net.quorix.client");
    host = std::make_shared<test::FakeHost>();
    SetUp();
    // With no notice registered there is nowhere to store the offer, yet the event must still go
    // out.
    host->notice_registered = c.registered;
    // Stored directly and not published, so it adds no event of its own to the list checked below.
    if (c.stored) host->notice.store(*c.stored);
    publish("1.2.4");
    // The call answers JSON null without the result; the check runs as a task on the host, so the
    // log and events are read after waiting for it.
    EXPECT_EQ(update_check_now(host), nullptr);
    host->wait_for_tasks();
    // The release is logged even in the cases where its notice is held back.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[update] 1.2.4 available (periodic check)"});
    EXPECT_EQ(host->events(), c.published ? std::vector<nlohmann::json>{*c.published} : std::vector<nlohmann::json>{});
    if (c.registered) {
      // Where nothing was published, the notice stored before the check must still be there
      // unchanged.
      EXPECT_EQ(update_status(*host), c.published ? *c.published : *c.stored);
    }
    EXPECT_FALSE(downloaded());
  }
}

// check_update() is called directly, so each result is in the log when it returns and no waiting
// is needed. The three checks share one host and one log, which fixes the order of the lines
// below.
TEST_F(UpdateFlow, PeriodicCheckLogsRefusalsAndPublishesNothing) {
  const std::string other = fmt::format("https://127.0.0.1:{}", server.port() + 1);
  publish("1.2.4", other + "/pkg/QUORIX.exe");
  check_update(host);
  publish("1.2.4", std::nullopt, "1.2.5");
  check_update(host);
  // A number in place of the key's text is reported as no key configured at all, not as a
  // malformed one.
  host->settings["updater"]["pubkey"] = 5;
  check_update(host);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                fmt::format("[update] manifest says 1.2.4 but its download is on {}, not the update server -- not "
                            "advertising it (periodic check)",
                            other),
                "[update] manifest says 1.2.4 but its signature is for QUORIX_1.2.5_x64-setup.exe, not "
                "QUORIX_1.2.4_x64-setup.exe -- not advertising it (periodic check)",
                "[update] periodic check unavailable: no update verification key is configured"}));
  EXPECT_TRUE(host->events().empty());
}

// The engine's malloc settings are its own: the installer runs with the
// user's GLIBC_TUNABLES, and with the variables the hand-off names for it.
TEST_F(UpdateFlow, TheInstallerStartsWithTheUsersEnvironment) {
  // The order of these steps is what the test rests on: the old copy is dropped, the user's values
  // are set and kept, and only then does the engine change GLIBC_TUNABLES for itself. The process
  // and the kept copy now differ by arena_max, so the installer's output shows which one it was
  // given.
  forget_user_environment();
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.check=0", 1);
  ::setenv(std::string(kInstalledProgramVar).c_str(), "left over from another hand-off", 1);
  keep_user_environment();
  set_for_engine("GLIBC_TUNABLES", "glibc.malloc.check=0:glibc.malloc.arena_max=2");
  // The package writes to a .part file and renames it once complete. wait_for_file() takes the
  // first non-empty marker it sees, which could otherwise be half of the list.
  publish("1.2.3", std::nullopt, "",
          "#!/bin/sh\nenv > \"$QUORIX_TEST_MARKER.part\" && mv \"$QUORIX_TEST_MARKER.part\" \"$QUORIX_TEST_MARKER\"\n");
  InstallResult r = install_update(host, std::nullopt);
  ASSERT_EQ(r.code, 0) << r.reason;
  const std::optional<std::string> env = wait_for_file(marker);
  ASSERT_TRUE(env);
  std::vector<std::string> seen;
  std::istringstream lines(*env);
  for (std::string line; std::getline(lines, line);) {
    // Everything before the first "=" is the name; values such as glibc.malloc.check=0 contain
    // further ones.
    const std::string name = line.substr(0, line.find('='));
    if (name == "GLIBC_TUNABLES" || name == kInstalledProgramVar || name == kProgramPidVar) seen.push_back(line);
  }
  // env prints in no promised order. Sorting keeps duplicates, so a left-over kInstalledProgramVar
  // entry beside the new one would appear as a fourth line and fail the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"GLIBC_TUNABLES=glibc.malloc.check=0",
                                            fmt::format("{}={}", kInstalledProgramVar, installed.string()),
                                            fmt::format("{}={}", kProgramPidVar, ::getpid())}));
  ::unsetenv("GLIBC_TUNABLES");
  ::unsetenv(std::string(kInstalledProgramVar).c_str());
  // Drops the copy kept here, so later tests do not start from this test's variables.
  forget_user_environment();
}

TEST_F(UpdateFlow, OnlyOneHandOffRunsAtATime) {
  publish("1.2.3");
  // Both threads use the same host and release, so their hand-offs compete for the same journal.
  std::thread a([this] { install_update(host, std::nullopt); });
  std::thread b([this] { install_update(host, std::nullopt); });
  a.join();
  b.join();
  std::vector<std::string> handoff;
  // Notices are left out because one flow may announce its update while the other is handing off;
  // only the hand-off steps have a fixed order.
  for (const auto& j : host->journal())
    if (j.rfind("emit", 0) != 0) handoff.push_back(j);
  // Two complete sequences, one after the other; overlapping hand-offs would mix their steps. The
  // second can run at all because the fake host's exit returns.
  EXPECT_EQ(handoff, (std::vector<std::string>{"release binds and save positions", "cleanup before exit", "exit 0",
                                               "release binds and save positions", "cleanup before exit", "exit 0"}));
}

// Whether this copy can be replaced at all is known without the network: a
// build folder's copy asks nothing of the update server, at any start.
TEST_F(UpdateFlow, ACopyNoInstallerMayReplaceFetchesNothing) {
  publish("1.2.3");
  // Replaces the prefix SetUp() laid out with a path that belongs to no install.
  host->options.installed_program = dir / "build/quorix";
  InstallResult r = install_update(host, std::nullopt);
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.reason, StartsWith("QUORIX at " + (dir / "build/quorix").string() + " was not installed"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[update] updater unavailable: " + r.reason});
  // Not even the manifest was asked for, although a newer release was published.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(host->events().empty());
}

// The installer could not install 1.2.3 and started this run on the version
// still installed, saying why.
TEST_F(UpdateFlow, ARunAfterAFailedInstallSaysWhyAndDoesNotHandThatReleaseOverAgain) {
  const std::string reason =
      "its program cannot be unpacked in /opt/q: tar: ./bin/quorix: Cannot write: No space left on device";
  const std::string reported = "[update] 1.2.3 failed: " + reason;
  // Written out in full because notice() has no reason, and this one must carry it to the page.
  const nlohmann::json failed = {{"state", "failed"}, {"version", "1.2.3"}, {"reason", reason}};
  // The earlier failure holds back one release, and only at start-up: a newer one is installed as
  // usual, and the operator can still ask for the same one again.
  struct Case {
    const char* label;
    std::string published;
    std::optional<std::string> asked;  // on the operator's word; at start-up otherwise
    bool hands_off;
  } cases[] = {
      {"the same release at start-up", "1.2.3", std::nullopt, false},
      {"a newer release at start-up", "1.2.4", std::nullopt, true},
      {"the same release on the operator's word", "1.2.3", "1.2.3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "net.quorix.client");
    // A marker left by an earlier case would satisfy wait_for_file() at once and hide an installer
    // that never ran.
    fs::remove(marker);
    for (const auto& f : updater_folders(tmp.path())) fs::remove_all(f);
    host = std::make_shared<test::FakeHost>();
    SetUp();
    // Belongs to the host just created, so the report has to be given again for each case.
    host->failure = InstallerFailure{"1.2.3", reason};
    publish(c.published);
    // The two entry points treat the earlier failure differently: the start-up run reports it and
    // skips that release, while the operator's request goes ahead without repeating the report.
    if (c.asked) {
      EXPECT_EQ(update_install_now(host, c.asked), std::nullopt);
    } else {
      run_launch_update(host);
    }
    auto lines = log.lines();
    auto events = host->events();
    ASSERT_FALSE(lines.empty());
    if (!c.asked) {
      // Reported first, whatever the server publishes now.
      EXPECT_EQ(lines.front(), reported);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.front(), failed);
    } else {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), reported), 0);
    }
    auto journal = host->journal();
    // The exit is a step of the hand-off, so counting it shows whether one took place, and that it
    // took place once.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "exit 0"), c.hands_off ? 1 : 0);
    // The case without a download has to stay first: the server is shared by all cases and its
    // request list is not cleared here, so a later case may still see earlier requests.
    EXPECT_EQ(downloaded(), c.hands_off);
    if (c.hands_off) {
      EXPECT_EQ(wait_for_file(marker), handed());
    } else {
      // These two lines are the whole log, so the skipped release is not announced as available
      // either.
      EXPECT_EQ(lines,
                (std::vector<std::string>{
                    reported, "[update] 1.2.3 is not handed to its installer again until the next start: " + reason}));
      // The first report is the single event; skipping the release adds no second notice, and the
      // reason stays readable in the status.
      EXPECT_EQ(events, std::vector<nlohmann::json>{failed});
      EXPECT_EQ(update_status(*host), failed);
    }
  }
}

TEST(InstallerReport, IsTakenOutOfTheEnvironment) {
  // The version decides whether there is a report: without one a reason alone counts for nothing,
  // while a version without a reason gets a stock text.
  struct Case {
    const char* label;
    const char* version;
    const char* reason;
    std::optional<std::pair<std::string, std::string>> taken;
  } cases[] = {
      {"a version and why", "1.2.3", "no space", std::pair<std::string, std::string>{"1.2.3", "no space"}},
      {"a version alone", "1.2.3", nullptr,
       std::pair<std::string, std::string>{"1.2.3", "the installer did not say why"}},
      {"an empty version", "", "no space", std::nullopt},
      {"nothing", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // As the installer starts the program: the report in the environment it
    // was started with.
    forget_user_environment();
    if (c.version) ::setenv(kInstallFailedVar, c.version, 1);
    if (c.reason) ::setenv(kInstallFailedReasonVar, c.reason, 1);
    // Has to follow the setenv calls, since it keeps the environment as it is at that moment.
    keep_user_environment();
    auto taken = take_installer_failure();
    EXPECT_EQ(taken.has_value(), c.taken.has_value());
    // The presence check above does not stop the test, so this keeps an empty result from being
    // read.
    if (taken && c.taken) {
      EXPECT_EQ(taken->version, c.taken->first);
      EXPECT_EQ(taken->reason, c.taken->second);
    }
    // Nothing this run starts inherits it: the next installer would report
    // this one's failure to the program it starts.
    EXPECT_EQ(std::getenv(kInstallFailedVar), nullptr);
    EXPECT_EQ(std::getenv(kInstallFailedReasonVar), nullptr);
    // The kept copy is separate from the process's own environment and is the one the installer
    // starts with, so removing the variables from only one of them would not be enough.
    for (const std::string& e : user_environment()) {
      EXPECT_FALSE(e.starts_with(std::string(kInstallFailedVar) + "=")) << e;
      EXPECT_FALSE(e.starts_with(std::string(kInstallFailedReasonVar) + "=")) << e;
    }
  }
  forget_user_environment();
}

TEST(UpdateNoticeState, StoresBeforeItEmitsAndAnswersTheLatest) {
  auto host = std::make_shared<test::FakeHost>();
  EXPECT_EQ(update_status(*host), nullptr);
  publish_update_notice(*host, "updating", "2.3.7");
  EXPECT_EQ(update_status(*host), notice("updating", "2.3.7"));
  // Fixes the text as well as the value: nlohmann::json sorts object keys by default, so state
  // comes before version.
  EXPECT_EQ(update_status(*host).dump(), R"({"state":"updating","version":"2.3.7"})");
  publish_update_notice(*host, "failed", "2.3.7");
  EXPECT_EQ(update_status(*host), notice("failed", "2.3.7"));
  // From here on there is nowhere to store a notice: the status turns to null, but the third event
  // is still sent.
  host->notice_registered = false;
  publish_update_notice(*host, "available", "2.3.8");
  EXPECT_EQ(update_status(*host), nullptr);
  EXPECT_EQ(host->events(), (std::vector<nlohmann::json>{notice("updating", "2.3.7"), notice("failed", "2.3.7"),
                                                         notice("available", "2.3.8")}));
}

TEST(HourlyCheckThread, SleepsAPeriodBeforeEveryCheck) {
  auto host = std::make_shared<test::FakeHost>();
  host->settings = nlohmann::json::object();  // each started check finds no updater and stops
  test::ScratchDir logs;
  test::LogCapture log(logs.path());
  std::vector<std::string> order;
  // Thrown out of the sleep callback to end the loop, which is given no other way to stop here.
  struct Stop {};
  int sleeps = 0;
  try {
    run_update_loop(host, [&] {
      // Compares the count before adding one: calls 0, 1 and 2 are recorded and the fourth throws,
      // so three checks are started.
      if (sleeps++ == 3) throw Stop{};
      // The journal gains one "task" entry for each check started, so its size at this moment is
      // the number of checks before this sleep.
      order.push_back("sleep " + std::to_string(host->journal().size()));
    });
  } catch (Stop) {
  }
  // The checks run as host tasks and may still be writing their lines when the loop ends.
  host->wait_for_tasks();
  // Each sleep sees the checks started so far: none before the first hour.
  EXPECT_EQ(order, (std::vector<std::string>{"sleep 0", "sleep 1", "sleep 2"}));
  EXPECT_EQ(host->journal(), (std::vector<std::string>{"task", "task", "task"}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>(3, "[update] periodic check unavailable: the updater settings are missing"));
}

}  // namespace
}  // namespace quorix::update
