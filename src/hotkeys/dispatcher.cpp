// The shared hotkey state and its small readers.
#include <algorithm>

#include "base/text.h"
#include "hotkeys/internal.h"

namespace quorix {

// Builds the shared hotkey state, lets it be cut off from the shell, and hands out copies of its
// parts. ShellLink holds its lock across each call into the shell, so cut() waits for a call under
// way and later calls do nothing. The configuration and controller readers copy under the lock of
// that part, while the two held-bind readers take no lock and rely on the caller to guard the
// HeldState.
void Parker::park() {
  std::unique_lock<std::mutex> guard(lock_);
  // The permit outlasts an unpark that comes before the park, and the condition absorbs spurious
  // wake-ups. It is a flag, not a count: two unparks before one park let only one park through.
  cv_.wait(guard, [this] { return permit_; });
  permit_ = false;
}

void Parker::unpark() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    permit_ = true;
  }
  cv_.notify_one();
}

Dispatcher::Dispatcher(AppHandle& app, InputPlatform& input, Config config, BindTables tables)
    : app(app), input(input), config(std::move(config)), tables(std::move(tables)), side_windows(&missing_windows_) {}

void ShellLink::eval(std::string_view label, std::string script) {
  std::lock_guard<std::mutex> guard(lock_);
  if (app_) app_->eval(label, std::move(script));
}

void ShellLink::emit_to(std::string_view label, std::string event, nlohmann::json payload) {
  std::lock_guard<std::mutex> guard(lock_);
  if (app_) app_->emit_to(label, std::move(event), std::move(payload));
}

void ShellLink::emit_all(std::string event, nlohmann::json payload) {
  std::lock_guard<std::mutex> guard(lock_);
  if (app_) app_->emit_all(std::move(event), std::move(payload));
}

void ShellLink::cut() {
  std::lock_guard<std::mutex> guard(lock_);
  app_ = nullptr;
}

void Dispatcher::forget_side_windows() { side_windows.store(&missing_windows_); }

void use_side_windows(Dispatcher& d, SideWindows& windows) { d.side_windows.store(&windows); }

void detach_from_shell(Dispatcher& d) {
  // Both modes are ended while the link still reaches the shell; the cut has to come last.
  set_self_test(d, false);
  set_capture_mode(d, false);
  d.forget_side_windows();
  d.app.cut();
}

std::shared_ptr<Dispatcher> make_dispatcher(AppHandle& app, InputPlatform& input, Config config) {
  // The tables must be built before `config` is moved into the Dispatcher.
  BindTables tables = build_bind_tables(config);
  return std::make_shared<Dispatcher>(app, input, std::move(config), std::move(tables));
}

Config config_snapshot(Dispatcher& d) {
  std::lock_guard<std::mutex> guard(d.config_lock);
  return d.config;
}

std::optional<std::string> hk::sendable(const std::optional<std::string>& mute_key) {
  // A text of blanks counts as no key; any other is returned untrimmed.
  if (!mute_key || trim_space(*mute_key).empty()) return std::nullopt;
  return mute_key;
}

std::optional<std::string> sendable_mute_key(Dispatcher& d) {
  std::lock_guard<std::mutex> guard(d.config_lock);
  return hk::sendable(d.config.discord_mute_key);
}

std::vector<std::string> held_binds_of_kind(const HeldState& state, HeldKind kind) {
  std::vector<std::string> ids;
  for (const auto& [id, k] : state.held)
    if (k == kind) ids.push_back(id);
  // Sorting makes the order depend on the ids alone, not on how the container keeps them.
  std::sort(ids.begin(), ids.end());  // std::string compares bytes as unsigned
  return ids;
}

std::vector<std::pair<std::string, HeldKind>> held_key_and_mouse_binds(const HeldState& state) {
  std::vector<std::pair<std::string, HeldKind>> out;
  for (const auto& [id, k] : state.held)
    if (k != HeldKind::Controller) out.emplace_back(id, k);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<ControllerDevice> connected_controllers(Dispatcher& d) {
  std::lock_guard<std::mutex> guard(d.controllers_lock);
  return d.controllers;
}

nlohmann::json joystick_devices(Dispatcher& d) {
  nlohmann::json out = nlohmann::json::array();
  // The loop runs over a copy, so no lock is held while the JSON is built.
  for (const ControllerDevice& dev : connected_controllers(d)) out.push_back({{"id", dev.id}, {"name", dev.name}});
  return out;
}

}  // namespace quorix
