#include "shell/refusal_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/log.h"

namespace quorix {
namespace {

// Where kinds go once kKindsRemembered are known: counted, never logged one by one.
constexpr std::string_view kOtherKinds = "other kinds (each not logged)";

std::string refusals(long n) { return fmt::format("{} refusal{}", n, n == 1 ? "" : "s"); }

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
  if (!since_) since_ = now;
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    if (kinds_.size() < kKindsRemembered) {
      kinds_.emplace(kind, 0);
      log(first_line);
      return;
    }
    it = kinds_.find(kOtherKinds);
    // The first of the others is counted too: its line is the count.
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kOtherKinds), 0).first;
  }
  ++it->second;
  ++held_;
  if (now - *since_ >= kQuiet) {
    say(now);
  } else {
    arm(now);
  }
}

void RefusalLog::flush() {
  armed_ = false;
  const Clock::time_point now = now_();
  if (held_ > 0 && since_ && now - *since_ >= kQuiet) say(now);
  arm(now);
}

// One line for every count held: the kind itself when only one is, else the
// most refused few by name and the rest summed, so the line stays short
// however many kinds there are.
void RefusalLog::say(Clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *since_).count();
  std::vector<std::pair<std::string_view, long>> counts;
  for (auto& [kind, n] : kinds_) {
    if (n > 0) counts.emplace_back(kind, n);
    n = 0;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string line;
  if (counts.size() == 1) {
    line = fmt::format("[shell] {} more {} of {} in the last {} s", held_, held_ == 1 ? "refusal" : "refusals",
                       counts[0].first, seconds);
  } else {
    line = fmt::format("[shell] {} more refusals in the last {} s:", held_, seconds);
    long rest = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (i < kKindsNamedInACount) {
        line += fmt::format("{} {} of {}", i == 0 ? "" : ";", refusals(counts[i].second), counts[i].first);
      } else {
        rest += counts[i].second;
      }
    }
    if (counts.size() > kKindsNamedInACount)
      line += fmt::format("; and {} of {} other kinds", refusals(rest), counts.size() - kKindsNamedInACount);
  }
  log(line);
  held_ = 0;
  since_ = now;
}

// The wake-up for when the counts held may be said; none when nothing is held.
void RefusalLog::arm(Clock::time_point now) {
  if (armed_ || !wake_ || held_ == 0 || !since_) return;
  armed_ = true;
  wake_(std::max(*since_ + kQuiet - now, Clock::duration::zero()));
}

}  // namespace quorix
