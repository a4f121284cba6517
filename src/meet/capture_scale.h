// Geometry and scaling shared by the meeting's screen and camera capture: which part of
// a picture is used, the output size, and the crop-and-scale into RGB.
#ifndef QX_MEET_CAPTURE_SCALE_H
#define QX_MEET_CAPTURE_SCALE_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "media/pixel_convert.h"
#include "meet/capture_slots.h"

namespace qx {

// A rectangle of a picture in pixels.
struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const CropRect&) const = default;
};

// The region of a W x H picture (W, H >= 2) in pixels. Every fraction is clamped to
// [0, 1] first; NaN counts as the whole picture's value (x, y 0; w, h 1). The crop is
// at least 2x2 and stays inside the picture.
CropRect region_crop(CaptureRegion region, std::uint32_t width, std::uint32_t height);

// Output size of a shared W x H display: scaled to fit max_w x max_h, never enlarged,
// each side rounded, made even and at least 2.
std::pair<std::uint32_t, std::uint32_t> screen_output_size(std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t max_w = 1920,
                                                           std::uint32_t max_h = 1080);

// The centred part of a W x H picture with the aspect ratio of w x h (the camera's
// crop); each side at least 2 and at most the picture's.
CropRect aspect_crop(std::uint32_t width, std::uint32_t height, std::uint32_t w, std::uint32_t h);

// Area average of `crop` of a picture of 4-byte pixels (R, G, B, x; or B, G, R, x with
// `bgra`) into `out` as an Rgb24Frame of tw x th. `scratch` is reused across calls for
// crops smaller than the picture. The input must hold width*height*4 bytes.
void crop_scale_rgb(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, CropRect crop,
                    std::uint32_t tw, std::uint32_t th, bool bgra, std::vector<std::uint8_t>& scratch,
                    Rgb24Frame& out);

}  // namespace qx

#endif
