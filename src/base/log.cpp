/*
 * Turns each message into one line, writes it to standard error and then tries to append it to the
 * log file, which is opened and closed again for every line. Exceptions that escape a thread
 * started by spawn_named, or that reach the terminate handler, become panic lines on the same
 * path. The thread name in such a line is thread-local, so it has to be written on the thread that
 * failed. The mutex covers standard error only; the file relies on append mode.
 */
#include "base/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "base/files.h"

namespace quorix {
namespace {

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

thread_local std::string t_thread_name = "unnamed";

// One write call per line so lines from concurrent writers never interleave.
void write_all(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Gives up without a word, since a failing log has nowhere left to report to.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  // There is no current exception when terminate was called for another reason, such as destroying
  // a joinable thread; then no panic line is written.
  if (auto error = std::current_exception()) log_panic(panic_description(error));
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  auto non_empty = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
  };
  std::filesystem::path base;
  if (const char* v = non_empty("APPDATA")) {
    base = v;
  } else if (const char* x = non_empty("XDG_CONFIG_HOME")) {
    base = x;
  } else if (const char* h = non_empty("HOME")) {
    base = std::filesystem::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return base / std::string(kAppIdentifier);
}

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  {
    std::lock_guard<std::mutex> guard(stderr_lock());
    write_all(STDERR_FILENO, line);
  }
  auto dir = app_data_dir();
  if (!dir) return;
  std::error_code ec;
  // Owner-only: the log may name the server and the operator's binds.
  if (!std::filesystem::is_directory(*dir, ec)) {
    // Missing parents get default permissions and only the last folder 0700. The mkdir result can
    // be ignored: if another thread made the folder first the open below works, and a real failure
    // shows up there.
    std::filesystem::create_directories(dir->parent_path(), ec);
    ::mkdir(dir->c_str(), 0700);
  }
  const auto file = *dir / "quorix.log";
  int fd = -1;
  if (auto ec = open_regular_file(file, O_WRONLY | O_CREAT | O_APPEND, fd)) {
    // Something else in the log's place (a FIFO would block every line): said
    // once, on standard error, where every line still goes.
    static std::atomic<bool> said{false};
    if (is_not_regular_file(ec) && !said.exchange(true)) {
      std::lock_guard<std::mutex> guard(stderr_lock());
      // Written directly, because log() would lock the mutex already held here.
      write_all(STDERR_FILENO, "[log] " + file.string() + " is " + ec.message() +
                                   ", so log lines go to standard error only until it is removed\n");
    }
    return;
  }
  write_all(fd, line);
  ::close(fd);
}

Panic::Panic(const std::string& text, SourceLocation where) : std::runtime_error(text), where_(where) {}

void panic(const std::string& text, SourceLocation where) { throw Panic(text, where); }

std::string panic_description(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    std::string d = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line()) + ":" +
                    std::to_string(p.where().column());
    if (*p.what()) d += std::string("\n") + p.what();
    return d;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_panic(std::string_view description) {
  std::string line = "[panic] on thread '" + current_thread_name() + "': ";
  line.append(description);
  log(line);
}

const std::string& current_thread_name() { return t_thread_name; }

void mark_main_thread() { t_thread_name = "main"; }

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // A second install gets on_terminate itself back; storing that would make the handler call
  // itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
}

void spawn_named(std::string name, std::function<void()> body, std::function<void()> on_stop) {
  std::thread t([name = std::move(name), body = std::move(body), on_stop = std::move(on_stop)]() mutable {
    if (!name.empty()) {
      t_thread_name = name;
      // Linux allows 16 bytes with the terminator and refuses longer names: "quorix-start-answers"
      // becomes "quorix-start-an".
      std::string os_name = name.substr(0, 15);
      pthread_setname_np(pthread_self(), os_name.c_str());
    }
    try {
      body();
    } catch (...) {
      log_panic(panic_description(std::current_exception()));
      if (on_stop) {
        // An exception leaving the thread function would end the whole process, so one from
        // on_stop is dropped.
        try {
          on_stop();
        } catch (...) {
        }
      }
    }
  });
  t.detach();
}

}  // namespace quorix
