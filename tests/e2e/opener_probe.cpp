// A stand-in for the desktop's opener and the browser it starts, put first on
// PATH as xdg-open: it writes what it was started with (its process id,
// arguments, environment, and every descriptor it holds with what each is) as
// JSON to the file named by QUORIX_E2E_OPENED, written aside and moved so the
// test reads it whole; then it stays, as a browser does, until it is ended.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* out = std::getenv("QUORIX_E2E_OPENED");
  if (!out) return 2;
  nlohmann::json record = {{"pid", ::getpid()}, {"args", nlohmann::json::array()}, {"env", nlohmann::json::array()}};
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  for (char** e = environ; *e; ++e) record["env"].push_back(*e);
  // Read before anything else is opened; the listing's own descriptor is left out.
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return 3;
  nlohmann::json held = nlohmann::json::object();
  while (const dirent* e = ::readdir(fds)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(fds)) continue;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    held[name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
  }
  ::closedir(fds);
  record["fds"] = held;
  const std::string part = std::string(out) + ".part";
  {
    std::ofstream file(part);
    file << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!file) return 4;
  }
  if (std::rename(part.c_str(), out) != 0) return 5;
  for (;;) ::pause();
}
