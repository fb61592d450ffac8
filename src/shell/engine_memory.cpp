#include "shell/engine_memory.h"

#include <malloc.h>
#include <stdlib.h>

#include <string>

#include "base/user_env.h"

namespace quorix {
namespace {

struct MallocSetting {
  const char* tunable;     // its name in GLIBC_TUNABLES
  const char* legacy_env;  // the older variable glibc also reads
  int mallopt_param;
  int value;
};

// Two heaps, not one: the audio thread allocates too, and one heap would make
// it wait on the others. 128 KiB is glibc's own starting threshold, kept fixed.
constexpr MallocSetting kSettings[] = {
    {"glibc.malloc.arena_max", "MALLOC_ARENA_MAX", M_ARENA_MAX, 2},
    {"glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, 128 * 1024},
};

bool names(std::string_view tunables, std::string_view name) {
  size_t start = 0;
  while (start <= tunables.size()) {
    size_t end = tunables.find(':', start);
    if (end == std::string_view::npos) end = tunables.size();
    std::string_view item = tunables.substr(start, end - start);
    if (item.substr(0, item.find('=')) == name) return true;
    start = end + 1;
  }
  return false;
}

bool user_set(std::string_view current, const MallocSetting& s, const std::function<bool(const char*)>& env_set) {
  return names(current, s.tunable) || env_set(s.legacy_env);
}

}  // namespace

std::string engine_malloc_tunables(std::string_view current, const std::function<bool(const char*)>& env_set) {
  std::string out(current);
  for (const MallocSetting& s : kSettings) {
    if (user_set(current, s, env_set)) continue;
    if (!out.empty()) out += ':';
    out += s.tunable;
    out += '=';
    out += std::to_string(s.value);
  }
  return out;
}

void tune_engine_malloc() {
  const char* current = ::getenv("GLIBC_TUNABLES");
  const std::string_view now = current ? current : "";
  const auto env_set = [](const char* name) { return ::getenv(name) != nullptr; };
  // This process read its environment at start: the user's settings are in
  // force here already, ours are set directly.
  for (const MallocSetting& s : kSettings) {
    if (!user_set(now, s, env_set)) ::mallopt(s.mallopt_param, s.value);
  }
  const std::string tunables = engine_malloc_tunables(now, env_set);
  // For the engine alone: the other programs started get the user's value.
  if (tunables != now) set_for_engine("GLIBC_TUNABLES", tunables);
}

}  // namespace quorix
