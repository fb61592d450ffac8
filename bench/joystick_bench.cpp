// Decoding one input report of a 32-button, two-hat joystick: the path every
// controller report takes while a game runs; and what a hostile controller
// costs in memory and messages.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "joystick/controller_input.h"
#include "joystick/fixtures.h"

namespace {

using namespace quorix;

void BM_DecodeJoystickReport(benchmark::State& state) {
  auto descriptor =
      std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(fixtures::kJoystick));
  auto record = joy_detail::make_record(descriptor, 0);
  // Two reports that differ in a few buttons and both hats, so every decode
  // has changes to report. Byte 0 is the report ID.
  const std::vector<std::uint8_t> reports[2] = {
      {0x00, 0x00, 0x80, 0x00, 0x80, 0x05, 0x00, 0x10, 0x80, 0x12},
      {0x00, 0x00, 0x80, 0x00, 0x80, 0x06, 0x00, 0x10, 0x00, 0x83},
  };
  std::vector<joy_detail::Change> changes;
  changes.reserve(64);
  size_t i = 0;
  for (auto _ : state) {
    changes.clear();
    joy_detail::decode_report(*record, reports[i++ & 1], changes);
    benchmark::DoNotOptimize(changes.data());
  }
}
BENCHMARK(BM_DecodeJoystickReport);

// Peak resident memory of the process, in KiB (VmHWM).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// What one hostile controller costs (fixtures::hostile_descriptor: 254 reports
// of 131,064 buttons): the peak memory its parse, its record and one 16 KiB
// report with every button down take, and the control changes that report
// makes. Run once: these are sizes, not times.
void BM_HostileControllerCost(benchmark::State& state) {
  const auto bytes = fixtures::hostile_descriptor();
  const auto report = fixtures::hostile_report(1);
  for (auto _ : state) {
    // Writing 5 to clear_refs starts the peak again from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_kib();
    auto descriptor = std::get<std::shared_ptr<const hid::Descriptor>>(hid::parse_report_descriptor(bytes));
    auto record = joy_detail::make_record(descriptor, 0);
    std::vector<joy_detail::Change> changes;
    joy_detail::decode_report(*record, report, changes);
    state.counters["peak_growth_KiB"] = static_cast<double>(peak_kib() - before);
    state.counters["usage_buffer_entries"] = static_cast<double>(record->max_usages);
    state.counters["changes_per_report"] = static_cast<double>(changes.size());
  }
}
BENCHMARK(BM_HostileControllerCost)->Iterations(1);

}  // namespace
