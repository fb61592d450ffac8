// The commands that reach the dispatcher and the configuration store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "hotkeys/internal.h"
#include "main/commands.h"
#include "support/fake_app.h"
#include "support/fake_fs.h"
#include "support/fake_input.h"
#include "support/temp_dir.h"
#include "update/update.h"

using nlohmann::json;
using quorix::Config;
using namespace quorix::testing;
namespace fs = std::filesystem;

namespace {

// Builds a binding whose target is a net, with the last member left empty. The arguments are the
// bind's own id, its key and the id of the net it keys.
quorix::Binding key_bind(std::string id, std::string accelerator, std::string net) {
  quorix::Target t;
  t.kind = quorix::Target::Kind::Net;
  t.id = std::move(net);
  return {std::move(id), std::move(accelerator), t, std::nullopt};
}

// Runs commands against a real configuration store in a temporary folder and a real dispatcher fed
// by fake input. The store and the dispatcher each get their own copy of the configuration, so a
// test can tell what was saved from what the hotkeys were handed.
class ConfigCommands : public ::testing::Test {
 protected:
  TempDir logs, dir;
  FakeApp app;
  FakeInput input;
  quorix::update::UpdateNotice notice;
  // Declared last, so it is destroyed first: its dispatcher and store go while `app`, `input` and
  // `notice` still exist.
  quorix::CommandEnv env;

  // Can be called again inside a test to begin from another configuration; it replaces both the
  // store and the dispatcher, so references taken from the old ones must be fetched anew. It
  // writes no `quorix.json`, which lets tests use the absence of that file as proof that nothing
  // was saved.
  void start(Config config) {
    ::setenv("APPDATA", logs.path().c_str(), 1);
    quorix::clear_protected_configs();
    env.app = &app;
    env.notice = &notice;
    // Copies `config`, so it has to come before the next line, which moves from it.
    env.config = std::make_shared<quorix::LiveConfig>(dir.path(), config);
    env.dispatcher = quorix::make_dispatcher(app, input, std::move(config));
  }
  // Geometry, theme and origin are given recognisable values here, so a save that sends different
  // ones shows which fields it is allowed to replace.
  void SetUp() override {
    Config c = quorix::default_config();
    c.server_origin = "https://q.example";
    c.overlay.geometry = {10, 20, 300, 400, true};
    c.roster = {5, 6, 7, 8, true};
    c.prefs["quorix_theme"] = "light";
    start(c);
  }
  // The answer as the page receives it: the JSON text, parsed.
  quorix::Result<json> call(const std::string& name, const json& args = json::object(),
                            const std::string& window = "main") {
    auto answer = call_text(name, args, window);
    if (!answer) return quorix::fail(answer.error());
    return json::parse(*answer);
  }
  // `window` is the label of the window the call claims to come from, which decides whether the
  // command is answered. As the callback fills a local by reference, the tasks are joined before
  // it is read.
  quorix::Result<std::string> call_text(const std::string& name, const json& args = json::object(),
                                        const std::string& window = "main") {
    std::optional<quorix::Result<quorix::CommandAnswer>> answer;
    quorix::dispatch_command(env, window, name, args,
                             [&](quorix::Result<quorix::CommandAnswer> r) { answer.emplace(std::move(r)); });
    app.join_tasks();
    if (!answer) return quorix::fail("no answer");
    if (!answer->ok()) return quorix::fail(answer->error());
    return (*answer)->text();
  }
  // What the store holds in memory; compare `applied()`, the dispatcher's copy, and
  // `load_config(dir.path())`, the file.
  Config live() { return env.config->snapshot(); }
  // The configuration the dispatcher was last handed.
  Config applied() { return quorix::config_snapshot(*env.dispatcher); }
  // Keeps the scripts sent to the main window, in the order they were run, and drops those for
  // other windows.
  std::vector<std::string> main_scripts() {
    std::vector<std::string> out;
    for (auto& [label, script] : app.evals())
      if (label == "main") out.push_back(script);
    return out;
  }
};

}  // namespace

// Covers the edges of each family. Blanks around the name and its case do not matter. Joystick
// buttons are accepted at 256 and refused at 257, hats at 16 and refused at 17. A modifier by
// itself, an empty text and `Mouse6` fit none of the accepted forms.
TEST_F(ConfigCommands, CanBindTriesSideButtonsControlsThenAccelerators) {
  struct Case {
    const char* accelerator;
    bool ok;
  } cases[] = {{" mouse4 ", true},        {"MOUSE5", true},        {"JoyButton256", true},  {"joyhat16left", true},
               {"JoyButton257", false},   {"JoyHat17Up", false},   {"Control+Shift+F13", true}, {"F24", true},
               {"Control", false},        {"", false},             {"Mouse6", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    EXPECT_EQ(*call("can_bind", {{"accelerator", c.accelerator}}), json(c.ok));
  }
}

// The keyboard binds are listed and pressed as `kb-b` then `kb-a`, yet `n1`, the net of `kb-a`, is
// released first: the order comes from neither the list nor the presses. The mouse bind stays held
// throughout.
TEST_F(ConfigCommands, TypingReleasesOnlyHeldKeyboardBindsInOrderThenSetsTheFlag) {
  Config c = live();
  c.bindings = {key_bind("kb-b", "F13", "n2"), key_bind("kb-a", "F14", "n1"), key_bind("m", "Mouse4", "n3")};
  start(c);
  // Taken after `start`, which has just replaced the dispatcher.
  auto& d = *env.dispatcher;
  quorix::press_bind(d, "kb-b", quorix::HeldKind::Keyboard, d.generation.load());
  quorix::press_bind(d, "kb-a", quorix::HeldKind::Keyboard, d.generation.load());
  quorix::press_bind(d, "m", quorix::HeldKind::Mouse, d.generation.load());
  // Drops the scripts the three presses caused, so what `main_scripts` returns below comes from
  // `set_typing` alone.
  app.clear();

  // An argument of the wrong type is turned away before the command acts: the flag stays false and
  // the held keys are not released.
  auto rejected = call("set_typing", {{"typing", "yes"}});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "invalid args `typing` for command `set_typing`: invalid type: string \"yes\", expected a boolean");
  EXPECT_FALSE(d.typing.load());
  EXPECT_TRUE(main_scripts().empty());

  ASSERT_TRUE(call("set_typing", {{"typing", true}}).ok());
  EXPECT_TRUE(d.typing.load());
  EXPECT_EQ(main_scripts(), (std::vector<std::string>{"window.QUORIX_APP && window.QUORIX_APP.releaseNets([\"n1\"]);",
                                                      "window.QUORIX_APP && window.QUORIX_APP.releaseNets([\"n2\"]);"}));
  {
    // The held binds are shared state guarded by this lock. The enclosing block gives the lock
    // back before the next command is dispatched, so this thread does not hold it while
    // `set_typing` runs.
    std::lock_guard<std::mutex> g(d.lock);
    EXPECT_EQ(d.state.held.size(), 1u);
    EXPECT_TRUE(d.state.held.count("m"));
  }
  app.clear();
  // Leaving typing only clears the flag. The mouse bind is still held here, and no release is sent
  // for it.
  ASSERT_TRUE(call("set_typing", {{"typing", false}}).ok());
  EXPECT_FALSE(d.typing.load());
  EXPECT_TRUE(main_scripts().empty());
}

