// The user's environment, and the one way the program starts other programs.
// What the program sets in its own environment is for the web engine alone
// (the engine's processes inherit this one's, whenever the engine starts
// them); every other program it starts (the browser's opener, the update's
// installer) gets the user's environment as it was. No Qt.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorix {

// Sets `name` to `value` in this process's environment (removes it when
// nullopt) for the engine, keeping the user's own value, or its absence, for
// the programs started later. Call before the engine starts and before any
// thread that reads the environment runs: setenv is not safe beside getenv.
void set_for_engine(const char* name, const std::optional<std::string>& value);

// This process's environment ("NAME=value"), with each variable set for the
// engine back as the user had it.
std::vector<std::string> user_environment();

// Starts argv[0] (looked up on PATH when it holds no '/') with the rest as its
// arguments, in a session of its own, with default signal handling and the
// user's environment; each of `extra` ("NAME=value") takes the place of the
// variable of that name. Answers its process id: the caller waits for it, or
// ends. The failure names the program and the system's reason.
Result<pid_t> start_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {});

}  // namespace quorix
