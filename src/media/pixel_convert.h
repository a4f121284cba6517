// Picture layouts and the pixel conversions between capture, H.264 and the window.
//
// Layouts (rows top-down, no padding):
//   RgbaFrame   width*height*4 bytes: R, G, B, A per pixel
//   Rgb24Frame  width*height*3 bytes: R, G, B per pixel
//   Nv12Frame   width*height luma bytes, then one chroma row of width bytes
//               (U, V, U, V, ...) per pair of picture rows; nv12_size() bytes.
// Colour: BT.601 matrix, video (limited) range, fixed-point integer arithmetic.
// Both directions give the same bytes on every machine (the vector paths equal
// the scalar formulas bit for bit).
#ifndef QX_MEDIA_PIXEL_CONVERT_H
#define QX_MEDIA_PIXEL_CONVERT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

struct RgbaFrame {
  std::vector<uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Rgb24Frame {
  std::vector<uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Nv12Frame {
  std::vector<uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Bytes of an Nv12Frame: width*height + floor(width*height/2).
size_t nv12_size(uint32_t width, uint32_t height);

// Replaces `out` with the Nv12Frame of a width x height RGB picture. The output
// always has nv12_size() bytes; an input shorter than width*height*3 (or an
// empty size) leaves it uniformly 128. Bytes without chroma of their own (odd
// last column or row) stay 128.
void rgb_to_nv12(const uint8_t* rgb, size_t len, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& out);

// Replaces `out` with the RgbaFrame (alpha 255) of an NV12 picture whose rows are
// `stride` bytes apart and whose chroma plane starts at row max(height, luma_rows).
// False, with `out` untouched, when the stride is below the width (or equals an
// odd width) or the input is shorter than the geometry needs.
bool nv12_to_rgba(const uint8_t* nv12, size_t len, uint32_t width, uint32_t height, size_t stride,
                  uint32_t luma_rows, std::vector<uint8_t>& out);

// Area-average scale of 4-byte pixels (RGBA, or BGRA with `bgra`) into a new
// Rgb24Frame of tw x th. Equal sizes copy. Rows past the end of a short input
// are left out of the average; an empty size gives an all-zero picture.
Rgb24Frame rgba_to_rgb_scaled(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, uint32_t tw,
                              uint32_t th, bool bgra);

// Recomputes the rectangle (x, y, rw, rh) of `out`, a picture rgba_to_rgb_scaled made from
// a w x h picture, from these pixels: byte for byte what rgba_to_rgb_scaled gives there.
// False, with `out` untouched, when the rectangle leaves `out` or the input is short.
bool rgba_to_rgb_scaled_area(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, bool bgra, Rgb24Frame& out,
                             uint32_t x, uint32_t y, uint32_t rw, uint32_t rh);

// The plain one-pixel-at-a-time forms of the three conversions above. The
// public functions must equal them byte for byte; tests and benchmarks compare.
namespace scalar {
void rgb_to_nv12(const uint8_t* rgb, size_t len, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& out);
bool nv12_to_rgba(const uint8_t* nv12, size_t len, uint32_t width, uint32_t height, size_t stride,
                  uint32_t luma_rows, std::vector<uint8_t>& out);
Rgb24Frame rgba_to_rgb_scaled(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, uint32_t tw,
                              uint32_t th, bool bgra);
}  // namespace scalar

}  // namespace qx

#endif
