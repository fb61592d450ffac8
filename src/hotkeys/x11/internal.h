// State the X11 backend's files share: the record of our own injected
// strokes, the modifier state the keyboard capture follows, the test hook,
// and key-code translation through the one key table.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hotkeys/hotkeys.h"
#include "hotkeys/x11/xconn.h"

namespace quorix::x11 {

// Strokes we injected and have not yet seen come back. A raw event from the
// XTest device that matches a record is ours; a record not claimed before its
// deadline is dropped, so a stroke the capture never saw cannot later swallow
// another client's key.
class InjectLedger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDeadline{1000};

  void record(std::uint8_t keycode, bool down, Clock::time_point now = Clock::now());
  bool claim(std::uint32_t keycode, bool down, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::uint8_t keycode;
    bool down;
    Clock::time_point deadline;
  };
  std::mutex lock_;
  std::deque<Entry> entries_;
};

// The modifier keys as the keyboard capture's raw events left them. Raw
// events carry no modifier state, and asking the server for the keymap on
// every key would cost a round trip and could see a later state than the
// event's own.
class ModifierTracker {
 public:
  // Starts following, from the keymap at install time (32 bytes, a bit per keycode).
  void start(std::span<const std::uint8_t, 32> keymap);
  void stop() { live_.store(false); }
  void set(std::uint32_t vk, bool down);
  // Answers for the modifier virtual keys while following, else nothing.
  std::optional<bool> held(std::uint32_t vk) const;

 private:
  std::atomic<bool> live_{false};
  std::atomic<std::uint32_t> bits_{0};
};

struct Shared {
  std::string display;
  InjectLedger ledger;
  ModifierTracker modifiers;

  std::mutex drop_lock;
  std::vector<std::uint32_t> drop_key_ups;
  bool take_drop(std::uint32_t vk);
};

// Key-code translation, by physical keycode through the key table.
std::uint32_t vk_for_keycode(std::uint32_t keycode);
// Every keycode a virtual key stands for (Enter has two, Control both sides).
std::vector<std::uint8_t> keycodes_for_vk(std::uint32_t vk);

// Key state on the calling thread's own connection.
bool thread_key_down(const std::string& display, std::uint32_t vk);
// The 32-byte keymap on `conn`, all up when the server does not answer.
std::array<std::uint8_t, 32> query_keymap(XConn& conn);

// XTest injection on one shared connection.
class Injector {
 public:
  explicit Injector(Shared& shared) : shared_(shared) {}
  ~Injector();
  std::size_t inject(std::span<const KeyStroke> strokes);

 private:
  Shared& shared_;
  std::mutex lock_;
  std::unique_ptr<XConn> conn_;
  bool warned_ = false;
};

}  // namespace quorix::x11
