// How the windows composite page frames: in software where OpenGL itself runs
// on the CPU or cannot be had, on OpenGL where a GPU draws, and as the operator
// says whenever they set a backend themselves.
#include "shell/scene_backend.h"

#include <gtest/gtest.h>

namespace {

using quorix::choose_scene_backend;

TEST(SceneBackend, SoftwareOnlyWhereOpenGLIsItselfSoftwareOrMissing) {
  struct Case {
    const char* label;
    const char* forced;
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"Mesa llvmpipe", "", "llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"Mesa softpipe", "", "softpipe", true},
      {"Mesa swrast, upper case", "", "Software Rasterizer", true},
      {"SwiftShader", "", "Google SwiftShader", true},
      {"no context at all", "", "", true},
      {"an Intel GPU", "", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"an AMD GPU", "", "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
      {"an NVIDIA GPU", "", "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"the operator's choice over a software renderer", "QT_QUICK_BACKEND=opengl", "llvmpipe (LLVM 15.0.6, 256 bits)", false},
      {"the operator's choice with no context", "QSG_RHI_BACKEND=opengl", "", false},
  };
  for (const Case& c : cases) {
    const auto choice = choose_scene_backend(c.forced, c.renderer);
    EXPECT_EQ(choice.software, c.software) << c.label;
    EXPECT_FALSE(choice.reason.empty()) << c.label;
  }
}

TEST(SceneBackend, TheLogLineNamesTheRendererOrTheOperatorsSetting) {
  EXPECT_NE(choose_scene_backend("", "llvmpipe (LLVM 15)").reason.find("llvmpipe (LLVM 15)"), std::string::npos);
  EXPECT_NE(choose_scene_backend("QT_QUICK_BACKEND=software", "").reason.find("QT_QUICK_BACKEND=software"),
            std::string::npos);
}

}  // namespace
