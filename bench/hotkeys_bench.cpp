// Key event to press decision over tables of 1, 64 and 1024 binds: the work
// the key dispatch thread does for every key-down on the desktop.
#include <benchmark/benchmark.h>

#include "hotkeys/internal.h"

namespace {

using namespace quorix;

class NullApp : public AppHandle {
 public:
  std::string package_version() const override { return ""; }
  void eval(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string, nlohmann::json) override {}
  void emit_all(std::string, nlohmann::json) override {}
  bool window_exists(std::string_view) override { return true; }
  Status show_window(std::string_view, bool) override { return {}; }
  Status hide_window(std::string_view) override { return {}; }
  std::optional<bool> is_visible(std::string_view) override { return true; }
  Status unminimize(std::string_view) override { return {}; }
  Status set_focus(std::string_view) override { return {}; }
  Status set_ignore_mouse(std::string_view, bool) override { return {}; }
  std::optional<WindowRect> window_rect(std::string_view) override { return std::nullopt; }
  Status destroy_window(std::string_view) override { return {}; }
  void spawn_task(std::function<void()> work) override { work(); }
  Status open_url(const std::string&) override { return {}; }
  void exit(int) override {}
};

class NullInput : public InputPlatform {
 public:
  bool key_down(std::uint32_t) override { return false; }
  // Reports every stroke as injected, so a caller comparing the count with what it sent sees no
  // shortfall.
  std::size_t inject(std::span<const KeyStroke> s) override { return s.size(); }
  // Time stands still: any age worked out from this clock is zero, however long the benchmark
  // runs.
  std::uint64_t steady_millis() override { return 1; }
  void sleep_ms(std::uint32_t) override {}
  Result<std::unique_ptr<KeyboardCapture>> install_keyboard_capture() override { return fail("none"); }
  Result<std::unique_ptr<MouseCapture>> install_mouse_capture() override { return fail("none"); }
};

// `count` binds over F13-F24 and letters, with every modifier mix, on named
// nets; the first always includes Control+Shift+F18, the key looked up.
Config binds(int count) {
  static const char* kMods[] = {"", "Control+", "Shift+", "Alt+", "Control+Shift+", "Super+"};
  Config c;
  // The function keys generated below stop at F23 (13 + 10), so no bind shares this key.
  c.discord_mute_key = "F24";
  for (int i = 0; i < count; ++i) {
    Binding b;
    b.id = "bind-" + std::to_string(i);
    // Accelerators repeat in larger tables. Bind 16 gets 13 + 16 % 11 = 18 and modifier 16 % 6 =
    // 4, which is Control+Shift+F18 again, the same as bind 0. From 32 on, letter and modifier
    // pairs recur every 78 binds, each on its own net.
    const std::string key = i < 32 ? "F" + std::to_string(13 + i % 11) : std::string("Key") + char('A' + i % 26);
    b.accelerator = i == 0 ? std::string("Control+Shift+F18") : std::string(kMods[i % 6]) + key;
    b.target.kind = Target::Kind::Net;
    b.target.id = "net_" + std::to_string(i);
    c.bindings.push_back(b);
  }
  return c;
}

void BM_KeyDownLookup(benchmark::State& state) {
  // Built before the loop, so only the lookup is timed.
  const BindTables tables = build_bind_tables(binds(static_cast<int>(state.range(0))));
  const KeyEvent e{0x7C + 5, true, true, false, true, false};  // Control+Shift+F18
  for (auto _ : state) {
    auto found = find_key_binds(std::span<const KeyBind>(tables.key_binds), e);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KeyDownLookup)->Arg(1)->Arg(64)->Arg(1024);

void BM_KeyDownToPressAndRelease(benchmark::State& state) {
  NullApp app;
  NullInput input;
  auto d = make_dispatcher(app, input, binds(static_cast<int>(state.range(0))));
  webview_ping(*d, true);
  const KeyEvent e{0x7C + 5, true, true, false, true, false};
  for (auto _ : state) {
    // Read before the lookup and handed to each press along with the ids found.
    const std::uint64_t generation = d->generation.load();
    std::vector<std::string> ids;
    {
      // The found pointers lead into the dispatcher's tables, so the ids are copied out under the
      // lock, which is let go before any press.
      std::lock_guard<std::mutex> g(d->tables_lock);
      for (const KeyBind* b : find_key_binds(std::span<const KeyBind>(d->tables.key_binds), e)) ids.push_back(b->id);
    }
    for (const auto& id : ids) press_bind(*d, id, HeldKind::Keyboard, generation);
    // Each bind is released in the iteration that pressed it, so no hold is carried into the next
    // one.
    for (const auto& id : ids) release_bind(*d, id);
  }
}
BENCHMARK(BM_KeyDownToPressAndRelease)->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
