/*
 * Pins down what the application context grants, serves and carries: which window may use which
 * operation, which addresses count as the program's own, how embedded pages are typed and
 * unpacked, and what build_context puts together. The narrower tests fill a bare AppContext or
 * call one function, so a failure points at one table or rule. Two tests walk the folders named by
 * QUORIX_PAGES_DIR and QUORIX_SOURCE_DIR, so both trees must be present when they run.
 */
#include "context/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/temp_dir.h"

using quorix::AppContext;

namespace {

// The names handed to default_capabilities and build_context. "popup", "" and "Main" are not among
// them, which lets the capabilities test use those as windows without grants.
const std::vector<std::string> kWindows = {"main", "settings", "overlay", "roster", "cam"};

// Refusal is the default: the window and the operation must both match a grant. "main" may invoke
// but "Main" may not, so case counts in window names, and an empty window or operation is refused
// rather than taken as a wildcard.
TEST(Capabilities, DenyEverythingNotGrantedToThatWindow) {
  AppContext ctx;
  ctx.capabilities = quorix::default_capabilities(kWindows);
  struct Case {
    const char* window;
    const char* op;
    bool allowed;
  } cases[] = {
      {"main", "invoke", true},
      {"overlay", "invoke", true},
      {"settings", "event.listen", true},
      {"cam", "window.isVisible", true},
      {"roster", "window.hide", true},
      {"overlay", "window.startDragging", true},
      {"overlay", "window.startResizeDragging", true},
      {"main", "event.emitTo", true},
      {"main", "window.setAlwaysOnTop", false},
      {"overlay", "window.create", false},
      {"main", "window.setIgnoreCursorEvents", false},
      {"main", "webview.setZoom", false},
      {"main", "webview.clearBrowsingData", false},
      {"main", "updater.check", false},
      {"main", "updater.install", false},
      {"main", "globalShortcut.register", false},
      {"main", "", false},
      {"popup", "invoke", false},
      {"", "window.hide", false},
      {"Main", "invoke", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx.allows(c.window, c.op), c.allowed) << c.window << " " << c.op;
}

TEST(AppOrigin, OnlyTheApplicationSchemeAndHost) {
  struct Case {
    const char* url;
    bool ours;
  } cases[] = {
      {"quorixapp://localhost/index.html", true},
      {"quorixapp://localhost", true},
      {"QUORIXAPP://LOCALHOST/setup.html", true},
      {"quorixapp://localhost?x=1", true},
      {"quorixapp://localhost#frag", true},
      {"quorixapp://localhost.evil.example/", false},
      {"quorixapp://localhost:8080/", false},
      {"quorixapp://other/", false},
      {"http://localhost/", false},
      {"https://quorixapp.localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quorix::is_app_origin(c.url), c.ours) << c.url;
}

// Only the last extension decides, so "livekit-client.umd.js" is typed by ".js", and its case is
// ignored.
TEST(ContentTypes, ByExtensionWithOpaqueBytesForTheRest) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/fonts/plex.css", "text/css; charset=utf-8"},
      {"/vendor/livekit-client.umd.js", "text/javascript; charset=utf-8"},
      {"/manifest.json", "application/json"},
      {"/crest-32.png", "image/png"},
      {"/signin-backdrop.webp", "image/webp"},
      {"/fonts/ibm-plex-mono-latin-400-normal.woff2", "font/woff2"},
      {"/fonts/LICENSE-ibm-plex-mono.txt", "text/plain; charset=utf-8"},
      {"/UPPER.HTML", "text/html; charset=utf-8"},
      {"/archive.tar", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorix::content_type_for(c.path), c.type) << c.path;
}

// The embedded set and the page build it was made from hold the same files
// with the same bytes, in both directions.
TEST(Assets, TheEmbeddedSetIsThePageBuildByteForByte) {
  namespace fs = std::filesystem;
  quorix::AssetSet assets(quorix::embedded_pages());
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(QUORIX_PAGES_DIR)) {
    // Builds the key in the form the embedded set uses: fonts/plex.css under the pages folder
    // becomes "/fonts/plex.css". generic_string keeps the separators as slashes on Windows too.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), QUORIX_PAGES_DIR).generic_string());
  }
  auto embedded = assets.paths();
  // Compared as sets, so the order in which paths() lists the files does not matter.
  EXPECT_EQ(std::set<std::string>(embedded.begin(), embedded.end()), on_disk);
  for (const auto& path : on_disk) {
    auto bytes = assets.bytes(path);
    ASSERT_TRUE(bytes.ok()) << path << ": " << bytes.error();
    // The leading slash must go before joining: an absolute right-hand side would replace the
    // pages folder instead of extending it.
    EXPECT_EQ(*bytes, quorix::testing::read_all(fs::path(QUORIX_PAGES_DIR) / path.substr(1))) << path;
  }
  EXPECT_FALSE(assets.bytes("/no-such-file.html").ok());
  EXPECT_FALSE(assets.bytes("index.html").ok()) << "paths start with a slash";
}

TEST(Assets, ADamagedStreamIsAFailureNotGarbage) {
  const unsigned char junk[] = {0x1b, 0xff, 0x00, 0x42, 0x13};
  const unsigned char truncated[] = {0x1b};
  struct Case {
    const char* label;
    quorix::EmbeddedFile file;
  } cases[] = {
      {"junk", {"/junk.html", junk, sizeof junk, 100}},
      {"truncated", {"/cut.html", truncated, sizeof truncated, 10}},
  };
  for (const auto& c : cases) {
    auto bytes = quorix::AssetSet::bytes(c.file);
    ASSERT_FALSE(bytes.ok()) << c.label;
    // The error has to name the file, or a failed page load could not be traced to its entry.
    EXPECT_NE(bytes.error().find(c.file.path), std::string::npos) << bytes.error();
  }
}

TEST(Context, CarriesAThirtyTwoPixelRgbaWindowIconAndTheBridge) {
  AppContext ctx = quorix::build_context(kWindows, {{"side", "side.html"}});
  const std::string& png = ctx.window_icon_png;
  // The signature (8 bytes) and the whole IHDR chunk (4 length, 4 type, 13 data, 4 checksum) take
  // 33 bytes, so past this check the fixed offsets below are within the string.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // PNG numbers are big-endian: 00 00 00 20 reads as 32. Each char goes through uint8_t first,
  // because a signed char of 0x80 or more would spread its sign into the higher bytes.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // IHDR data starts at offset 16: width at 16, height at 20, bit depth at 24, colour type at 25.
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
  EXPECT_EQ(uint8_t(png[25]), 6) << "colour type RGBA";
  EXPECT_NE(ctx.bridge_script.find("__QUORIX_INVOKE__"), std::string::npos);
  EXPECT_TRUE(ctx.may_send("overlay", "overlay.html", "quorix://net-control")) << "the event table comes with it";
  EXPECT_FALSE(ctx.may_send("roster", "roster.html", "quorix://net-control"));
  EXPECT_TRUE(ctx.may_send("side", "side.html", "quorix://state-resync")) << "the side pages it is given ask for the state";
  EXPECT_FALSE(ctx.may_send("roster", "roster.html", "quorix://state-resync")) << "and no page it is not given";
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ctx.updater.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_EQ(ctx.updater.test_ca_file, "") << "the program trusts the system store alone";
}

TEST(Context, UpdaterSettingsInTheFormTheSelfUpdateReads) {
  AppContext ctx;
  ctx.updater = {{"https://u.example/updates/latest.json"}, "UldTMg==", "passive"};
  // Parsed values are compared, so key order and spacing do not count, but an extra or missing key
  // fails.
  EXPECT_EQ(quorix::updater_plugin_settings(ctx), nlohmann::json::parse(R"({"updater": {
      "endpoints": ["https://u.example/updates/latest.json"], "pubkey": "UldTMg==",
      "windows": {"installMode": "passive"}}})"));
}

// The names a page may listen to are the program's own events and the event
// table's rows: every event name the program's code or its pages write is one
// of them (a new one the program sends without a line in kProgramEvents could
// never be heard), and no page may send one of the program's own.
TEST(EventTable, EveryEventNameInTheProgramAndItsPagesIsOneAPageMayListenTo) {
  AppContext ctx;
  ctx.event_grants = quorix::default_event_grants({{"overlay", "overlay.html"}});
  const std::regex name("quorix://[a-z-]*");
  std::set<std::string> seen;
  for (const char* folder : {"src", "pages"}) {
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(QUORIX_SOURCE_DIR) / folder)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".js" && ext != ".html")) continue;
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The iterator refers to `text` and `name` without copying them, so both must outlive the
      // loop.
      for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(ctx.may_listen(it->str())) << it->str() << " in " << e.path().string();
        seen.insert(it->str());
      }
    }
  }
  EXPECT_TRUE(seen.count("quorix://ptt-test-hit")) << "the walk found the program's sources";
  std::set<std::string_view> own;
  for (std::string_view event : quorix::kProgramEvents) {
    EXPECT_TRUE(own.insert(event).second) << event << " twice";
    EXPECT_TRUE(seen.count(std::string(event))) << event << " is sent by nothing";
    for (const auto& grant : ctx.event_grants) EXPECT_NE(grant.event, event) << "a page may send " << event;
  }
  // Near misses: names are compared whole and with case, so a trailing space or the bare prefix is
  // refused.
  for (const char* unknown : {"quorix://made-up", "quorix://STATE", "quorix://state ", "", "quorix://"})
    EXPECT_FALSE(ctx.may_listen(unknown)) << unknown;
}

}  // namespace
