// Save (atomic, fsynced) and load of a configuration with 50 binds, and loads
// of the largest files the reader takes in the shapes that cost it most: what
// a load adds to the heap at its peak is printed beside its time.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "config/config.h"

// Every allocation of the program counted, so a load's peak is its own and
// not what the allocator kept from before.
namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void released(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t size) { return counted(size); }
void* operator new[](size_t size) { return counted(size); }
void* operator new(size_t size, std::align_val_t align) {
  void* p = std::aligned_alloc(static_cast<size_t>(align), (size + static_cast<size_t>(align) - 1) &
                                                                ~(static_cast<size_t>(align) - 1));
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, size_t) noexcept { released(p); }
void operator delete[](void* p, size_t) noexcept { released(p); }
void operator delete(void* p, std::align_val_t) noexcept { released(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { released(p); }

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

// ---- the largest files, in the costliest shapes

// `head`, then as many `item(k)` as fit (comma-separated) with `tail` within
// the largest file a load reads.
std::string filled(const std::string& head, const std::function<std::string(size_t)>& item,
                   const std::string& tail) {
  std::string text = head;
  for (size_t k = 0;; ++k) {
    const std::string next = (k ? "," : "") + item(k);
    if (text.size() + next.size() + tail.size() > quorix::kConfigMaxBytes) break;
    text += next;
  }
  return text + tail;
}

// A distinct key of three printable characters for each k below 90^3, with
// no quote or backslash.
std::string short_key(size_t k) {
  static const std::string alphabet = [] {
    std::string a;
    for (char c = '!'; c <= '~' && a.size() < 90; ++c)
      if (c != '"' && c != '\\') a.push_back(c);
    return a;
  }();
  std::string s;
  for (int d = 0; d < 3; ++d, k /= 90) s.push_back(alphabet[k % 90]);
  return s;
}

struct Shape {
  const char* name;
  std::function<std::string()> text;
};

const Shape kShapes[] = {
    // A member no row names, of the smallest values there are.
    {"unknown_member_of_zeros", [] { return filled(R"({"newer":[)", [](size_t) { return "0"; }, "]}"); }},
    {"unknown_member_of_empty_objects",
     [] { return filled(R"({"newer":[)", [](size_t) { return "{}"; }, "]}"); }},
    // The known lists, each as long as the file allows: binds (in both forms)
    // and action hotkeys that read, binds that are each left out, one
    // group's nets.
    {"binds",
     [] {
       return filled(R"({"bindings":[)",
                     [](size_t) { return R"({"id":"","accelerator":"","target":{"kind":"common"}})"; }, "]}");
     }},
    {"binds_as_arrays",
     [] { return filled(R"({"bindings":[)", [](size_t) { return R"(["","",{"kind":"common"}])"; }, "]}"); }},
    {"binds_each_left_out", [] { return filled(R"({"bindings":[)", [](size_t) { return "{}"; }, "]}"); }},
    {"action_hotkeys",
     [] {
       return filled(R"({"actions":[)", [](size_t) { return R"({"id":"","accelerator":"","action":"net_next"})"; },
                     "]}");
     }},
    {"group_nets",
     [] {
       return filled(R"({"bindings":[{"id":"","accelerator":"","target":{"kind":"simtx","name":"","nets":[)",
                     [](size_t) { return R"("")"; }, "]}}]}");
     }},
    // Preferences with distinct keys: all read, then left out and put aside.
    {"prefs",
     [] {
       return filled(R"({"prefs":{)", [](size_t k) { return "\"" + short_key(k) + "\":\"\""; }, "}}");
     }},
};

void BM_LoadLargest(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  state.SetLabel(shape.name);
  const std::filesystem::path dir = bench_dir() / shape.name;
  std::filesystem::create_directories(dir);
  const std::string text = shape.text();
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream(dir / std::string(quorix::kConfigFileName), std::ios::binary | std::ios::trunc) << text;
    }
    const size_t before = g_live.load();
    g_peak.store(before);
    state.ResumeTiming();
    {
      quorix::Config loaded = quorix::load_config(dir);
      benchmark::DoNotOptimize(loaded);
    }
    state.PauseTiming();
    peak = std::max(peak, g_peak.load() - before);
    // What the load put beside the file (left-out preferences) goes, so the
    // folder does not grow with the iterations.
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != quorix::kConfigFileName) std::filesystem::remove(e.path());
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_LoadLargest)->DenseRange(0, std::size(kShapes) - 1)->Unit(benchmark::kMillisecond);

}  // namespace
