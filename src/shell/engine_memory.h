// How the engine's processes allocate. Every process of the program (this one,
// the renderers, the GPU and audio services) uses glibc's malloc, whose
// defaults suit short programs: a heap per thread that ever met another in
// malloc (up to eight per core), and an mmap threshold that rises after each
// large free, so later large buffers come from those heaps too. A renderer
// that makes and frees audio, network and raster buffers on a dozen threads for
// hours then keeps a little more of each heap after every burst, and its memory
// grows all evening with nothing held. Two heaps per process and a fixed
// threshold let freed memory be reused and large buffers go back to the system.
//
// The settings are kept out of the user's way: any that the user already set,
// in GLIBC_TUNABLES or in the older MALLOC_* variables, is left as it is, and
// only the engine's processes get them: every other program the program starts
// gets the user's GLIBC_TUNABLES (base/user_env.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorix {

// GLIBC_TUNABLES for the engine's child processes: `current` (the user's value,
// or empty) with each of the program's settings that it does not name added.
// `env_set` answers whether an environment variable is set (the older names).
std::string engine_malloc_tunables(std::string_view current, const std::function<bool(const char*)>& env_set);

// Applies the settings to this process and exports them to the engine's
// processes, which inherit this one's environment whenever the engine starts
// them. Call before the engine starts (before the QApplication).
void tune_engine_malloc();

}  // namespace quorix
