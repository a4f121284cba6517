// A camera without hardware: moving colour bars with a bright square, produced at the
// opened rate in NV12 or YUYV. For machines without a camera (QX_SYNTHETIC_CAMERA)
// and for tests.
#ifndef QX_PLATFORM_SYNTHETIC_CAMERA_H
#define QX_PLATFORM_SYNTHETIC_CAMERA_H

#include <memory>
#include <string>
#include <vector>

#include "platform/camera.h"

namespace qx::platform {

struct SyntheticCameraSpec {
  std::string name = "Testbild-Kamera";
  std::vector<CameraMode> modes = {
      {CameraPixelFormat::Yuyv, 640, 360, {{1, 30}, {1, 15}}},
      {CameraPixelFormat::Yuyv, 1280, 720, {{1, 30}}},
  };
};

std::shared_ptr<CameraSystem> synthetic_camera_system(std::vector<SyntheticCameraSpec> cameras = {SyntheticCameraSpec{}});

}  // namespace qx::platform

#endif
