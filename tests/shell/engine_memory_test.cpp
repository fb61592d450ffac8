// The malloc settings handed to the engine's processes: added where the user
// set nothing, and never in place of what the user set.
#include "shell/engine_memory.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(EngineMemory, AddsOnlyWhatTheUserDidNotSet) {
  struct Case {
    const char* label;
    const char* current;
    std::set<std::string> env;
    const char* expected;
  } cases[] = {
      {"nothing set", "", {}, "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072"},
      {"another tunable kept first", "glibc.pthread.rseq=0", {},
       "glibc.pthread.rseq=0:glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072"},
      {"the user's heap count kept", "glibc.malloc.arena_max=8", {},
       "glibc.malloc.arena_max=8:glibc.malloc.mmap_threshold=131072"},
      {"the user's threshold kept, named last", "glibc.malloc.check=0:glibc.malloc.mmap_threshold=1048576", {},
       "glibc.malloc.check=0:glibc.malloc.mmap_threshold=1048576:glibc.malloc.arena_max=2"},
      {"the older variables count as set", "", {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_"}, ""},
      {"a name that only begins like ours is not ours", "glibc.malloc.arena_max_x=1", {},
       "glibc.malloc.arena_max_x=1:glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto env_set = [&](const char* name) { return c.env.count(name) > 0; };
    const std::string once = quorix::engine_malloc_tunables(c.current, env_set);
    EXPECT_EQ(once, c.expected);
    // A child that starts another child passes the same settings on unchanged.
    EXPECT_EQ(quorix::engine_malloc_tunables(once, env_set), once);
  }
}

}  // namespace
