// The displays of the X server as the display list needs them: XRandR 1.5 monitors,
// else Xinerama screens, else the root window. Pixels, not points (scale 1).
// No X11 types here; the X connection stays inside the .cpp files.
#ifndef QX_PLATFORM_X11_DISPLAY_H
#define QX_PLATFORM_X11_DISPLAY_H

#include <cstdint>
#include <optional>
#include <vector>

namespace qx::platform {

// One active display in the order the platform lists it. Bounds are kept as the
// platform's floating-point coordinates; the display list converts them.
struct RawDisplay {
  double x = 0, y = 0, width = 0, height = 0;
  bool main = false;         // the main display (exactly one in a non-empty list)
  std::uint32_t model = 0;   // EDID product code, 0 when there is none
};

// The active displays of the X display named by DISPLAY (or `display_name`).
// Nothing when no connection can be made. The main display is the RandR primary
// monitor; without one the monitor at the origin, else the first.
std::optional<std::vector<RawDisplay>> read_x11_displays(const char* display_name = nullptr);

// A lost X connection (the server ended or the socket broke) normally ends the process from
// inside Xlib, on whichever thread noticed it. Connections opened here, and any handed to
// watch_x_connection, instead mark the loss and return, so that the owner can end its work in
// order. `display` is an Xlib Display*.
void watch_x_connection(void* display);
// True once any watched connection was lost.
bool x_connection_lost();

}  // namespace qx::platform

#endif
