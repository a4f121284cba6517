// Synthetic input as a host session needs it: pointer moves, buttons, wheel, keys by name and
// characters by Unicode value. The XTest layer that fills it is in platform/x11_input.h.
//
//   PointerKey, NamedKey, InputLayer
#ifndef QX_PLATFORM_INPUT_H
#define QX_PLATFORM_INPUT_H

#include <cstdint>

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
  // Lets go of every key and character this layer holds pressed.
  virtual void release_all() = 0;
};

}  // namespace qx

#endif
