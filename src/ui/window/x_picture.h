// Puts the pixels of a picture straight onto a window through an X shared-memory image,
// scaled on the CPU, beside the window's OpenGL drawing: the renderer (often software here)
// never touches a picture whose pixels alone changed.
#ifndef QX_UI_WINDOW_X_PICTURE_H
#define QX_UI_WINDOW_X_PICTURE_H

#include <cstdint>
#include <vector>

#include "ui/window/damage.h"

struct SDL_Window;

namespace qx {

class XPicturePainter {
 public:
  XPicturePainter() = default;
  XPicturePainter(const XPicturePainter&) = delete;
  XPicturePainter& operator=(const XPicturePainter&) = delete;
  ~XPicturePainter() { release(); }

  // False (and nothing is ever painted) when the window is not on an X server with shared
  // memory images, or its pixels are not 32-bit B, G, R, X.
  bool init(SDL_Window* window);
  bool ready() const { return display_ != nullptr; }
  // The picture (RGBA, width x height) scaled to fill `place` (window pixels); only `rects`
  // (window pixels inside `place`) are drawn. False when nothing could be drawn.
  bool paint(const std::uint8_t* rgba, int width, int height, const FbRect& place, const std::vector<FbRect>& rects);
  // The same for a window that shows several pictures: the image is as large as the window
  // (window_width x window_height) and each picture is scaled into its own place in it, which
  // must lie inside the window.
  // `mirrored`: the picture turned left to right.
  bool paint_in_window(const std::uint8_t* rgba, int width, int height, const FbRect& place,
                       const std::vector<FbRect>& rects, int window_width, int window_height, bool mirrored = false);
  void release();

 private:
  bool make_image(int width, int height);
  // Waits until the server has read the image of the last puts (unless it is known to have).
  void wait_for_image();
  // Scales `rects` of the picture into the image, whose pixel (0, 0) is window pixel
  // (origin_x, origin_y), and puts them onto the window.
  bool put(const std::uint8_t* rgba, int width, int height, const FbRect& place, const std::vector<FbRect>& rects,
           int origin_x, int origin_y, bool mirrored);
  void drop_image();

  void* display_ = nullptr;
  unsigned long window_ = 0;
  void* gc_ = nullptr;
  void* visual_ = nullptr;
  int depth_ = 0;
  void* image_ = nullptr;  // XImage
  void* shm_ = nullptr;    // XShmSegmentInfo
  bool in_flight_ = false; // the server may still read the image
  unsigned long last_put_ = 0;  // request number of the last put
  std::vector<std::uint8_t> scratch_;  // a mirrored picture before it is turned round
};

}  // namespace qx

#endif
