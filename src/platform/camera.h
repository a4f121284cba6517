// The camera layer: list the cameras, open one with a requested pixel format, size and
// rate, start and stop its stream, read frames. V4L2 fills it on Linux
// (platform/v4l2_camera.h); a synthetic camera stands in where there is none
// (platform/synthetic_camera.h).
#ifndef QX_PLATFORM_CAMERA_H
#define QX_PLATFORM_CAMERA_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qx::platform {

enum class CameraPixelFormat : std::uint8_t {
  Nv12,   // Y plane, then interleaved U,V at half height
  Yuyv,   // Y0 U Y1 V per two pixels
  Mjpeg,  // one JPEG picture per frame
};

std::string_view pixel_format_name(CameraPixelFormat format);

struct CameraDevice {
  std::string name;         // as the device reports it
  std::uint32_t index = 0;  // position in the layer's list
  bool operator==(const CameraDevice&) const = default;
};

// A frame interval in seconds as a fraction (1/30 = 30 pictures per second).
struct FrameInterval {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 30;
  double fps() const { return numerator ? double(denominator) / numerator : 0.0; }
  bool operator==(const FrameInterval&) const = default;
};

// One pixel format at one size, with the rates the device offers for it, in the
// device's order.
struct CameraMode {
  CameraPixelFormat format = CameraPixelFormat::Nv12;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<FrameInterval> intervals;  // empty: the device does not say
};

struct CameraRequest {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  double fps = 30.0;
};

struct CameraChoice {
  CameraPixelFormat format = CameraPixelFormat::Nv12;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<FrameInterval> interval;
  bool operator==(const CameraChoice&) const = default;
};

// The mode to open: NV12 when the device has it, else YUYV, else MJPEG; in that
// format the size nearest to the request (least dw^2 + dh^2), then the rate nearest
// to it; on a tie the one the device lists first. Nothing without any of the three.
std::optional<CameraChoice> choose_camera_mode(std::span<const CameraMode> modes, const CameraRequest& request);

// A frame as read: tight rows (NV12 and YUYV) or the JPEG bytes. Valid until the
// next read on the same stream.
struct CameraFrameView {
  std::span<const std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CameraPixelFormat format = CameraPixelFormat::Nv12;
};

// An opened camera.
class CameraStream {
 public:
  virtual ~CameraStream() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
  virtual std::string name() const = 0;
  virtual std::uint32_t width() const = 0;  // as opened
  virtual std::uint32_t height() const = 0;
  virtual CameraPixelFormat format() const = 0;
  // The next frame. Returns within about two seconds, with a frame or an error, and
  // early (an error) once `cancel` is set.
  virtual Result<CameraFrameView> read_frame(const std::atomic<bool>& cancel) = 0;
};

class CameraSystem {
 public:
  virtual ~CameraSystem() = default;
  virtual Result<std::vector<CameraDevice>> list_devices() = 0;
  virtual Result<std::unique_ptr<CameraStream>> open(std::uint32_t index, const CameraRequest& request) = 0;
};

// The cameras of this machine: the synthetic camera when QX_SYNTHETIC_CAMERA is set
// (not empty), else V4L2.
std::shared_ptr<CameraSystem> default_camera_system();

}  // namespace qx::platform

#endif
