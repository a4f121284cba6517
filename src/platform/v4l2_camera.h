// Cameras over V4L2: /dev/video* nodes that capture video and stream, memory-mapped
// buffers, NV12 preferred, else YUYV, else MJPEG. Every system call goes through
// V4l2Io, so tests can replay recorded format lists and frames.
#ifndef QX_PLATFORM_V4L2_CAMERA_H
#define QX_PLATFORM_V4L2_CAMERA_H

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/camera.h"

namespace qx::platform {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // Device nodes to look at, in order ("/dev/video0", "/dev/video1", ...).
  virtual std::vector<std::string> device_paths() = 0;
  // A file descriptor, or -1 with errno set.
  virtual int open(const std::string& path) = 0;
  virtual void close(int fd) = 0;
  // 0, or the errno of the failure (EINTR already retried).
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // The mapping, or nullptr.
  virtual void* map(int fd, std::size_t length, off_t offset) = 0;
  virtual void unmap(void* address, std::size_t length) = 0;
  // Waits until a frame can be taken: > 0 ready, 0 time out, < 0 failure (errno set).
  virtual int wait_readable(int fd, int timeout_ms) = 0;
};

std::shared_ptr<V4l2Io> system_v4l2_io();

std::shared_ptr<CameraSystem> v4l2_camera_system(std::shared_ptr<V4l2Io> io = system_v4l2_io());

// Every pixel format, size and rate an open device lists that the program can read,
// in the device's order. Sizes given as ranges contribute the allowed size nearest
// to the request.
Result<std::vector<CameraMode>> v4l2_list_modes(V4l2Io& io, int fd, const CameraRequest& request);

}  // namespace qx::platform

#endif