TEST_F(ConfigCommands, SaveConfigKeepsStoredGeometryAndPrefsClampsOpacityAndApplies) {
  // Stored opacity is held between 20 and 100, and the clamp works on the whole integer. Were the
  // value first cut to eight bits, 256 would become 0 and be stored as 20, and -1 would become 255
  // and be stored as 100; the expected results are the other way round.
  struct Case {
    int opacity;
    int stored;
  } cases[] = {{-1, 20}, {0, 20}, {19, 20}, {20, 20}, {21, 21}, {100, 100}, {101, 100}, {255, 100}, {256, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opacity);
    // Forgets the events of the row before, so the count of two below belongs to this save.
    app.clear();
    // Starts from the current configuration, so from the second row on this is what the previous
    // row saved, and the untouched fields must survive repeated saves.
    json cfg = json::parse(quorix::respond_config(live()));
    cfg["overlay"]["opacity"] = c.opacity;
    // Window geometry and preferences sent with a save are ignored: the stored roster stays at 5,
    // 6, 7, 8 and visible, and the theme stays light. The page may hold an old copy of these, and
    // a save from it must not undo what was stored since.
    cfg["roster"] = {{"x", 999}, {"visible", false}};
    cfg["prefs"] = {{"quorix_theme", "dark"}};
    cfg["server_origin"] = " other.example/ ";
    cfg["bindings"] = json::array({{{"id", "b1"}, {"accelerator", "F13"}, {"target", {{"kind", "common"}}}}});
    auto r = call("save_config", {{"cfg", cfg}}, "settings");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json(nullptr));
    Config now = live();
    EXPECT_EQ(now.overlay.opacity, c.stored);
    EXPECT_EQ(now.roster, (quorix::WindowGeometry{5, 6, 7, 8, true}));
    EXPECT_EQ(now.overlay.geometry, (quorix::WindowGeometry{10, 20, 300, 400, true}));
    EXPECT_EQ(now.prefs.at("quorix_theme"), "light");
    EXPECT_EQ(now.server_origin, "https://other.example");
    ASSERT_EQ(now.bindings.size(), 1u);
    // The file, the store's copy and the dispatcher's copy must agree after a save. A difference
    // would mean that the hotkeys behave differently until the next start, when the file is read
    // again.
    EXPECT_EQ(quorix::load_config(dir.path()), now);
    EXPECT_EQ(applied(), now) << "the hotkeys run on what was saved";
    auto events = app.emitted();
    // Exactly two windows are told, overlay and then cam, and the payload is the clamped value and
    // not the one sent: for 256 they receive 100.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].label, "overlay");
    EXPECT_EQ(events[1].label, "cam");
    EXPECT_EQ(events[1].event, "quorix://overlay-opacity");
    EXPECT_EQ(events[1].payload, json(c.stored));
  }
}

TEST_F(ConfigCommands, SaveConfigRejectsUnreadableConfigurationsAndReportsWarnings) {
  // Out-of-range integers are clamped, but a fraction, a number in quotes or null is not an
  // integer and refuses the whole configuration. Only the start of the error is compared, since
  // its end depends on the value.
  for (json bad : {json(50.5), json("60"), json(nullptr)}) {
    json cfg = json::parse(quorix::respond_config(live()));
    cfg["overlay"]["opacity"] = bad;
    auto r = call("save_config", {{"cfg", cfg}}, "settings");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("invalid args `cfg` for command `save_config`: ")) << r.error();
  }
  json no_origin = json::parse(quorix::respond_config(live()));
  no_origin["server_origin"] = "";
  auto r = call("save_config", {{"cfg", no_origin}}, "settings");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Enter your QUORIX server address.");
  // Checked before the next save, which does succeed and writes the file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quorix.json"));

  // A warning does not stop the save. The answer then is a string holding the warnings, where a
  // save without them answers null.
  json warned = json::parse(quorix::respond_config(live()));
  warned["discord_mute_key"] = "Mouse4";
  auto w = call("save_config", {{"cfg", warned}}, "settings");
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_TRUE(w->is_string());
  // The expected text is worked out from the configuration now live, so this also shows that the
  // mute key was stored.
  EXPECT_EQ(*w, json(*quorix::binding_warnings(live())));
}

