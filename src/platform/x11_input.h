// Synthetic input on the X display through XTest: pointer moves, buttons, wheel, keys by
// name and characters by Unicode value. One X connection per layer; every event is flushed
// at once. The layer remembers the keys it holds and releases them when it goes.
//
//   InputLayer (interface), PointerKey, NamedKey, open_x11_input, x11_double_click_interval
#ifndef QX_PLATFORM_X11_INPUT_H
#define QX_PLATFORM_X11_INPUT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

namespace qx {

enum class PointerKey : std::uint8_t { Left, Right, Middle, Back, Forward };

enum class NamedKey : std::uint8_t {
  Backspace, Return, Tab, Escape, Left, Right, Up, Down, Delete, Home, End, PageUp, PageDown,
  Insert, Space, Shift, Control, Alt, Super,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// What a host session needs of the system's input. A second implementation (or a test
// recorder) fills the same interface.
class InputLayer {
 public:
  virtual ~InputLayer() = default;
  virtual void move_to(std::int64_t x, std::int64_t y) = 0;  // root-window coordinates
  virtual void move_by(std::int32_t dx, std::int32_t dy) = 0;
  // `clicks` is the click count of the press (1 single, 2 double, ...); systems without
  // click counts in their events ignore it.
  virtual void button(PointerKey key, bool pressed, std::uint64_t clicks) = 0;
  // Vertical wheel in the layer's own convention: positive scrolls down.
  virtual void scroll(std::int64_t lines) = 0;
  virtual void key(NamedKey key, bool pressed) = 0;
  // A Unicode character typed with the current keyboard layout (or a spare key when the
  // layout has none for it).
  virtual void character(char32_t ch, bool pressed) = 0;
};

// The XTest layer on `display_name` (nullptr: $DISPLAY). Fails when the display cannot be
// opened or lacks the XTEST extension; then the session runs without injection.
Result<std::unique_ptr<InputLayer>> open_x11_input(const char* display_name = nullptr);

// The double-click interval X programs use (X has no system-wide setting; 400 ms as GTK and
// Qt default to).
std::chrono::milliseconds x11_double_click_interval();

}  // namespace qx

#endif
