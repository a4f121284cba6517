// Camera frames (NV12, YUYV, MJPEG) into the meeting's camera picture: the centred
// part with the target's aspect ratio, area-scaled, as an Nv12Frame. A frame that
// already has the target size and is NV12 or YUYV is repacked without a detour
// through RGB.
#ifndef QX_MEET_CAMERA_CONVERT_H
#define QX_MEET_CAMERA_CONVERT_H

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "media/pixel_convert.h"
#include "platform/camera.h"

namespace qx {

// A YUYV picture (w, h even; tight rows) as an Nv12Frame; each chroma pair is the
// rounded mean of the two rows it covers.
void yuyv_to_nv12(const std::uint8_t* yuyv, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out);

class CameraConverter {
 public:
  CameraConverter();
  ~CameraConverter();
  CameraConverter(const CameraConverter&) = delete;
  CameraConverter& operator=(const CameraConverter&) = delete;

  enum class Outcome { Delivered, Dropped };
  // The frame as a tw x th Nv12Frame in `nv12`. A frame that cannot be decoded is an
  // error; one smaller than 2x2 is Dropped.
  Result<Outcome> convert(const platform::CameraFrameView& frame, std::uint32_t tw, std::uint32_t th,
                          std::vector<std::uint8_t>& nv12);
  // The frame as RGBA rows (alpha 255) of `width` x `height` (NV12 and YUYV cut to even sizes).
  Status to_rgba(const platform::CameraFrameView& frame, std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                 std::uint32_t& height);

 private:
  void* jpeg_ = nullptr;  // TurboJPEG decompressor, made on first use
  std::vector<std::uint8_t> rgba_, yuv_, scratch_;
  Rgb24Frame rgb_;
};

}  // namespace qx

#endif
