// A picture scaled into a window-sized image in the X server's pixel order (B, G, R, X in
// memory), one changed rectangle at a time, and the rectangle arithmetic around it.
//
//   scale_rect_bgrx   one rectangle of the scaled picture, drawn from the RGBA source
//   subtract_rects    a rectangle less others: the parts nothing is drawn over
//   intersect_rects   a rectangle's parts under others
#ifndef QX_UI_WINDOW_PICTURE_SCALE_H
#define QX_UI_WINDOW_PICTURE_SCALE_H

#include <cstdint>
#include <vector>

#include "ui/window/damage.h"

namespace qx {

// The source (RGBA rows of src_width x src_height) scaled bilinearly to dst_width x
// dst_height; only the pixels of `clip` (destination pixels, inside the destination) are
// written, as the whole scaled picture would have them. False when the sizes are unusable.
bool scale_rect_bgrx(const std::uint8_t* rgba, int src_width, int src_height, std::uint8_t* dst, int dst_stride,
                     int dst_width, int dst_height, const FbRect& clip);

// The same for the picture mirrored left to right (an own camera's preview); `scratch` holds
// the scaled pixels before they are turned round.
bool scale_rect_bgrx_mirrored(const std::uint8_t* rgba, int src_width, int src_height, std::uint8_t* dst, int dst_stride,
                              int dst_width, int dst_height, const FbRect& clip, std::vector<std::uint8_t>& scratch);

// The parts of `r` that none of `holes` covers, as non-overlapping rectangles.
std::vector<FbRect> subtract_rects(const FbRect& r, const std::vector<FbRect>& holes);

// The parts of `r` under each of `others` (they may overlap each other).
std::vector<FbRect> intersect_rects(const FbRect& r, const std::vector<FbRect>& others);

// A few rectangles covering `rects`: two become their bounding box where that adds little
// (the glyphs of a line, a plate and its text), so that the sides of an outline stay apart.
// `loose` lets a box grow to about four times what it covers (a corner joins its side).
std::vector<FbRect> cluster_rects(std::vector<FbRect> rects, bool loose = false);

// A picture tile's rectangle in two parts: `direct`, the pixels that show the picture alone
// (the rectangle less `corner` pixels at each corner, `edge` pixels along the sides and what
// `over` covers), and `drawn`, a few rectangles covering the rest of it.
struct TileSplit {
  std::vector<FbRect> direct;
  std::vector<FbRect> drawn;
};
TileSplit split_tile(const FbRect& place, int corner, int edge, const std::vector<FbRect>& over);

}  // namespace qx

#endif