// The file must be in place before memory, dispatcher or windows change. If they changed first, a
// failed write would leave the program running on settings that are gone at the next start.
TEST_F(ConfigCommands, AFailedSaveAppliesNothing) {
  FailingFs ffs;
  // Fails the rename step of a save. The seam stays installed to the end of the test, so the later
  // `set_server_origin` meets the same failure.
  ffs.fail_rename = std::make_error_code(std::errc::permission_denied);
  ScopedFs scope(&ffs);
  Config before = live();
  json cfg = json::parse(quorix::respond_config(before));
  cfg["home_net"] = "n9";
  auto r = call("save_config", {{"cfg", cfg}}, "settings");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("could not write config: ")) << r.error();
  EXPECT_EQ(live(), before);
  EXPECT_EQ(applied(), before);
  // The windows are told of a new opacity only after the save succeeds, so here there is no event
  // at all.
  EXPECT_TRUE(app.emitted().empty());
  auto o = call("set_server_origin", {{"origin", "new.example"}});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(live().server_origin, "https://q.example");
  EXPECT_EQ(applied().server_origin, "https://q.example");
}

TEST_F(ConfigCommands, PreferencesAndOriginAreStoredAndReadBack) {
  EXPECT_EQ(*call("pref_set", {{"key", "quorix_scale"}, {"value", "125"}}), json(nullptr));
  // Not every key is accepted as a preference. This one is refused, and it must then be absent
  // both from `prefs_get` and from the file.
  auto refused = call("pref_set", {{"key", "quorix_token"}, {"value", "secret"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*call("prefs_get"), (json{{"quorix_scale", "125"}, {"quorix_theme", "light"}}));
  // A scheme and port that were given are kept as they are; only the blanks and both trailing
  // slashes are removed. The answer is the normalized origin, which is also what gets stored.
  EXPECT_EQ(*call("set_server_origin", {{"origin", "  http://10.1.2.3:8080// "}}), json("http://10.1.2.3:8080"));
  Config stored = quorix::load_config(dir.path());
  EXPECT_EQ(stored.server_origin, "http://10.1.2.3:8080");
  EXPECT_EQ(stored.prefs.at("quorix_scale"), "125");
  EXPECT_FALSE(stored.prefs.count("quorix_token"));
  EXPECT_EQ(json::parse(call("get_config")->dump())["server_origin"], "http://10.1.2.3:8080");
  EXPECT_EQ(applied().server_origin, "http://10.1.2.3:8080");
}

TEST_F(ConfigCommands, KeptKeysKeepALargeGroupPerScopeInAFileOfTheirOwn) {
  // A scope is 64 lowercase hex digits and names the file that holds its keys,
  // `trust/<scope>.json`.
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(*call("trust_get", {{"scope", a}}), json(nullptr)) << "never saved";
  // 500 members with long callsigns: far past one preference's 4096 bytes.
  json members = json::object();
  // Each entry takes 68 bytes of JSON, a 31-character name and a 32-character value with their
  // quotes and colon. With the commas, 500 of them come to about 34,500 bytes.
  for (int i = 0; i < 500; ++i) members[fmt::format("MEMBER-WITH-A-LONG-CALLSIGN-{:03}", i)] = std::string(32, 'f');
  const std::string group = json{{"members", members}}.dump();
  ASSERT_GT(group.size(), 30000u);
  const json saved_group = json{{"saved", true}, {"rev", quorix::trust_revision(group)}};
  // A null `base` says that the writer found nothing stored. The answer carries the revision of
  // the text just saved, which the writer passes as `base` next time.
  EXPECT_EQ(*call("trust_set", {{"scope", a}, {"value", group}, {"base", nullptr}}), saved_group);
  EXPECT_EQ(*call("trust_set", {{"scope", b}, {"value", "other operator"}, {"base", nullptr}}),
            (json{{"saved", true}, {"rev", quorix::trust_revision("other operator")}}));
  const json stored_group = json{{"text", group}, {"rev", quorix::trust_revision(group)}};
  EXPECT_EQ(*call("trust_get", {{"scope", a}}), stored_group);
  EXPECT_EQ(*call("trust_get", {{"scope", b}}), (json{{"text", "other operator"}, {"rev", quorix::trust_revision("other operator")}}));
  const auto folder = dir.path() / "trust";
  // The folder is open to its owner alone, and the files may be read and written by the owner
  // alone. Masking with `perms::all` leaves out the special mode bits, which are not under test.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / (a + ".json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir.path() / "quorix.json")) << "nothing of it in the configuration";

  // A failed write answers why and leaves the stored keys as they were.
  {
    // The block limits the seam to this one call, so the reads after it use the real file system.
    FailingFs ffs;
    ffs.fail_write = std::make_error_code(std::errc::no_space_on_device);
    ScopedFs scope(&ffs);
    // The base is the current revision, so the save gets past the comparison and it is the write
    // that fails. A stale base would have given a successful answer with `saved` false.
    auto refused = call("trust_set", {{"scope", a}, {"value", "{}"}, {"base", quorix::trust_revision(group)}});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("could not write the kept keys: ")) << refused.error();
  }
  EXPECT_EQ(*call("trust_get", {{"scope", a}}), stored_group);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{a + ".json", b + ".json"})) << "no temporary left behind";

  // Each row is refused with an error and changes nothing. Where the base or the size is the
  // point, the rest of the call is valid, so one reason is left for the refusal. Leaving `base`
  // out is not the same as sending null: null states that nothing was stored, while a missing key
  // states nothing and is refused.
  struct Refusal {
    const char* label;
    std::string command, window;
    json args;
    std::string error;
  } refusals[] = {
      {"a scope that is a path", "trust_set", "main", {{"scope", "../quorix"}, {"value", "x"}, {"base", nullptr}},
       "a key store scope is 64 lowercase hex digits"},
      {"capitals", "trust_get", "main", {{"scope", std::string(64, 'A')}}, "a key store scope is 64 lowercase hex digits"},
      {"too large", "trust_set", "main",
       {{"scope", a}, {"value", std::string(quorix::kTrustMaxBytes + 1, 'x')}, {"base", quorix::trust_revision(group)}},
       fmt::format("the kept keys are {} bytes; the cap is {}", quorix::kTrustMaxBytes + 1, quorix::kTrustMaxBytes)},
      {"a save that names no base", "trust_set", "main", {{"scope", a}, {"value", "{}"}},
       "invalid args `base` for command `trust_set`: command trust_set missing required key base"},
      {"a base that is no text", "trust_set", "main", {{"scope", a}, {"value", "{}"}, {"base", 7}},
       "invalid args `base` for command `trust_set`: invalid type: integer `7`, expected a string or null"},
      {"a carry-over from a path", "trust_move", "main", {{"from", "../quorix"}, {"scope", a}},
       "a key store scope is 64 lowercase hex digits"},
      {"a carry-over to a path", "trust_move", "main", {{"from", b}, {"scope", "../../x"}},
       "a key store scope is 64 lowercase hex digits"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    auto answer = call_text(r.command, r.args, r.window);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), r.error);
  }
  // Both scopes are read again to show that none of the refused calls touched them.
  EXPECT_EQ(*call("trust_get", {{"scope", a}}), stored_group);
  EXPECT_EQ(*call("trust_get", {{"scope", b}}), (json{{"text", "other operator"}, {"rev", quorix::trust_revision("other operator")}}));
}

