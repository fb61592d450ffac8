// The user's environment, and the one way the program starts other programs.
// The environment the program was started with is kept once, before anything
// changes it: what the program sets in its own environment afterwards (for the
// web engine, whose processes inherit this one's; or what Qt WebEngine sets
// for itself) stays in this process, and every other program it starts (the
// browser's opener, the update's installer) gets the kept one, with only what
// it is handed on purpose added, and none of this process's descriptors but
// standard input, output and error. No Qt.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorix {

// Keeps this process's environment as the user's, but for the desktop's
// one-use start-up tokens (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN), which
// are this program's start alone and stay in its environment for the toolkit.
// Call first thing in main, before anything sets a variable; a later call
// changes nothing. Whatever below needs the user's environment keeps it
// first, should nothing have.
void keep_user_environment();

// Takes `name` out of this process's environment and out of the user's, and
// answers what it held: a variable meant for this program alone (the
// installer's report to the program it starts), which nothing the program
// starts may inherit.
std::optional<std::string> take_own_variable(const char* name);

// Sets `name` to `value` in this process's environment (removes it when
// nullopt) for the engine; the programs started later keep the user's value,
// or its absence. Call before the engine starts and before any thread that
// reads the environment runs: setenv is not safe beside getenv.
void set_for_engine(const char* name, const std::optional<std::string>& value);

// The user's environment ("NAME=value"), as it was kept.
std::vector<std::string> user_environment();

// Starts argv[0] (looked up on PATH when it holds no '/') with the rest as its
// arguments, in a session of its own, with default signal handling, the
// user's environment (each of `extra`, "NAME=value", takes the place of the
// variable of that name) and only descriptors 0, 1 and 2 of this process:
// the engine's sockets and shared memory and the stores' open files stay
// here, and nothing it starts can keep the engine's processes alive after
// the program ends. Answers its process id: the caller waits for it, or ends.
// The failure names the program and the system's reason.
Result<pid_t> start_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {});

// Tests only: forgets the environment kept, so the next use keeps this
// process's environment as it is then.
void forget_user_environment();

}  // namespace quorix
