// The program's log, panic lines and named threads. Every subsystem includes
// this one header; it has no Qt and no platform dependency beyond POSIX.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quorix {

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
  explicit Panic(const std::string& text, std::source_location where = std::source_location::current());
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws Panic; the thread helper or the terminate hook turns it into the
// "[panic]" line.
[[noreturn]] void panic(const std::string& text, std::source_location where = std::source_location::current());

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