// Two windows (or two copies) on one store: a save made from a text that is no
// longer the stored one is refused with what is stored now, never written over it.
TEST_F(ConfigCommands, KeptKeysAreNeverSavedOverKeysTheWriterDidNotRead) {
  const std::string scope(64, 'c');
  // Gives the revision as JSON, so that it can serve both as a `base` argument and inside an
  // expected answer.
  const auto rev = [](const std::string& text) { return json(quorix::trust_revision(text)); };
  // Both writers read "no file yet".
  ASSERT_EQ(*call("trust_get", {{"scope", scope}}), json(nullptr));
  // With no file stored, a null base matches and the first writer wins. The second writer's null
  // base no longer matches, and its answer hands over the stored text and revision so it can merge
  // and try again without another read.
  EXPECT_EQ(*call("trust_set", {{"scope", scope}, {"value", "first: ALPHA"}, {"base", nullptr}}),
            (json{{"saved", true}, {"rev", rev("first: ALPHA")}}));
  // The second, still from "no file": told what the first saved, and nothing written.
  EXPECT_EQ(*call("trust_set", {{"scope", scope}, {"value", "second: BRAVO"}, {"base", nullptr}}),
            (json{{"saved", false}, {"current", {{"text", "first: ALPHA"}, {"rev", rev("first: ALPHA")}}}}));
  // From a revision that was never stored: the same.
  EXPECT_EQ(*call("trust_set", {{"scope", scope}, {"value", "second: BRAVO"}, {"base", rev("something else")}}),
            (json{{"saved", false}, {"current", {{"text", "first: ALPHA"}, {"rev", rev("first: ALPHA")}}}}));
  // Read back separately, because the two refusals only claim that nothing was written.
  EXPECT_EQ(*call("trust_get", {{"scope", scope}}), (json{{"text", "first: ALPHA"}, {"rev", rev("first: ALPHA")}}));
  // Having taken the first's keys in, it saves over their revision.
  EXPECT_EQ(*call("trust_set", {{"scope", scope}, {"value", "both: ALPHA BRAVO"}, {"base", rev("first: ALPHA")}}),
            (json{{"saved", true}, {"rev", rev("both: ALPHA BRAVO")}}));
  // A file gone since it was read is no revision of the writer's either.
  fs::remove(dir.path() / "trust" / (scope + ".json"));
  // With the file gone, the named revision matches nothing, so the save is refused with `current`
  // null and no file is made. Writing here would bring back keys that were removed.
  EXPECT_EQ(*call("trust_set", {{"scope", scope}, {"value", "late"}, {"base", rev("both: ALPHA BRAVO")}}),
            (json{{"saved", false}, {"current", nullptr}}));
  EXPECT_FALSE(fs::exists(dir.path() / "trust" / (scope + ".json")));
}

