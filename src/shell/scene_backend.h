// Which way the windows composite the engine's frames. Decided here without
// Qt, so the rule is tested without a display; scene_graph.cpp feeds it what the
// machine's OpenGL reports.
//
// Each new page frame is drawn into its window by Qt Quick. On OpenGL that is
// a texture upload, a render and a read-back of the whole window per frame;
// where OpenGL itself is a software rasteriser (no GPU), every step runs on
// the CPU and costs several times Qt Quick's own software renderer, which
// just copies the frame. With a real GPU the OpenGL path stays.
#pragma once

#include <string>
#include <string_view>

namespace quorix {

struct SceneBackendChoice {
  bool software = false;  // switch Qt Quick to its software renderer; else leave Qt's choice
  std::string reason;     // for the log
};

// `forced`: the operator's own QT_QUICK_BACKEND or QSG_RHI_BACKEND, if any
// (empty when unset), which always wins. `gl_renderer`: GL_RENDERER of a
// context made on this display, or empty when none could be made.
SceneBackendChoice choose_scene_backend(std::string_view forced, std::string_view gl_renderer);

}  // namespace quorix
