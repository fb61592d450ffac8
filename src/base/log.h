// The program's log, panic lines and named threads. Every subsystem includes
// this one header; it has no Qt and no platform dependency beyond POSIX.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quorix {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ 12 has no std::source_location; the compiler
// builtins give the caller's file and line the same way.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    l.column_ = column;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

// The application identifier; names the configuration and log folder.
inline constexpr std::string_view kAppIdentifier = "net.quorix.client";

// The roaming application-data folder joined with the identifier:
// $APPDATA when set and non-empty, else $XDG_CONFIG_HOME, else ~/.config.
// Worked out afresh on every call; empty when no base can be found.
std::optional<std::filesystem::path> app_data_dir();

// One line to standard error and appended to quorix.log. Never fails, callable
// from any thread, before anything else exists and from inside panic handling.
void log(std::string_view message);

// A failure that ends the thread it is thrown on, carrying where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text, SourceLocation where = SourceLocation::current());
  const SourceLocation& where() const { return where_; }

 private:
  SourceLocation where_;
};

// Throws Panic; the thread helper or the terminate hook turns it into the
// "[panic]" line.
[[noreturn]] void panic(const std::string& text, SourceLocation where = SourceLocation::current());

// "file:line:column\ntext" for a Panic, the exception's text for anything else.
std::string panic_description(std::exception_ptr error);

// Writes "[panic] on thread '{}': {}" for the current thread.
void log_panic(std::string_view description);

// The name the current thread was started with; "main" for the main thread
// once mark_main_thread ran, "unnamed" for threads started without one.
const std::string& current_thread_name();
void mark_main_thread();

// Installs the process-wide hook that logs an uncaught exception on any thread
// as a panic line before the previous terminate handler runs.
void install_panic_hook();

// Starts a detached thread. A non-empty name is kept whole for panic lines
// (the OS name is cut to 15 bytes). An exception escaping the body is logged
// as a panic line and then on_stop runs (the thread's own stop line); the
// process goes on. Throws std::system_error when the thread cannot start.
void spawn_named(std::string name, std::function<void()> body, std::function<void()> on_stop = {});

}  // namespace quorix
