/*
 * Turns a fractional region or a wanted aspect ratio into a pixel rectangle, and scales that part
 * of a 4-byte picture to RGB. region_crop and aspect_crop each yield a CropRect of the kind
 * crop_scale_rgb takes, while screen_output_size picks the even target size for a display. No
 * state is kept here; the reusable scratch buffer is passed in.
 */
#include "meet/capture_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx {

namespace {

float clamp_fraction(float v, float if_nan) {
  // NaN has to be caught first: every comparison with it is false, so std::clamp would hand it on.
  if (std::isnan(v)) return if_nan;
  return std::clamp(v, 0.0f, 1.0f);
}

// trunc(f * n) for f in [0, 1], in single precision as the region rule asks.
std::uint32_t frac_of(float f, std::uint32_t n) {
  const float p = f * static_cast<float>(n);
  return static_cast<std::uint32_t>(std::clamp(p, 0.0f, static_cast<float>(n)));
}

std::uint32_t even_side(double scaled) {
  const double r = std::round(scaled);  // halves away from zero
  // Limited before the cast, because converting a double outside the uint32 range is undefined.
  const std::uint32_t v = r >= 4294967295.0 ? 0xFFFFFFFEu : static_cast<std::uint32_t>(std::max(r, 0.0));
  return std::max<std::uint32_t>(v & ~1u, 2);
}

}  // namespace

// With width 1920, x 0.75 and w 0.5 the crop starts at 1440 and its 960 columns are cut to 480.
// Sides below 2 would wrap in the subtraction.
CropRect region_crop(CaptureRegion region, std::uint32_t width, std::uint32_t height) {
  const float x = clamp_fraction(region.x, 0.0f), y = clamp_fraction(region.y, 0.0f);
  const float w = clamp_fraction(region.w, 1.0f), h = clamp_fraction(region.h, 1.0f);
  CropRect c;
  c.x = std::min(width - 2, frac_of(x, width));
  c.y = std::min(height - 2, frac_of(y, height));
  c.w = std::min(width - c.x, std::max(frac_of(w, width), 2u));
  c.h = std::min(height - c.y, std::max(frac_of(h, height), 2u));
  return c;
}

std::pair<std::uint32_t, std::uint32_t> screen_output_size(std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t max_w, std::uint32_t max_h) {
  if (width < 2 || height < 2) return {2, 2};
  // The tighter side decides: 3440x1440 into 1920x1080 gives s = 0.558 and so 1920x804.
  const double s = std::min({double(max_w) / width, double(max_h) / height, 1.0});
  return {even_side(s * width), even_side(s * height)};
}

CropRect aspect_crop(std::uint32_t width, std::uint32_t height, std::uint32_t w, std::uint32_t h) {
  const std::uint64_t W = width, H = height;
  std::uint64_t cw = W, ch = H;
  if (w == 0 || h == 0) return {0, 0, width, height};
  // Cross-multiplied in 64 bits, so ratios compare exactly. For 640x480 and a 1280x720 target the
  // width stays and ch = 640 * 720 / 1280 = 360, leaving 60 rows off at the top.
  if (std::uint64_t{w} * H >= std::uint64_t{h} * W) {
    ch = W * h / w;
  } else {
    cw = H * w / h;
  }
  cw = std::clamp<std::uint64_t>(cw, std::min<std::uint64_t>(2, W), W);
  ch = std::clamp<std::uint64_t>(ch, std::min<std::uint64_t>(2, H), H);
  return {static_cast<std::uint32_t>((W - cw) / 2), static_cast<std::uint32_t>((H - ch) / 2),
          static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
}

void crop_scale_rgb(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, CropRect crop,
                    std::uint32_t tw, std::uint32_t th, bool bgra, std::vector<std::uint8_t>& scratch,
                    Rgb24Frame& out) {
  const std::size_t stride = std::size_t{width} * 4;
  if (crop.x == 0 && crop.y == 0 && crop.w == width && crop.h == height) {
    out = rgba_to_rgb_scaled(pixels, stride * height, width, height, tw, th, bgra);
    return;
  }
  // The crop's rows side by side, so the area scaler sees a whole picture.
  const std::size_t row = std::size_t{crop.w} * 4;
  scratch.resize(row * crop.h);
  for (std::uint32_t r = 0; r < crop.h; ++r) {
    std::memcpy(scratch.data() + r * row, pixels + (std::size_t{crop.y} + r) * stride + std::size_t{crop.x} * 4,
                row);
  }
  out = rgba_to_rgb_scaled(scratch.data(), scratch.size(), crop.w, crop.h, tw, th, bgra);
}

}  // namespace qx
