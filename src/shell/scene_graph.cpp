// Qt Quick's scene graph backend, chosen with OpenGL's own word on what renders.
#include "shell/scene_graph.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdlib>

#include "shell/scene_backend.h"

namespace quorix {
namespace {

// GL_RENDERER of a context made on this display; empty when none can be made.
std::string gl_renderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::string out = name ? name : "";
  context.doneCurrent();
  return out;
}

}  // namespace

// Qt Quick draws every page frame, so its renderer sets what a frame costs.
std::string choose_scene_graph() {
  std::string forced;
  for (const char* name : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"}) {
    const char* v = std::getenv(name);
    if (v && *v) forced = std::string(name) + "=" + v;
  }
  SceneBackendChoice choice = choose_scene_backend(forced, forced.empty() ? gl_renderer() : std::string());
  if (choice.software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return choice.reason;
}

}  // namespace quorix
