#include "base/user_env.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace quorix {
namespace {

struct UserValue {
  std::string name;
  std::optional<std::string> value;  // nullopt: the user had none
};

std::mutex& kept_lock() {
  static std::mutex m;
  return m;
}

// The user's value of each variable set for the engine, as it was before the
// first change.
std::vector<UserValue>& kept() {
  static std::vector<UserValue> values;
  return values;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool named_in(std::string_view name, const std::vector<std::string>& entries) {
  for (const std::string& e : entries)
    if (name_of(e) == name) return true;
  return false;
}

}  // namespace

void set_for_engine(const char* name, const std::optional<std::string>& value) {
  std::lock_guard<std::mutex> hold(kept_lock());
  bool known = false;
  for (const UserValue& k : kept()) known = known || k.name == name;
  if (!known) {
    const char* now = ::getenv(name);
    kept().push_back({name, now ? std::optional<std::string>(now) : std::nullopt});
  }
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::vector<std::string> user_environment() {
  std::lock_guard<std::mutex> hold(kept_lock());
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    bool engines = false;
    for (const UserValue& k : kept()) engines = engines || name_of(*e) == k.name;
    if (!engines) out.emplace_back(*e);
  }
  for (const UserValue& k : kept())
    if (k.value) out.push_back(k.name + "=" + *k.value);
  return out;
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

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so it outlives us; default handling of the signal we
  // ignore (SIGPIPE) and nothing blocked.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data())
                        : ::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("{} could not be started: {}", argv[0], std::strerror(rc)));
  return pid;
}

}  // namespace quorix