// Writers that each read, add their own entry and save, taking in whatever was
// saved meanwhile: threads of one program and separate processes, at once.
// Every entry is there at the end, which a compare and a replace that were not
// one step would lose.
TEST_F(ConfigCommands, ConcurrentWritersOfOneStoreLoseNoEntry) {
  const fs::path config_dir = dir.path();
  const std::string scope(64, 'd');
  constexpr int kEach = 25;
  // Adds one line by reading, appending and saving against the revision just read. If another
  // writer got in between, `saved` is false and the loop starts over with a fresh read, so the
  // other's entry is carried along. A real error ends the loop with false instead of retrying for
  // ever.
  const auto add = [&](const std::string& entry) {
    for (;;) {
      auto stored = quorix::load_trust(config_dir, scope);
      if (!stored) return false;
      std::string text = stored->value_or("");
      std::optional<std::string> base;
      // No file gives no base, which is how the very first save of the scope is allowed.
      if (*stored) base = quorix::trust_revision(**stored);
      auto saved = quorix::save_trust(config_dir, scope, text + entry + "\n", base);
      if (!saved) return false;
      if (saved->saved) return true;
    }
  };
  std::vector<pid_t> children;
  // The processes are forked before this test starts its own threads: a child has only the thread
  // that forked, and a lock held by another thread at that moment would stay locked in it.
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through `_exit`, which skips destructors and the rest of the test run.
    // Returning normally would have it tear down the fixture, temporary folder included, while the
    // others are still writing. Its exit code is the only report it makes.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach && ok; ++i) ok = add(fmt::format("process{}-{}", p, i));
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  // Set from either thread, hence atomic. The index `t` is captured by value because the loop
  // changes it while the threads run.
  std::atomic<bool> all_ok{true};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!add(fmt::format("thread{}-{}", t, i))) all_ok = false;
    });
  }
  // Threads are joined before the ASSERT below can leave the function; destroying a thread that
  // was not joined would end the whole program.
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that was killed by a signal has no exit code, so both conditions are needed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(all_ok);
  auto stored = quorix::load_trust(config_dir, scope);
  // Two things are checked: that the read succeeded, and that there is a stored text.
  ASSERT_TRUE(stored && *stored);
  std::vector<std::string> lines;
  std::istringstream in(**stored);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  // Four writers with 25 entries each give 100 lines. How the writers interleave is left to
  // chance, so both lists are sorted; comparing them whole catches a lost entry as well as one
  // added twice.
  for (const char* who : {"process0", "process1", "thread0", "thread1"})
    for (int i = 0; i < kEach; ++i) want.push_back(fmt::format("{}-{}", who, i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

// A store kept under the scope an earlier version made from the address as
// typed is carried over to the scope of the server's origin once: only where
// the new scope has nothing, only a regular file, and never twice.
TEST_F(ConfigCommands, KeptKeysCarryOverToTheirNewScopeOnce) {
  const std::string typed(64, 'e'), origin(64, 'f'), other(64, '1');
  const fs::path folder = dir.path() / "trust";
  // The answer `trust_get` gives for a stored text. `trust_move` answers in the same form with
  // what the new scope holds afterwards.
  const auto stored = [](const std::string& text) {
    return json{{"text", text}, {"rev", quorix::trust_revision(text)}};
  };
  // Nothing under either: nothing carried, and no folder made for it.
  EXPECT_EQ(*call("trust_move", {{"from", typed}, {"scope", origin}}), json(nullptr));
  // A move with nothing to carry must not leave an empty folder behind.
  EXPECT_FALSE(fs::exists(folder));

  ASSERT_EQ((*call("trust_set", {{"scope", typed}, {"value", "kept as typed"}, {"base", nullptr}}))["saved"], json(true));
  EXPECT_EQ(*call("trust_move", {{"from", typed}, {"scope", origin}}), stored("kept as typed"));
  EXPECT_EQ(*call("trust_get", {{"scope", origin}}), stored("kept as typed"));
  EXPECT_EQ(*call("trust_get", {{"scope", typed}}), json(nullptr)) << "moved, not copied";
  // The carried file has to keep the permissions of a file that was saved directly.
  EXPECT_EQ(fs::status(folder / (origin + ".json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Where the new scope has keys, an old store is left alone.
  ASSERT_EQ((*call("trust_set", {{"scope", other}, {"value", "older spelling"}, {"base", nullptr}}))["saved"], json(true));
  // The answer is the text already under the new scope, not the one offered, so the caller goes on
  // with the keys that are in force.
  EXPECT_EQ(*call("trust_move", {{"from", other}, {"scope", origin}}), stored("kept as typed"));
  EXPECT_EQ(*call("trust_get", {{"scope", other}}), stored("older spelling"));

  // Something that is not a regular file is not carried.
  const std::string linked(64, '2');
  // The link points at an ordinary file that exists, so the refusal can only come from the link
  // itself and not from what it leads to.
  fs::create_symlink(folder / (other + ".json"), folder / (linked + ".json"));
  auto refused = call("trust_move", {{"from", linked}, {"scope", std::string(64, '3')}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the kept keys to carry over are not a regular file, so they were left where they are");
  EXPECT_TRUE(fs::is_symlink(folder / (linked + ".json")));
  EXPECT_FALSE(fs::exists(folder / (std::string(64, '3') + ".json")));

  // A rename that fails answers why and leaves the old store where it was.
  {
    FailingFs ffs;
    ffs.fail_rename = std::make_error_code(std::errc::io_error);
    ScopedFs scope(&ffs);
    // The target scope is unused and the source is a regular file, so the call gets as far as the
    // rename, and that is what fails.
    auto failed = call("trust_move", {{"from", other}, {"scope", std::string(64, '4')}});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("could not carry the kept keys over: ")) << failed.error();
  }
  EXPECT_EQ(*call("trust_get", {{"scope", other}}), stored("older spelling"));
}

// Kept keys are the operator's own secrets: their folder must be a real
// folder of this user's, and no link in it is followed. Anything else is
// refused with the way out, and nothing is read or written through it.
TEST_F(ConfigCommands, KeptKeysStayInAFolderOfTheUsersOwnAndFollowNoLink) {
  const std::string scope(64, 'a'), from(64, 'b');
  const fs::path folder = dir.path() / "trust";
  TempDir outside;
  // Someone else's files, which no call may read, change or add to.
  const auto theirs = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(outside.path()))
      if (e.is_regular_file()) files[e.path().string()] = read_all(e.path());
    return files;
  };
  // `make` builds the unsuitable folder and `refusal` is the full text expected from every call
  // against it. Each text names the folder and says how to get out of the situation.
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string refusal;  // what every call answers
  } cases[] = {
      {"a link to another folder",
       [&] {
         // Files are planted under the very scopes the calls use, so following the link would find
         // something to read, overwrite or move.
         write_all(outside.path() / (scope + ".json"), "their keys");
         write_all(outside.path() / (from + ".json"), "their other keys");
         fs::create_directory_symlink(outside.path(), folder);
       },
       fmt::format("the kept keys folder {} is a link to {}, so no kept keys were read or written there: kept keys "
                   "stay in a folder of their own. Move that folder into the link's place (or remove the link to "
                   "start an empty one) and try again",
                   folder.string(), outside.path().string())},
      {"a folder of another user, open to all",
       [&] {
         fs::create_directory(folder);
         write_all(folder / (scope + ".json"), "their keys");
         write_all(folder / (from + ".json"), "their other keys");
         ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         // Giving a file to another user needs root, so this test has to run with that privilege.
         // The ownership changes last, after the files are in place and the mode is set.
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);  // nobody
       },
       fmt::format("the kept keys folder {} belongs to another user (user id 65534), so no kept keys were read or "
                   "written there. Move it out of the way (as that user or root) and try again; QUORIX then makes "
                   "one of its own",
                   folder.string())},
      {"a file", [&] { write_all(folder, "a file"); },
       fmt::format("the kept keys folder {} is a file, not a folder, so no kept keys were read or written there. "
                   "Move it out of the way and try again",
                   folder.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // On a link this removes the link itself and not the folder it points to, so the files in
    // `outside` remain for the later comparisons.
    fs::remove_all(folder);
    c.make();
    const auto before = theirs();
    // Asks about the path without following a link, so a linked folder lists as empty here; its
    // contents are watched by `theirs`. For a real folder this shows whether a call added, renamed
    // or removed a file.
    const auto listing = [&] {
      std::vector<std::string> names;
      if (fs::is_directory(fs::symlink_status(folder)))
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto names_before = listing();
    // A read, an overwrite, a first save and a move. Their scopes and bases fit the planted files,
    // so in an accepted folder they would go through: the overwrite, for one, names the revision
    // of `their keys`.
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"trust_get", {{"scope", scope}}},
             {"trust_set", {{"scope", scope}, {"value", "mine"}, {"base", quorix::trust_revision("their keys")}}},
             {"trust_set", {{"scope", std::string(64, 'c')}, {"value", "mine"}, {"base", nullptr}}},
             {"trust_move", {{"from", from}, {"scope", std::string(64, 'd')}}},
         }) {
      SCOPED_TRACE(name);
      auto refused = call(name, args);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), c.refusal);
    }
    EXPECT_EQ(theirs(), before);
    EXPECT_EQ(listing(), names_before);
    fs::remove_all(folder);
  }

  // The user's own folder, opened to all: closed again, and used.
  fs::create_directory(folder);
  // Set explicitly, because the mode of a newly created folder depends on the process umask.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ((*call("trust_set", {{"scope", scope}, {"value", "mine"}, {"base", nullptr}}))["saved"], json(true));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // What another user put in it meanwhile, under a name anyone can work out,
  // is not the operator's: whichever call meets it, it is set aside unread,
  // said, and what that scope holds starts empty.
  const std::string planted(64, 'f');
  // Each round plants the file again and meets it with a different command. The save names the
  // revision of the planted text, so it would match if that text were read and compared.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"trust_get", {{"scope", planted}}},
           {"trust_set", {{"scope", planted}, {"value", "mine"}, {"base", quorix::trust_revision("their keys")}}},
           {"trust_move", {{"from", planted}, {"scope", std::string(64, '9')}}},
       }) {
    SCOPED_TRACE(name);
    // Clears what the round before set aside, so that the single file counted below is from this
    // round.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".refused-") != std::string::npos) fs::remove(e.path());
    // The previous call closed the folder again. Opening it anew makes the permission check at the
    // end of the round prove something about this call.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    write_all(folder / (planted + ".json"), "their keys");
    ASSERT_EQ(::chown((folder / (planted + ".json")).c_str(), 12345, 12345), 0);
    auto refused = call(name, args);
    ASSERT_FALSE(refused.ok());
    // The end of the name is chosen at run time, so the file is looked up by its beginning, and
    // the path found is then expected in the error.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(planted + ".json.refused-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(refused.error(),
              fmt::format("the kept keys file {} belongs to another user (user id 12345), who could put it there "
                          "while the folder was open to others, so its keys were not taken as yours: it was set "
                          "aside as {}. The next read starts with no kept keys, each key asked about when first "
                          "seen; delete the file set aside once you have looked at it",
                          (folder / (planted + ".json")).string(), aside[0].string()));
    // The file is renamed with its content intact, so the user can look at it. The scope itself
    // now reads as never saved, and the folder is closed to others.
    EXPECT_EQ(read_all(aside[0]), "their keys");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(*call("trust_get", {{"scope", planted}}), json(nullptr));
    EXPECT_FALSE(fs::exists(folder / (std::string(64, '9') + ".json"))) << "nothing carried";
  }

  // Where it cannot be set aside, it stays unread and blocks its scope; the
  // refusal says what the operator can do: the folder is theirs, so they can
  // delete the file, whoever owns it.
  {
    // The file is planted once and stays in place through both refusals, since neither attempt
    // manages to move it.
    const fs::path file = folder / (planted + ".json");
    write_all(file, "their keys");
    ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
    const std::string what = fmt::format(
        "the kept keys file {} belongs to another user (user id 12345), who could put it there while the folder was "
        "open to others, so its keys were not taken as yours, and it could not be set aside",
        file.string());
    const std::string way_out = fmt::format(
        ". The folder {} is yours, so you can delete that file yourself (and any set aside beside it once you have "
        "looked at them); then try again",
        folder.string());
    FailingFs ffs;
    ScopedFs seam(&ffs);
    // Every name to set it aside under taken (they carry the second, so the
    // seam stands for them), then a disk that refuses.
    ffs.fail_set_aside = std::make_error_code(std::errc::file_exists);
    auto refused = call("trust_get", {{"scope", planted}});
    ASSERT_FALSE(refused.ok());
    // The first name tried depends on the time, so only the text before and after it is compared.
    // That name and the 99 after it make 100 attempts.
    EXPECT_TRUE(refused.error().starts_with(what + ": every name for that is taken (" + planted + ".json.refused-"))
        << refused.error();
    EXPECT_TRUE(refused.error().ends_with(" and the 99 after it)" + way_out)) << refused.error();
    // The seam works on `ffs` itself, so changing the field is enough to change the failure. Any
    // other error ends the attempts at once and is given in brackets.
    ffs.fail_set_aside = std::make_error_code(std::errc::read_only_file_system);
    refused = call("trust_set", {{"scope", planted}, {"value", "mine"}, {"base", nullptr}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), what + " (Read-only file system)" + way_out);
    EXPECT_EQ(read_all(file), "their keys") << "left as it was";
    // As the refusal says: the operator deletes it, and the scope is usable.
    fs::remove(file);
    // The seam still refuses to set files aside, and the read succeeds all the same: with the file
    // deleted, there is nothing left to set aside.
    EXPECT_EQ(*call("trust_get", {{"scope", planted}}), json(nullptr));
  }

  // A store file that is a link is neither read nor carried onto.
  write_all(outside.path() / "elsewhere.json", "their keys");
  fs::create_symlink(outside.path() / "elsewhere.json", folder / (std::string(64, 'e') + ".json"));
  ASSERT_EQ((*call("trust_set", {{"scope", from}, {"value", "carried"}, {"base", nullptr}}))["saved"], json(true));
  const std::string linked_refusal = "could not read the kept keys: not a regular file but a symbolic link";
  auto read = call("trust_get", {{"scope", std::string(64, 'e')}});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), linked_refusal);
  // Here the link is at the destination. The move is refused with the same text as a read, the
  // link and its target stay as they are, and the source keeps its keys.
  auto moved = call("trust_move", {{"from", from}, {"scope", std::string(64, 'e')}});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), linked_refusal);
  EXPECT_EQ(read_all(outside.path() / "elsewhere.json"), "their keys");
  EXPECT_TRUE(fs::is_symlink(folder / (std::string(64, 'e') + ".json")));
  EXPECT_EQ(read_all(folder / (from + ".json")), "carried") << "left where it was";
}

