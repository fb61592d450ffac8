// The Chromium switches every start of the engine takes: the program's, and
// the benchmarks' bare program, which must start the engine the same way to
// stay its yardstick. They are added to the user's own
// (QTWEBENGINE_CHROMIUM_FLAGS), never put in their place, and reach the engine
// alone, never Qt's own option parser.
#pragma once

#include <cstddef>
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
// A quote never closed runs to the end; `open_quote`, when given, says so.
std::vector<std::string> split_engine_flags(std::string_view text, bool* open_quote = nullptr);

// The parts written back as QTWEBENGINE_CHROMIUM_FLAGS, so that
// split_engine_flags gives them again: a part with a space, or an empty one,
// between double quotes. A part never holds a double quote (the split drops
// them, and the program's switches have none).
std::string join_engine_flags(const std::vector<std::string>& parts);

// The most QTWEBENGINE_CHROMIUM_FLAGS holds for the engine, the program's own
// switches always among it: the engine hands each page's process its copy of
// the switches, with the process's own, in one message of at most 64 KiB to
// its zygote (a longer one starts no page at all), and its processes start
// with the variable, which exec takes up to 128 KiB.
inline constexpr std::size_t kEngineFlagsMax = 48 * 1024;

struct EngineSwitches {
  std::vector<std::string> switches;  // for the engine
  std::vector<std::string> notes;     // log lines on the user's switches: empty without them
};

// The user's switches (`user`, as split_engine_flags gives them) with
// kChromiumSwitches added. A list switch the user also set (--js-flags, the
// feature lists) becomes one, Chromium reading only its last occurrence: the
// program's V8 flags before the user's, since V8 ignores every flag from the
// first it does not know; the program's features after the user's. Any other
// switch the user set is left as the user wrote it. What the engine cannot take
// is left out and named in the notes: the user's switches past
// kEngineFlagsMax, and the user's V8 flags that would set one of the
// program's or are not ASCII (Chromium then gives V8 none at all).
EngineSwitches engine_switches(const std::vector<std::string>& user);

struct EngineStart {
  std::vector<std::string> argv;   // for QApplication: the program's name alone
  std::vector<std::string> notes;  // log lines on the user's switches: empty without them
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
