// The renderer Qt Quick composites the windows with, set once before the first
// window from what this display's OpenGL reports (the rule: scene_backend.h).
// The benchmarks' bare program makes the same choice, so both sides composite
// alike.
#pragma once

#include <string>

namespace quorix {

// Switches Qt Quick to its software renderer where the rule says so and answers
// the rule's reason, for the log. Call once the QApplication exists, before any
// window is made.
std::string choose_scene_graph();

}  // namespace quorix
