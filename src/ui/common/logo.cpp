/*
 * Turns PNG bytes into an owned RGBA picture through stb_image, which is compiled privately into
 * this file with PNG support alone.
 */
#include "ui/common/logo.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace qx {

extern const unsigned char LOGO_PNG[];
extern const std::size_t LOGO_PNG_SIZE;

RgbaPicture decode_png_or_pixel(std::span<const std::uint8_t> png) {
  RgbaPicture out;
  int w = 0, h = 0, n = 0;
  // The decoder takes its length as an int, so larger spans are refused; asking for 4 channels
  // fixes the layout at RGBA.
  stbi_uc* data = png.empty() || png.size() > 0x7fffffff
                      ? nullptr
                      : stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  if (!data || w <= 0 || h <= 0 || w > 4096 || h > 4096) {
    // A decoded but oversized picture still needs freeing.
    if (data) stbi_image_free(data);
    out.width = out.height = 1;
    out.rgba = {56, 189, 248, 255};
    return out;
  }
  out.width = w;
  out.height = h;
  out.rgba.assign(data, data + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(data);
  return out;
}

RgbaPicture load_window_icon() { return decode_png_or_pixel({LOGO_PNG, LOGO_PNG_SIZE}); }

}  // namespace qx