// The command table says which window may call a command; every other
// window is refused with one text before anything of the command runs.
TEST_F(ConfigCommands, ACommandOfOneWindowIsRefusedToEveryOther) {
  const std::string scope(64, 'a');
  ASSERT_TRUE(call("trust_set", {{"scope", scope}, {"value", "kept"}, {"base", nullptr}}));
  // The save sent below differs from this in `home_net`, so if one got through, the comparison at
  // the end would fail.
  const Config before = live();
  json cfg = json::parse(quorix::respond_config(before));
  cfg["home_net"] = "n9";
  // `refused` lists window labels, as the dispatcher receives them, while `owner` is the name
  // shown to the user: the window labelled `settings` is called Hotkeys and `main` is called
  // comms.
  struct Case {
    const char* command;
    json args;
    std::vector<std::string> refused;
    const char* owner;  // nullptr: every window may call it
  } cases[] = {
      {"trust_get", {{"scope", scope}}, {"settings", "overlay", "roster", "cam", ""}, "comms"},
      {"trust_set", {{"scope", scope}, {"value", "overwritten"}, {"base", nullptr}}, {"settings", "overlay", "cam"},
       "comms"},
      {"trust_move", {{"from", std::string(64, 'b')}, {"scope", scope}}, {"settings", "roster"}, "comms"},
      {"save_config", {{"cfg", cfg}}, {"main", "overlay", "roster", "cam"}, "Hotkeys"},
      {"set_ptt_test", {{"on", true}}, {"main", "overlay"}, "Hotkeys"},
      {"set_joy_capture", {{"on", true}}, {"main", "cam"}, "Hotkeys"},
      {"get_config", json::object(), {}, nullptr},
  };
  // The key test needs this window to be showing, so it is made visible; otherwise a closed window
  // could be taken for the reason of the refusal.
  app.windows["settings"].visible = true;
  for (const auto& c : cases) {
    for (const std::string window : {"main", "settings", "overlay", "roster", "cam", ""}) {
      SCOPED_TRACE(std::string(c.command) + " from \"" + window + "\"");
      // `get_config` has an empty list and no owner, so each of the six labels, the empty one
      // included, must get an answer.
      const bool refused = std::find(c.refused.begin(), c.refused.end(), window) != c.refused.end();
      if (!refused && c.owner) continue;  // the owner's own calls are the commands' own tests
      auto r = call_text(c.command, c.args, window);
      if (!refused) {
        EXPECT_TRUE(r.ok()) << r.error();
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), fmt::format("{} answers only the {} window", c.command, c.owner));
    }
  }
  EXPECT_EQ(live(), before) << "no refused save reached the configuration";
  EXPECT_FALSE(fs::exists(dir.path() / "quorix.json"));
  // The refused `set_ptt_test` and `set_joy_capture` calls asked for these flags to be switched
  // on, so false shows that neither command ran.
  EXPECT_FALSE(env.dispatcher->self_test.load());
  EXPECT_FALSE(env.dispatcher->capture.load());
  EXPECT_EQ((*call("trust_get", {{"scope", scope}}))["text"], "kept") << "no refused write reached the kept keys";
}

