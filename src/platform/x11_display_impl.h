// Inside the platform layer only: the display reader on an open X connection, and a
// scope that catches X protocol errors of one connection instead of ending the process.
#ifndef QX_PLATFORM_X11_DISPLAY_IMPL_H
#define QX_PLATFORM_X11_DISPLAY_IMPL_H

#include <X11/Xlib.h>

#include <mutex>
#include <optional>
#include <vector>

#include "platform/x11_display.h"

namespace qx::platform {

std::optional<std::vector<RawDisplay>> read_displays_on(Display* dpy);

// XOpenDisplay after Xlib's thread support is on: XInitThreads runs once, before the
// process's first connection (capture, input, clipboard and display reader run on threads
// of their own, each with its own connection). The connection comes with the extensions
// we use (MIT-SHM, XTEST, RANDR, XINERAMA) registered, and is closed with close_x_display:
// libXext's registries shared by all connections stand opening and closing only in turn.
Display* open_x_display(const char* display_name);
void close_x_display(Display* dpy);

// While it lives, protocol errors on `dpy` are recorded (first error code) instead of
// reaching the default handler; errors of other connections go to the previous handler.
// error() syncs; the destructor syncs again only when error() was not asked, so
// asking error() after the last request of the scope costs no extra round trip.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* dpy);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  // Syncs and returns the first error code seen so far (0 = none).
  int error();

 private:
  std::unique_lock<std::mutex> lock_;
  Display* dpy_;
  XErrorHandler previous_;
  bool synced_ = false;
};

}  // namespace qx::platform

#endif
