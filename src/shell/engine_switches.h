// The Chromium switches every start of the engine takes: the program's, and
// the benchmarks' bare program, which must start the engine the same way to
// stay its yardstick.
#pragma once

namespace quorix {

// Chromium switches every window shares, so hidden and covered windows keep
// full-rate timers and are never put in the background, and the pages have the
// collector as __quorixCollect: a side window updates all evening and holds too
// little for the engine ever to collect it by itself (pages/side/side-kit.js).
inline constexpr const char* kChromiumSwitches[] = {
    "--disable-features=CalculateNativeWinOcclusion",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    "--disable-background-timer-throttling",
    "--js-flags=--expose-gc-as=__quorixCollect",
};

}  // namespace quorix