TEST_F(ConfigCommands, GetConfigAnswersInTheFilesOrder) {
  Config c = live();
  c.home_net = "n1";
  c.bindings = {key_bind("b1", "F13", "n2")};
  start(c);
  // The raw text is needed here: `call` parses it into a `json` object, which keeps its members
  // sorted by name and would hide the order. Sorted, `bindings` would come before `server_origin`.
  auto text = call_text("get_config");
  ASSERT_TRUE(text.ok()) << text.error();
  // Exactly the compact writer's text: members in declared order, not sorted.
  EXPECT_EQ(*text, quorix::respond_config(c));
  EXPECT_TRUE(text->starts_with(R"({"server_origin":"https://q.example","home_net":"n1","discord_mute_key":null,)"))
      << *text;
  EXPECT_NE(text->find(R"({"id":"b1","accelerator":"F13","target":{"kind":"net","id":"n2"}})"), std::string::npos)
      << *text;
  EXPECT_EQ(*call("get_config"), json::parse(quorix::respond_config(c)));
}

// The origin is trimmed of blanks and trailing slashes but keeps its letter case, and it must
// begin with http or https in upper or lower case. The last row has both an unknown guide and no
// origin, and the error about the guide shows that the name is checked first.
TEST_F(ConfigCommands, GuidesOpenFromTheConfiguredOrigin) {
  struct Case {
    const char* origin;
    const char* which;
    const char* opened;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"  https://Q.Example/// ", "quickstart", "https://Q.Example/updates/QUORIX-Quick-Start.pdf", nullptr},
      {"HTTPS://Q.EXAMPLE", "operators", "HTTPS://Q.EXAMPLE/updates/QUORIX-Operators-Guide.pdf", nullptr},
      {"", "operators", nullptr, "no server address is configured, so there is nowhere to open the guides from"},
      {"q.example", "operators", nullptr, "no server address is configured, so there is nowhere to open the guides from"},
      {"ftp://q.example", "operators", nullptr,
       "no server address is configured, so there is nowhere to open the guides from"},
      {"", "Operators ", nullptr, "unknown guide \"Operators \" -- expected \"operators\" or \"quickstart\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Config cfg = quorix::default_config();
    cfg.server_origin = c.origin;
    start(cfg);
    app.opened_urls.clear();
    auto r = call("open_guide", {{"which", c.which}});
    if (c.opened) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(app.opened_urls, std::vector<std::string>{c.opened});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(app.opened_urls.empty());
    }
  }
}

TEST_F(ConfigCommands, TheKeyTestStartsOnlyWhileTheHotkeysWindowShows) {
  const std::string closed =
      "The HOTKEYS window is closed, so the key test did not start. Open it and press TEST MY KEY again.";
  // A window that was never created and one that exists but is hidden must be treated alike.
  struct Row {
    const char* label;
    bool built;
  } rows[] = {{"never built", false}, {"built and hidden (closed)", true}};
  for (const Row& r : rows) {
    app.windows.clear();
    if (r.built) app.windows["settings"].visible = false;
    auto refused = call("set_ptt_test", {{"on", true}}, "settings");
    ASSERT_FALSE(refused.ok()) << r.label;
    EXPECT_EQ(refused.error(), closed) << r.label;
    EXPECT_FALSE(env.dispatcher->self_test.load()) << r.label;
    // Stopping has to work with the window closed, or a test left running when the window closes
    // could not be ended.
    EXPECT_TRUE(call("set_ptt_test", {{"on", false}}, "settings").ok()) << r.label << ": a stop never needs the window";
  }
  // A refusal must come before the mouse hook is installed, and not start it and then give up.
  EXPECT_EQ(input.mouse_installs(), 0) << "nothing started the side-button hook";

  app.windows["settings"].visible = true;
  ASSERT_TRUE(call("set_ptt_test", {{"on", true}}, "settings").ok());
  EXPECT_TRUE(env.dispatcher->self_test.load());
  ASSERT_TRUE(call("set_ptt_test", {{"on", false}}, "settings").ok());
  // The hook the test started retires at its next tick and lets go of the dispatcher.
  ASSERT_TRUE(input.tick());
  // A count of one means that only `env` still holds the dispatcher. The hook lets go in its own
  // time, hence the wait.
  ASSERT_TRUE(input.wait_until([&] { return env.dispatcher.use_count() == 1; }));
}

TEST_F(ConfigCommands, HotkeyPassThroughsAndTheUpdateNotice) {
  EXPECT_EQ(*call("joystick_devices"), json::array());
  EXPECT_EQ(*call("update_status"), json(nullptr));
  // `env` points at `notice`, so a value stored here is what the next `update_status` returns;
  // before the first store the answer is null.
  notice.store({{"state", "available"}, {"version", "0.2.0"}});
  EXPECT_EQ(*call("update_status"), (json{{"state", "available"}, {"version", "0.2.0"}}));
  ASSERT_TRUE(call("webview_ping", {{"signedIn", true}}).ok());
  EXPECT_TRUE(env.dispatcher->signed_in.load());
  // The age has a value only once a check-in was recorded, and it is measured against the fake
  // input's clock.
  EXPECT_TRUE(env.dispatcher->last_check_in.age(input.steady_millis())) << "the page has checked in";
  ASSERT_TRUE(call("set_joy_capture", {{"on", true}}, "settings").ok());
  EXPECT_TRUE(env.dispatcher->capture.load());
  // The version must be text. A number is refused while the arguments are read, before the install
  // itself begins.
  auto wrong = call("update_install_now", {{"version", 3}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(),
            "invalid args `version` for command `update_install_now`: invalid type: integer `3`, expected a string");
}
