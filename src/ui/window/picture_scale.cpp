/*
 * Scales RGBA pictures through libyuv into a BGRX image, one clipped rectangle at a time, and does
 * the rectangle arithmetic for choosing which pixels can show a picture directly. split_tile ties
 * that arithmetic together: it intersects, clusters and subtracts to divide a tile. No state is
 * kept between calls; the mirrored variant works in a buffer the caller owns. Rectangles exclude
 * their right and bottom edges, so ones that merely touch do not overlap.
 */
#include "ui/window/picture_scale.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

namespace qx {

bool scale_rect_bgrx(const std::uint8_t* rgba, int src_width, int src_height, std::uint8_t* dst, int dst_stride,
                     int dst_width, int dst_height, const FbRect& clip) {
  if (!rgba || !dst || src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return false;
  if (clip.width <= 0 || clip.height <= 0 || clip.x < 0 || clip.y < 0 || clip.x + clip.width > dst_width ||
      clip.y + clip.height > dst_height)
    return false;
  // Scaling treats the four bytes of a pixel alike; the channel order is turned afterwards,
  // on the written pixels only.
  if (libyuv::ARGBScaleClip(rgba, src_width * 4, src_width, src_height, dst, dst_stride, dst_width, dst_height, clip.x,
                            clip.y, clip.width, clip.height, libyuv::kFilterBilinear) != 0)
    return false;
  std::uint8_t* at = dst + static_cast<std::size_t>(clip.y) * static_cast<std::size_t>(dst_stride) +
                     static_cast<std::size_t>(clip.x) * 4;
  // libyuv names formats by the little-endian word, so ABGR is R, G, B, A in memory and ARGB is B,
  // G, R, A; the call swaps red and blue in place.
  return libyuv::ABGRToARGB(at, dst_stride, at, dst_stride, clip.width, clip.height) == 0;
}

bool scale_rect_bgrx_mirrored(const std::uint8_t* rgba, int src_width, int src_height, std::uint8_t* dst, int dst_stride,
                              int dst_width, int dst_height, const FbRect& clip, std::vector<std::uint8_t>& scratch) {
  if (!rgba || !dst || src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return false;
  if (clip.width <= 0 || clip.height <= 0 || clip.x < 0 || clip.y < 0 || clip.x + clip.width > dst_width ||
      clip.y + clip.height > dst_height)
    return false;
  // The same pixels of the picture the right way round: its columns counted from the other side.
  const FbRect from{dst_width - clip.x - clip.width, clip.y, clip.width, clip.height};
  // The scratch buffer is laid out like the whole scaled picture, since the clipped scale puts its
  // pixels at their own place in it. It only grows, so later calls can reuse it.
  const int stride = dst_width * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(dst_height);
  if (scratch.size() < size) scratch.resize(size);
  if (libyuv::ARGBScaleClip(rgba, src_width * 4, src_width, src_height, scratch.data(), stride, dst_width, dst_height,
                            from.x, from.y, from.width, from.height, libyuv::kFilterBilinear) != 0)
    return false;
  std::uint8_t* at = dst + static_cast<std::size_t>(clip.y) * static_cast<std::size_t>(dst_stride) +
                     static_cast<std::size_t>(clip.x) * 4;
  const std::uint8_t* turned = scratch.data() + static_cast<std::size_t>(from.y) * static_cast<std::size_t>(stride) +
                               static_cast<std::size_t>(from.x) * 4;
  // With dst_width 100 and a clip at x 10, 20 wide, from.x is 70: column 89 of the scaled picture
  // becomes column 10 here.
  if (libyuv::ARGBMirror(turned, stride, at, dst_stride, clip.width, clip.height) != 0) return false;
  return libyuv::ABGRToARGB(at, dst_stride, at, dst_stride, clip.width, clip.height) == 0;
}

// Each hole cuts every part it meets into at most four pieces, which the next hole may cut
// further. A 10 x 10 square less a 2 x 2 hole at 4,4 leaves two 10 x 4 strips and two 4 x 2
// pieces: 96 pixels.
std::vector<FbRect> subtract_rects(const FbRect& r, const std::vector<FbRect>& holes) {
  std::vector<FbRect> parts;
  if (r.width > 0 && r.height > 0) parts.push_back(r);
  for (const FbRect& h : holes) {
    if (h.width <= 0 || h.height <= 0) continue;
    std::vector<FbRect> next;
    for (const FbRect& p : parts) {
      const int hx0 = std::max(p.x, h.x), hy0 = std::max(p.y, h.y);
      const int hx1 = std::min(p.x + p.width, h.x + h.width), hy1 = std::min(p.y + p.height, h.y + h.height);
      if (hx1 <= hx0 || hy1 <= hy0) {
        next.push_back(p);
        continue;
      }
      // Above and below the hole the whole width; beside it only the hole's rows.
      if (hy0 > p.y) next.push_back(FbRect{p.x, p.y, p.width, hy0 - p.y});
      if (hy1 < p.y + p.height) next.push_back(FbRect{p.x, hy1, p.width, p.y + p.height - hy1});
      if (hx0 > p.x) next.push_back(FbRect{p.x, hy0, hx0 - p.x, hy1 - hy0});
      if (hx1 < p.x + p.width) next.push_back(FbRect{hx1, hy0, p.x + p.width - hx1, hy1 - hy0});
    }
    parts = std::move(next);
  }
  return parts;
}

std::vector<FbRect> intersect_rects(const FbRect& r, const std::vector<FbRect>& others) {
  std::vector<FbRect> out;
  for (const FbRect& o : others) {
    const int x0 = std::max(r.x, o.x), y0 = std::max(r.y, o.y);
    const int x1 = std::min(r.x + r.width, o.x + o.width), y1 = std::min(r.y + r.height, o.y + o.height);
    if (x1 > x0 && y1 > y0) out.push_back(FbRect{x0, y0, x1 - x0, y1 - y0});
  }
  return out;
}

namespace {

// Computed in long long: 50000 x 50000 would already overflow a 32-bit int.
long long area(const FbRect& r) { return static_cast<long long>(r.width) * r.height; }

FbRect bounding_box(const FbRect& a, const FbRect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return FbRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<FbRect> cluster_rects(std::vector<FbRect> rects, bool loose) {
  std::erase_if(rects, [](const FbRect& r) { return r.width <= 0 || r.height <= 0; });
  // Beyond a few hundred the pairs cost more than the pixels: one box.
  if (rects.size() > 400) {
    FbRect box = rects.front();
    for (const FbRect& r : rects) box = bounding_box(box, r);
    return {box};
  }
  // A box that has grown may now suit one it was refused with before, so passes repeat until one
  // merges nothing. Each merge removes a rectangle, so this ends.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      for (std::size_t j = i + 1; j < rects.size();) {
        const FbRect box = bounding_box(rects[i], rects[j]);
        const long long both = area(rects[i]) + area(rects[j]);
        // The tight rule lets the box exceed the summed areas by a quarter plus 64 pixels. Two 10
        // x 10 glyphs 2 apart make a box of 220, and 880 <= 1256 joins them; two 1 x 100 sides 98
        // apart would make 10000 and stay separate in either mode.
        if (loose ? area(box) <= both * 4 + 2048 : area(box) * 4 <= both * 5 + 256) {
          rects[i] = box;
          rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        } else {
          ++j;
        }
      }
    }
  }
  return rects;
}

TileSplit split_tile(const FbRect& place, int corner, int edge, const std::vector<FbRect>& over) {
  TileSplit out;
  if (place.width <= 0 || place.height <= 0) return out;
  edge = std::max(edge, 0);
  // With corner below edge the side strips would run backwards; equal values make them empty.
  corner = std::max(corner, edge);
  const int x0 = place.x, y0 = place.y, x1 = place.x + place.width, y1 = place.y + place.height;
  std::vector<FbRect> inner;
  auto add = [&inner](int ax0, int ay0, int ax1, int ay1) {
    if (ax1 > ax0 && ay1 > ay0) inner.push_back(FbRect{ax0, ay0, ax1 - ax0, ay1 - ay0});
  };
  add(x0 + corner, y0 + edge, x1 - corner, y1 - edge);    // the middle, top to bottom
  add(x0 + edge, y0 + corner, x0 + corner, y1 - corner);  // left of it, between the corners
  add(x1 - corner, y0 + corner, x1 - edge, y1 - corner);  // right of it
  std::vector<FbRect> holes;
  for (const FbRect& r : inner)
    for (const FbRect& h : intersect_rects(r, over)) holes.push_back(h);
  // Joined holes may cover some free pixels; those go to drawn instead of direct, in return for
  // fewer pieces.
  holes = cluster_rects(std::move(holes));
  for (const FbRect& r : inner)
    for (const FbRect& part : subtract_rects(r, holes)) out.direct.push_back(part);
  // Each of these costs OpenGL a pass over what is drawn there: a few larger ones are cheaper
  // than many that fit closely.
  out.drawn = cluster_rects(subtract_rects(place, out.direct), true);
  // drawn starts from all of place that is not in direct, so the two together cover the tile; its
  // loose boxes may reach over direct pixels.
  return out;
}

}  // namespace qx
