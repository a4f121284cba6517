// Where the shared display lies in the root window's coordinate space, in which the pointer
// moves. The capture thread writes it; the input thread maps pointer positions with it.
#ifndef QX_SESSION_GEOMETRY_H
#define QX_SESSION_GEOMETRY_H

#include <cstdint>
#include <memory>

#include "core/locked.h"

namespace qx {

struct CaptureGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
};

// Shared between the capture thread and the input thread of one host session.
using SharedGeometry = std::shared_ptr<Locked<CaptureGeometry>>;

inline SharedGeometry new_capture_geometry() { return std::make_shared<Locked<CaptureGeometry>>(); }

}  // namespace qx

#endif
