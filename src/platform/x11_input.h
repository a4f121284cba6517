// Synthetic input on the X display through XTest: pointer moves, buttons, wheel, keys by
// name and characters by Unicode value. One X connection per layer; every event is flushed
// at once. The layer remembers the keys it holds and releases them when it goes.
//
//   open_x11_input, x11_double_click_interval (InputLayer, PointerKey, NamedKey: platform/input.h)
#ifndef QX_PLATFORM_X11_INPUT_H
#define QX_PLATFORM_X11_INPUT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/input.h"

namespace qx {

// The XTest layer on `display_name` (nullptr: $DISPLAY). Fails when the display cannot be
// opened or lacks the XTEST extension; then the session runs without injection.
Result<std::unique_ptr<InputLayer>> open_x11_input(const char* display_name = nullptr);

// The double-click interval X programs use (X has no system-wide setting; 400 ms as GTK and
// Qt default to).
std::chrono::milliseconds x11_double_click_interval();

}  // namespace qx

#endif
