#include "shell/refusal_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/log.h"

namespace quorix {
namespace {

// Where kinds go once kKindsRemembered are known: counted, never logged one by one.
constexpr std::string_view kOtherKinds = "other kinds (each not logged)";

}  // namespace

std::string loggable_name(std::string_view name) {
  constexpr std::size_t kMost = 64;
  bool plain = !name.empty() && name.size() <= kMost &&
               std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f && c != '"'; });
  if (plain) return std::string(name);
  std::string cut(name.substr(0, kMost));
  std::string quoted = nlohmann::json(cut).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return name.size() > kMost ? quoted + "..." : quoted;
}

RefusalLog::RefusalLog(std::function<Clock::time_point()> now, Wake wake)
    : now_(std::move(now)), wake_(std::move(wake)) {}

void RefusalLog::refused(const std::string& kind, std::string_view first_line) {
  const Clock::time_point now = now_();
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    if (kinds_.size() < kKindsRemembered) {
      kinds_.emplace(kind, Kind{now, 0});
      log(first_line);
      return;
    }
    it = kinds_.find(kOtherKinds);
    // The first of the others is counted too: its line is the count.
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kOtherKinds), Kind{now, 0}).first;
  }
  Kind& k = it->second;
  ++k.held;
  if (now - k.said >= kQuiet) {
    say(it->first, k, now);
  } else {
    arm(now);
  }
}

void RefusalLog::flush() {
  armed_ = false;
  const Clock::time_point now = now_();
  for (auto& [kind, k] : kinds_) {
    if (k.held > 0 && now - k.said >= kQuiet) say(kind, k, now);
  }
  arm(now);
}

void RefusalLog::say(const std::string& kind, Kind& k, Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - k.said).count();
  log(fmt::format("[shell] {} more refusal{} of {} in the last {} s", k.held, k.held == 1 ? "" : "s", kind, seconds));
  k.held = 0;
  k.said = now;
}

// The wake-up for the earliest count still held; none when nothing is held.
void RefusalLog::arm(Clock::time_point now) {
  if (armed_ || !wake_) return;
  std::optional<Clock::time_point> due;
  for (const auto& [kind, k] : kinds_) {
    if (k.held > 0) due = std::min(due.value_or(k.said + kQuiet), k.said + kQuiet);
  }
  if (!due) return;
  armed_ = true;
  wake_(std::max(*due - now, Clock::duration::zero()));
}

}  // namespace quorix
