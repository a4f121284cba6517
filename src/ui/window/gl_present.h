// Puts a drawn frame of one window on the screen: whole, or only some rectangles where the GL
// driver can copy a part of the back buffer to the window. Once partial copies are used, the
// window is never swapped: its back buffer keeps the last frame, and a frame that changes only
// a few rectangles draws and copies just those.
#ifndef QX_UI_WINDOW_GL_PRESENT_H
#define QX_UI_WINDOW_GL_PRESENT_H

#include <vector>

#include "ui/window/damage.h"

struct SDL_Window;

namespace qx {

class FramePresenter {
 public:
  // With the window's GL context current. QX_UI_WHOLE_FRAMES switches partial frames off.
  void init(SDL_Window* window);
  // The back buffer keeps its content between frames and rectangles can be presented alone.
  bool partial() const { return copy_ != nullptr; }
  // False when the back buffer no longer holds the frame (the next frame must be whole):
  // after a size change the buffer is swapped once, which makes the driver take the new size.
  bool present_whole(int fb_width, int fb_height);
  // Rectangles in frame-buffer pixels, top-left origin. Only when partial().
  void present_rects(const std::vector<FbRect>& rects, int fb_height);

 private:
  SDL_Window* window_ = nullptr;
  void* display_ = nullptr;
  unsigned long drawable_ = 0;
  void (*copy_)() = nullptr;
  int width_ = 0, height_ = 0;  // of the last frame presented  // glXCopySubBufferMESA, cast back to its type at the call
};

}  // namespace qx

#endif
