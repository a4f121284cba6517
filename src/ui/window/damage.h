// Where changed texture pixels show on a window, so that a frame in which only a picture's
// pixels changed is drawn and put on the screen in those rectangles alone.
//
//   FbRect             a rectangle of a window's frame buffer (pixels, top-left origin)
//   TexturedQuad       one drawn texture rectangle: screen corners, texture corners, clip
//   texels_on_screen   a changed rectangle of the texture -> the pixels it touches
//   texels_under       pixels of the frame buffer -> the texels they show
//   merge_damage       many rectangles -> a few that cover them
#ifndef QX_UI_WINDOW_DAMAGE_H
#define QX_UI_WINDOW_DAMAGE_H

#include <optional>
#include <vector>

#include "ui/window/toolkit.h"

namespace qx {

struct FbRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const FbRect&) const = default;
};

// A texture drawn into an axis-aligned rectangle: corners in frame-buffer pixels, the texture
// coordinates at those corners (0..1) and the clip rectangle of the draw command.
struct TexturedQuad {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
  float clip_x0 = 0, clip_y0 = 0, clip_x1 = 0, clip_y1 = 0;
};

// The frame-buffer pixels whose colour may depend on the texels of `changed` (one texel of
// margin for the linear filter), clipped to the quad, its clip rectangle and the frame buffer.
// Nothing when none are. A quad whose texture corners give no usable mapping counts whole.
std::optional<FbRect> texels_on_screen(const TexturedQuad& quad, int texture_width, int texture_height,
                                       const TextureRect& changed, int fb_width, int fb_height);

// The texels a frame-buffer rectangle shows through the quad, with one texel of margin for
// the linear filter, cut to the texture. Nothing when it shows none.
std::optional<TextureRect> texels_under(const TexturedQuad& quad, int texture_width, int texture_height, const FbRect& r);

// At most `limit` rectangles covering all of `rects`: empty ones and ones inside another are
// dropped, and beyond the limit what is left becomes its bounding box.
std::vector<FbRect> merge_damage(std::vector<FbRect> rects, std::size_t limit);

}  // namespace qx

#endif
