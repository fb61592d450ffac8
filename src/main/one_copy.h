// One running copy per configuration folder, as the program's start-up
// settles it: before anything is read or written there, and before any
// thread of the program starts.
#pragma once

#include <optional>

#include "base/single_copy.h"

namespace quorix {

// Claims the configuration folder. Nothing when this start goes on (it holds
// the folder, or runs without the lock, as the log says); otherwise the exit
// code this start ends with, once the running copy showed its window, is
// showing it once it has started, or was reported (a message box, or the log
// and standard error without a display). The first copy answers later starts
// from here on, while it is still starting.
std::optional<int> claim_one_copy();

// Once the main window exists: the socket and the later starts that asked
// meanwhile, for the shell to answer (nothing to answer without a socket).
StartAnswers::Handed hand_over_later_starts();

}  // namespace quorix
