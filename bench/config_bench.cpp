// Save (atomic, fsynced) and load of a configuration with 50 binds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "config/config.h"

namespace {

quorix::Config fifty_binds() {
  quorix::Config c = quorix::default_config();
  c.server_origin = "https://quorix.example.net";
  for (int i = 0; i < 50; ++i) {
    quorix::Target t{quorix::Target::Kind::Net, "net-" + std::to_string(i), "", {}};
    c.bindings.push_back({"b" + std::to_string(i), "Ctrl+F" + std::to_string(i % 24 + 1), t, std::nullopt});
  }
  for (int i = 0; i < 20; ++i) c.prefs["quorix_pref_" + std::to_string(i)] = std::string(100, 'x');
  return c;
}

std::filesystem::path bench_dir() {
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorix-bench-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()));
  }();
  return dir;
}

void BM_SaveConfig(benchmark::State& state) {
  auto c = fifty_binds();
  for (auto _ : state) {
    auto s = quorix::save(bench_dir(), c);
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMicrosecond);

void BM_LoadConfig(benchmark::State& state) {
  quorix::save(bench_dir(), fifty_binds());
  for (auto _ : state) benchmark::DoNotOptimize(quorix::load_config(bench_dir()));
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

}  // namespace
