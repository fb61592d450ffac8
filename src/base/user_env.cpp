#include "base/user_env.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>

extern char** environ;

namespace quorix {
namespace {

struct Kept {
  std::mutex lock;
  bool taken = false;
  std::vector<std::string> entries;  // "NAME=value", in the order of the environment
};

Kept& kept() {
  static Kept k;
  return k;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool named_in(std::string_view name, const std::vector<std::string>& entries) {
  for (const std::string& e : entries)
    if (name_of(e) == name) return true;
  return false;
}

// The desktop's tokens for this program's own start (X startup notification,
// Wayland activation): good for one window, once. A browser opened hours later
// with a stale one may be put behind the others. The toolkit reads them from
// this process's environment for the first window; nothing started gets them.
constexpr std::string_view kStartTokens[] = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"};

// Under kept().lock.
void keep_locked(Kept& k) {
  if (k.taken) return;
  for (char** e = environ; *e; ++e)
    if (std::find(std::begin(kStartTokens), std::end(kStartTokens), name_of(*e)) == std::end(kStartTokens))
      k.entries.emplace_back(*e);
  k.taken = true;
}

// Ends the spawn's attributes and file actions however the start went.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void keep_user_environment() {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  keep_locked(k);
}

std::optional<std::string> take_own_variable(const char* name) {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  keep_locked(k);
  std::erase_if(k.entries, [name](const std::string& e) { return name_of(e) == name; });
  const char* value = ::getenv(name);
  std::optional<std::string> taken = value ? std::optional<std::string>(value) : std::nullopt;
  ::unsetenv(name);
  return taken;
}

void set_for_engine(const char* name, const std::optional<std::string>& value) {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  keep_locked(k);
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::vector<std::string> user_environment() {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  keep_locked(k);
  return k.entries;
}

void forget_user_environment() {
  Kept& k = kept();
  std::lock_guard<std::mutex> hold(k.lock);
  k.entries.clear();
  k.taken = false;
}

Result<pid_t> start_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  if (argv.empty() || argv[0].empty()) return fail("no program was named to start");
  std::vector<std::string> env;
  for (std::string& e : user_environment())
    if (!named_in(name_of(e), extra)) env.push_back(std::move(e));
  env.insert(env.end(), extra.begin(), extra.end());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  // Its own session, so it outlives us; default handling of the signal we
  // ignore (SIGPIPE) and nothing blocked.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Every descriptor above standard error is closed in the child before the
  // program runs, whoever opened it without close-on-exec (the engine's
  // sockets to its processes among them: a browser holding those would keep
  // the engine's zygotes alive after the program ends). glibc does it with
  // close_range, or by walking /proc/self/fd where the kernel has none; if
  // neither can be done, the start fails rather than hand anything on.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0)
    return fail(fmt::format("{} could not be started: {}", argv[0], std::strerror(rc)));
  pid_t pid = 0;
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data())
                        : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return fail(fmt::format("{} could not be started: {}", argv[0], std::strerror(rc)));
  return pid;
}

}  // namespace quorix
