// Draws a context's ImGui draw data with OpenGL 3.3 core. One renderer per GL context
// (vertex arrays are not shared between contexts); textures come from the shared root context.
#ifndef QX_UI_WINDOW_GL_RENDERER_H
#define QX_UI_WINDOW_GL_RENDERER_H

#include <unordered_set>
#include <vector>

#include "ui/window/damage.h"

struct ImDrawData;

namespace qx {

class GlRenderer {
 public:
  bool init();  // with the window's GL context current
  // Draws with textures in `opaque` (fully opaque pixels) unblended. With `only`, every
  // command is drawn inside those rectangles alone (the caller has cleared them).
  void render(ImDrawData* data, int fb_width, int fb_height, const std::unordered_set<unsigned>* opaque = nullptr,
              const std::vector<FbRect>* only = nullptr);
  void release();

 private:
  unsigned program_ = 0, vao_ = 0, vbo_ = 0, ebo_ = 0;
  unsigned plain_ = 0;  // the texture alone, for untinted opaque pictures
  int loc_tex_ = -1, loc_proj_ = -1, plain_tex_ = -1, plain_proj_ = -1;
};

}  // namespace qx

#endif
