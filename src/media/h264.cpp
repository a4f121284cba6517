// Pixel conversions: RGB to NV12, NV12 to RGBA, area-average downscale.
#include "media/h264.h"

#include <algorithm>
#include <cstring>

namespace qx {

// Converts RGB to NV12 and NV12 to RGBA in integer arithmetic, and resizes 4-byte pixels to RGB by
// averaging areas. The functions in `scalar` do the work, and those of the same name outside it
// forward to them. No state is kept between calls. NV12 is a full luma plane followed by half as
// many bytes of interleaved U and V, so 4x2 pixels take 8 + 4 = 12 bytes.
size_t nv12_size(uint32_t width, uint32_t height) {
  const size_t pixels = size_t{width} * height;
  return pixels + pixels / 2;
}

namespace {

// The weights sum to 220, so white gives (56100 + 128) >> 8 = 219, plus 16 is 235; black gives 16.
// No clamp is needed.
inline uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// The weights sum to 0, so any grey gives exactly 128. The extremes are 16 for yellow and 240 for
// blue, so the cast loses nothing; the shift of a negative sum rounds down.
inline uint8_t chroma_u(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}

inline uint8_t chroma_v(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

inline uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Geometry check shared by both forms of nv12_to_rgba: the byte offset of the
// chroma plane, or false when the input cannot hold the picture.
bool nv12_geometry(size_t len, uint32_t w, uint32_t h, size_t stride, uint32_t luma_rows,
                   size_t& chroma_offset) {
  if (stride < w) return false;
  // The last pixel of an odd row still reads a U,V pair: at width 5, pixel 4 reads bytes 4 and 5,
  // so the stride must be at least 6.
  if ((w & 1) != 0 && stride == w) return false;
  // Padding rows may follow the picture: with 1080 rows and luma_rows 1088 the chroma starts at
  // row 1088.
  const size_t plane_rows = std::max(h, luma_rows);
  const size_t rows = plane_rows + (size_t{h} + 1) / 2;
  // stride * rows without overflow: compare by division.
  if (stride != 0 && rows > len / stride) return false;
  chroma_offset = plane_rows * stride;
  return true;
}

// Exact source span [first, end) of target index i when n source cells map onto tn.
inline void area_span(uint64_t i, uint64_t n, uint64_t tn, uint64_t& first, uint64_t& end) {
  // Shrinking 5 cells to 2 gives [0,2) and [2,5), with no gap or overlap. Enlarging 2 to 4 would
  // give empty spans, so first + 1 forces one cell and the sources become 0, 0, 1, 1.
  first = i * n / tn;
  end = std::min(std::max(first + 1, (i + 1) * n / tn), n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalar forms: the formulas one pixel at a time.

namespace scalar {

void rgb_to_nv12(const uint8_t* rgb, size_t len, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& out) {
  const size_t w = width, h = height;
  out.assign(nv12_size(width, height), 128);
  // Input that is too short leaves every byte at 128, a uniform grey picture.
  if (w == 0 || h == 0 || len / 3 < w * h) return;
  for (size_t i = 0; i < w * h; ++i) out[i] = luma(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  if (w < 2 || h < 2) return;
  uint8_t* uv = out.data() + w * h;
  // Halving rounds down, so an odd last row or column adds no chroma; bytes left over in the plane
  // stay 128.
  for (size_t r = 0; r < h / 2; ++r) {
    for (size_t c = 0; c < w / 2; ++c) {
      // p0 is the top left pixel of a 2x2 block and p1 the one below it; offsets 3 to 5 are their
      // right neighbours.
      const uint8_t* p0 = rgb + ((2 * r) * w + 2 * c) * 3;
      const uint8_t* p1 = p0 + w * 3;
      const int32_t R = (p0[0] + p0[3] + p1[0] + p1[3]) >> 2;
      const int32_t G = (p0[1] + p0[4] + p1[1] + p1[4]) >> 2;
      const int32_t B = (p0[2] + p0[5] + p1[2] + p1[5]) >> 2;
      uv[r * w + 2 * c] = chroma_u(R, G, B);
      uv[r * w + 2 * c + 1] = chroma_v(R, G, B);
    }
  }
}

bool nv12_to_rgba(const uint8_t* nv12, size_t len, uint32_t width, uint32_t height, size_t stride,
                  uint32_t luma_rows, std::vector<uint8_t>& out) {
  size_t chroma = 0;
  if (!nv12_geometry(len, width, height, stride, luma_rows, chroma)) return false;
  const size_t w = width, h = height;
  // The fill sets alpha to 255, as the loop writes only the three colours. A refused geometry
  // returns before this, leaving `out` untouched.
  out.assign(w * h * 4, 255);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const int32_t Y = nv12[y * stride + x];
      // Clearing the lowest bit of x finds the U byte of the pair: pixels 6 and 7 both read bytes
      // 6 and 7, and rows 2 and 3 share chroma row 1.
      const size_t ui = chroma + (y / 2) * stride + (x & ~size_t{1});
      const int32_t D = nv12[ui] - 128;
      const int32_t E = nv12[ui + 1] - 128;
      // 128 rounds the later shift by 8. With neutral chroma, Y = 235 gives 65390 >> 8 = 255,
      // while Y = 0 gives -19 and needs the clamp.
      const int32_t C = 298 * (Y - 16) + 128;
      uint8_t* o = out.data() + (y * w + x) * 4;
      o[0] = clamp_byte((C + 409 * E) >> 8);
      o[1] = clamp_byte((C - 100 * D - 208 * E) >> 8);
      o[2] = clamp_byte((C + 516 * D) >> 8);
    }
  }
  return true;
}

Rgb24Frame rgba_to_rgb_scaled(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, uint32_t tw,
                              uint32_t th, bool bgra) {
  Rgb24Frame out;
  out.width = tw;
  out.height = th;
  out.data.assign(size_t{tw} * th * 3, 0);
  if (w == 0 || h == 0 || tw == 0 || th == 0) return out;
  const size_t ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  if (tw == w && th == h) {
    // Only whole pixels present in the input are copied; the rest stay black.
    const size_t n = std::min(len / 4, size_t{tw} * th);
    for (size_t i = 0; i < n; ++i) {
      out.data[3 * i] = pixels[4 * i + ri];
      out.data[3 * i + 1] = pixels[4 * i + 1];
      out.data[3 * i + 2] = pixels[4 * i + bi];
    }
    return out;
  }
  for (uint64_t j = 0; j < th; ++j) {
    uint64_t y0, y1;
    area_span(j, h, th, y0, y1);
    for (uint64_t i = 0; i < tw; ++i) {
      uint64_t x0, x1;
      area_span(i, w, tw, x0, x1);
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (uint64_t y = y0; y < y1; ++y) {
        const uint64_t from = (y * w + x0) * 4, to = (y * w + x1) * 4;
        // Later rows lie further on, so none of them fits either; the average uses the rows
        // already summed.
        if (to > len) break;
        for (uint64_t p = from; p < to; p += 4) {
          r += pixels[p + ri];
          g += pixels[p + 1];
          b += pixels[p + bi];
          ++n;
        }
      }
      // With no source pixel read, the sums are 0 and dividing by 1 gives black.
      n = std::max<uint64_t>(n, 1);
      uint8_t* o = out.data.data() + (j * tw + i) * 3;
      o[0] = static_cast<uint8_t>(r / n);
      o[1] = static_cast<uint8_t>(g / n);
      o[2] = static_cast<uint8_t>(b / n);
    }
  }
  return out;
}

}  // namespace scalar

// ---------------------------------------------------------------------------
// Fast forms.

void rgb_to_nv12(const uint8_t* rgb, size_t len, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& out) {
  scalar::rgb_to_nv12(rgb, len, width, height, out);
}

bool nv12_to_rgba(const uint8_t* nv12, size_t len, uint32_t width, uint32_t height, size_t stride,
                  uint32_t luma_rows, std::vector<uint8_t>& out) {
  return scalar::nv12_to_rgba(nv12, len, width, height, stride, luma_rows, out);
}

Rgb24Frame rgba_to_rgb_scaled(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, uint32_t tw,
                              uint32_t th, bool bgra) {
  return scalar::rgba_to_rgb_scaled(pixels, len, w, h, tw, th, bgra);
}

}  // namespace qx
