// The fuzz targets as plain programs, for builds without libFuzzer (the usual
// g++ build and CI): each runs its target over every seed it is given (files,
// or folders of them), then over each seed cut short and with bytes changed by
// a fixed-seed generator, so the same inputs run on every machine. A target
// that breaks an invariant aborts, as under libFuzzer. scripts/fuzz.sh does
// the real fuzzing with clang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Changed copies per seed; enough to reach the parsers' error paths, few
// enough that a target replays in well under a second.
constexpr int kMutationsPerSeed = 200;

void run(const std::vector<std::uint8_t>& input) {
  // A copy of exactly the input's size, so reading past it is caught where a
  // sanitizer is built in.
  std::vector<std::uint8_t> exact(input);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> seeds;
  for (int i = 1; i < argc; ++i) {
    const fs::path given = argv[i];
    std::error_code ec;
    if (fs::is_directory(given, ec)) {
      for (const auto& entry : fs::directory_iterator(given))
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    } else if (fs::is_regular_file(given, ec)) {
      seeds.push_back(given);
    } else {
      std::fprintf(stderr, "fuzz replay: %s is neither a seed file nor a folder of seeds\n", argv[i]);
      return 2;
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "fuzz replay: no seeds given; name the target's seed folder\n");
    return 2;
  }
  std::sort(seeds.begin(), seeds.end());
  std::mt19937 random(20240601);
  std::size_t runs = 0;
  run({});
  for (const fs::path& seed : seeds) {
    const std::vector<std::uint8_t> bytes = read_file(seed);
    run(bytes);
    // Cut short at up to 64 places spread over the seed.
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 64);
    for (std::size_t cut = 0; cut < bytes.size(); cut += step, ++runs)
      run(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    for (int m = 0; m < kMutationsPerSeed && !bytes.empty(); ++m, ++runs) {
      std::vector<std::uint8_t> changed = bytes;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = random() % changed.size();
        switch (random() % 3) {
          case 0:
            changed[at] = static_cast<std::uint8_t>(random());
            break;
          case 1:
            changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), changed[at]);
            break;
        }
        if (changed.empty()) break;
      }
      run(changed);
    }
    ++runs;
  }
  std::printf("fuzz replay: %zu seeds, %zu inputs, no finding\n", seeds.size(), runs + 1);
  return 0;
}
