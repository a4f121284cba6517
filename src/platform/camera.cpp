/*
 * Chooses the mode a camera is opened with and the camera system the process uses. The mode choice
 * is pure and ranks format before size and size before rate, so an NV12 mode of a poor size still
 * wins over an exact MJPEG one. The system choice reads the environment at every call.
 */
#include "platform/camera.h"

#include <cmath>
#include <cstdlib>

#include "platform/synthetic_camera.h"
#include "platform/v4l2_camera.h"

namespace qx::platform {

std::string_view pixel_format_name(CameraPixelFormat format) {
  switch (format) {
    case CameraPixelFormat::Nv12: return "NV12";
    case CameraPixelFormat::Yuyv: return "YUYV";
    case CameraPixelFormat::Mjpeg: return "MJPEG";
  }
  return "?";
}

std::optional<CameraChoice> choose_camera_mode(std::span<const CameraMode> modes, const CameraRequest& request) {
  for (const CameraPixelFormat format : {CameraPixelFormat::Nv12, CameraPixelFormat::Yuyv, CameraPixelFormat::Mjpeg}) {
    const CameraMode* best = nullptr;
    std::int64_t best_d = 0;
    for (const CameraMode& m : modes) {
      if (m.format != format) continue;
      // Widened to signed 64 bits first, as unsigned 32-bit subtraction would wrap for a mode
      // smaller than the request. For 640x360, a 640x480 mode scores 14400 and a 320x240 one
      // 116800.
      const std::int64_t dw = std::int64_t{m.width} - request.width, dh = std::int64_t{m.height} - request.height;
      const std::int64_t d = dw * dw + dh * dh;
      if (!best || d < best_d) {
        best = &m;
        best_d = d;
      }
    }
    if (!best) continue;
    CameraChoice choice{format, best->width, best->height, std::nullopt};
    // Rates of this format at this size, over every entry that lists the size.
    double best_rate_d = 0;
    for (const CameraMode& m : modes) {
      if (m.format != format || m.width != best->width || m.height != best->height) continue;
      for (const FrameInterval& i : m.intervals) {
        // An interval with a zero part gives no usable rate; when none is left, `interval` stays
        // empty.
        if (i.numerator == 0 || i.denominator == 0) continue;
        const double d = std::fabs(i.fps() - request.fps);
        if (!choice.interval || d < best_rate_d) {
          choice.interval = i;
          best_rate_d = d;
        }
      }
    }
    return choice;
  }
  return std::nullopt;
}

std::shared_ptr<CameraSystem> default_camera_system() {
  const char* synthetic = std::getenv("QX_SYNTHETIC_CAMERA");
  if (synthetic && *synthetic) return synthetic_camera_system();
  return v4l2_camera_system();
}

}  // namespace qx::platform
