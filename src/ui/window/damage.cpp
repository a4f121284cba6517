/*
 * Translates rectangles between a texture and the frame buffer through the quad that draws it, and
 * shortens lists of such rectangles. Both mappings are linear per axis, accept mirrored quads and
 * round outwards, so a partly touched pixel or texel is included. Nothing is kept between calls,
 * and a result without area comes back as nullopt.
 */
#include "ui/window/damage.h"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {

// Float to int for pixel edges: clamped first (NaN counts as 0).
int to_pixel(float v) {
  if (!(v == v)) return 0;
  // The limit keeps the cast defined and leaves room for the additions and subtractions done on
  // the edges afterwards.
  return static_cast<int>(std::clamp(v, -1.0e6f, 1.0e6f));
}

}  // namespace

std::optional<FbRect> texels_on_screen(const TexturedQuad& q, int tw, int th, const TextureRect& r, int fb_w,
                                       int fb_h) {
  if (tw <= 0 || th <= 0 || r.width <= 0 || r.height <= 0) return std::nullopt;
  float left = std::min(q.x0, q.x1), right = std::max(q.x0, q.x1);
  float top = std::min(q.y0, q.y1), bottom = std::max(q.y0, q.y1);
  const float du = q.u1 - q.u0, dv = q.v1 - q.v0;
  // The mapping divides by du and dv. If either is almost zero, the narrowing is skipped and the
  // whole quad counts as changed.
  if (std::fabs(du) > 1e-9f && std::fabs(dv) > 1e-9f) {
    // Texel edges with one texel of margin, as texture coordinates, then on the screen.
    const float u_a = static_cast<float>(r.x - 1) / static_cast<float>(tw);
    const float u_b = static_cast<float>(r.x + r.width + 1) / static_cast<float>(tw);
    const float v_a = static_cast<float>(r.y - 1) / static_cast<float>(th);
    const float v_b = static_cast<float>(r.y + r.height + 1) / static_cast<float>(th);
    // Example: a 100 texel wide texture drawn over pixels 0 to 200, with texels 10 to 15 changed.
    // The margin makes that 9 to 16, so u runs from 0.09 to 0.16 and the screen edges are about 18
    // and 32.
    const float sx_a = q.x0 + (u_a - q.u0) / du * (q.x1 - q.x0), sx_b = q.x0 + (u_b - q.u0) / du * (q.x1 - q.x0);
    const float sy_a = q.y0 + (v_a - q.v0) / dv * (q.y1 - q.y0), sy_b = q.y0 + (v_b - q.v0) / dv * (q.y1 - q.y0);
    // The mapped edges swap places on a mirrored quad, hence the inner min and max. The outer ones
    // only ever shrink the quad's own rectangle.
    left = std::max(left, std::min(sx_a, sx_b));
    right = std::min(right, std::max(sx_a, sx_b));
    top = std::max(top, std::min(sy_a, sy_b));
    bottom = std::min(bottom, std::max(sy_a, sy_b));
  }
  left = std::max({left, q.clip_x0, 0.0f});
  top = std::max({top, q.clip_y0, 0.0f});
  right = std::min({right, q.clip_x1, static_cast<float>(fb_w)});
  bottom = std::min({bottom, q.clip_y1, static_cast<float>(fb_h)});
  const int x0 = to_pixel(std::floor(left)), y0 = to_pixel(std::floor(top));
  const int x1 = to_pixel(std::ceil(right)), y1 = to_pixel(std::ceil(bottom));
  // Clipping rectangles that don't meet leaves the right edge at or before the left one, which
  // ends here.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return FbRect{x0, y0, x1 - x0, y1 - y0};
}

// The reverse mapping divides by the quad's screen size, so a quad without width or height gives
// nothing. On the quad from 0 to 200 over 100 texels, pixels 20 to 30 show texels 10 to 15, and
// the margin widens that to about 9 to 16.
std::optional<TextureRect> texels_under(const TexturedQuad& q, int tw, int th, const FbRect& r) {
  const float dx = q.x1 - q.x0, dy = q.y1 - q.y0;
  if (tw <= 0 || th <= 0 || r.width <= 0 || r.height <= 0 || std::fabs(dx) < 1e-6f || std::fabs(dy) < 1e-6f)
    return std::nullopt;
  auto u_at = [&](float x) { return (q.u0 + (x - q.x0) / dx * (q.u1 - q.u0)) * static_cast<float>(tw); };
  auto v_at = [&](float y) { return (q.v0 + (y - q.y0) / dy * (q.v1 - q.v0)) * static_cast<float>(th); };
  const float ua = u_at(static_cast<float>(r.x)), ub = u_at(static_cast<float>(r.x + r.width));
  const float va = v_at(static_cast<float>(r.y)), vb = v_at(static_cast<float>(r.y + r.height));
  const int x0 = std::max(0, to_pixel(std::floor(std::min(ua, ub))) - 1);
  const int y0 = std::max(0, to_pixel(std::floor(std::min(va, vb))) - 1);
  const int x1 = std::min(tw, to_pixel(std::ceil(std::max(ua, ub))) + 1);
  const int y1 = std::min(th, to_pixel(std::ceil(std::max(va, vb))) + 1);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return TextureRect{x0, y0, x1 - x0, y1 - y0};
}

std::vector<FbRect> merge_damage(std::vector<FbRect> rects, std::size_t limit) {
  // A rectangle inside another adds nothing but one more copy to the screen (a window's bar
  // lists its background and then every control on it).
  auto inside = [](const FbRect& a, const FbRect& b) {
    return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
  };
  // Empty rectangles go first, as their corners would otherwise stretch the bounding box below.
  std::erase_if(rects, [](const FbRect& r) { return r.width <= 0 || r.height <= 0; });
  std::vector<FbRect> kept;
  kept.reserve(rects.size());
  // Each one is compared with the full list, including those already dropped. That is sound
  // because whatever contains a dropped rectangle also contains everything inside it. Rectangles
  // that merely overlap all stay.
  for (std::size_t i = 0; i < rects.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < rects.size() && !covered; ++j) {
      if (i == j || !inside(rects[i], rects[j])) continue;
      // Of two equal ones the first stays.
      covered = !(rects[i] == rects[j]) || j < i;
    }
    if (!covered) kept.push_back(rects[i]);
  }
  rects = std::move(kept);
  if (rects.size() <= limit || rects.empty()) return rects;
  // The box may take in pixels nobody listed: 10x10 squares at x = 0 and x = 90 become one 100x10
  // rectangle.
  int x0 = rects[0].x, y0 = rects[0].y, x1 = x0 + rects[0].width, y1 = y0 + rects[0].height;
  for (const FbRect& r : rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.width);
    y1 = std::max(y1, r.y + r.height);
  }
  return {FbRect{x0, y0, x1 - x0, y1 - y0}};
}

}  // namespace qx
