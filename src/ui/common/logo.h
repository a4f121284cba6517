// The program's built-in 256 × 256 picture: the window icon and the sidebar logo.
#ifndef QX_UI_COMMON_LOGO_H
#define QX_UI_COMMON_LOGO_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qx {

struct RgbaPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG; one sky-blue pixel (56, 189, 248, 255) when it cannot be decoded.
RgbaPicture decode_png_or_pixel(std::span<const std::uint8_t> png);
// The built-in picture, decoded.
RgbaPicture load_window_icon();

}  // namespace qx

#endif
