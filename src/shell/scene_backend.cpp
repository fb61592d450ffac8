#include "shell/scene_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quorix {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// GL_RENDERER names of the CPU rasterisers Mesa and the engines ship: Mesa's
// llvmpipe, softpipe and swrast ("Software Rasterizer"), and SwiftShader.
constexpr std::array<std::string_view, 5> kSoftwareRenderers = {
    "llvmpipe", "softpipe", "software rasterizer", "swrast", "swiftshader",
};

}  // namespace

SceneBackendChoice choose_scene_backend(std::string_view forced, std::string_view gl_renderer) {
  if (!forced.empty()) return {false, fmt::format("the scene graph backend is set from outside ({})", forced)};
  if (gl_renderer.empty()) return {true, "no OpenGL context could be made: windows composite in software"};
  const std::string name = lower(gl_renderer);
  for (std::string_view soft : kSoftwareRenderers) {
    if (name.find(soft) != std::string::npos) {
      return {true, fmt::format("OpenGL renders on the CPU ({}): windows composite in software", gl_renderer)};
    }
  }
  return {false, fmt::format("OpenGL renders on {}: windows composite on the GPU", gl_renderer)};
}

}  // namespace quorix
