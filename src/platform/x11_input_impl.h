// Inside the platform layer only: an X connection on which XTest works, for the input layer
// and for the repair of what a killed one left (close it with platform::close_x_display).
#ifndef QX_PLATFORM_X11_INPUT_IMPL_H
#define QX_PLATFORM_X11_INPUT_IMPL_H

#include "core/result.h"

#include <X11/Xlib.h>

namespace qx::platform {

Result<Display*> open_xtest_display(const char* display_name);

}  // namespace qx::platform

#endif
