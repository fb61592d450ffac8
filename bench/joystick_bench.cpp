// Decoding one input report of a 32-button, two-hat joystick: the path every
// controller report takes while a game runs.
#include <benchmark/benchmark.h>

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

}  // namespace
