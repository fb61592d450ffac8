// The Chromium switches every start of the engine takes: the program's, and
// the benchmarks' bare program, which must start the engine the same way to
// stay its yardstick. They are added to the user's own
// (QTWEBENGINE_CHROMIUM_FLAGS), never put in their place, and reach the engine
// alone, never Qt's own option parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// QTWEBENGINE_CHROMIUM_FLAGS read as Qt WebEngine reads it: split at spaces; a
// double quote starts or ends a part in which spaces are kept, and is dropped.
std::vector<std::string> split_engine_flags(std::string_view text);

// The parts written back as QTWEBENGINE_CHROMIUM_FLAGS, so that
// split_engine_flags gives them again: a part with a space, or an empty one,
// between double quotes. A part never holds a double quote (the split drops
// them, and the program's switches have none).
std::string join_engine_flags(const std::vector<std::string>& parts);

// The user's switches (`user`, as split_engine_flags gives them) with
// kChromiumSwitches added: a list switch the user also set (--js-flags, the
// feature lists) gets the program's items after the user's in that one
// switch, since Chromium reads only its last occurrence; any other switch the
// user set is left as the user wrote it.
std::vector<std::string> engine_switches(const std::vector<std::string>& user);

struct EngineStart {
  std::vector<std::string> argv;  // for QApplication: the program's name alone
  std::string note;               // a log line when the user's switches were kept, else empty
};

// Starts the engine with the user's switches and the program's. Qt WebEngine
// takes QTWEBENGINE_CHROMIUM_FLAGS in place of every switch after
// --webEngineArgs, and Qt itself reads the application's arguments for its
// own options, --webEngineArgs or not (-platform offscreen there would start
// the program with no window at all). So the application gets no switch: all
// of them are set in QTWEBENGINE_CHROMIUM_FLAGS, for the engine alone (the
// other programs started get the user's value back: user_env.h). Call before
// the QApplication.
EngineStart engine_start(const char* program_name);

}  // namespace quorix
