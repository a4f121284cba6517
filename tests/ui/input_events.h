// Input for the headless pass, as a window hands it to the toolkit: a click, a key press and
// typed text.
#ifndef QX_TESTS_UI_INPUT_EVENTS_H
#define QX_TESTS_UI_INPUT_EVENTS_H

#include <string>
#include <utility>
#include <vector>

#include "ui/window/toolkit.h"

namespace qx::testing {

// The keys' USB usage numbers, as the platform reports them.
inline constexpr int RETURN_SCANCODE = 40;
inline constexpr int ESCAPE_SCANCODE = 41;
inline constexpr int TAB_SCANCODE = 43;
inline constexpr int KEYPAD_ENTER_SCANCODE = 88;

inline std::vector<InputEvent> click_at(float x, float y) {
  InputEvent move{InputEvent::Kind::Move, x, y};
  InputEvent down{InputEvent::Kind::Button, x, y, 0, true};
  InputEvent up{InputEvent::Kind::Button, x, y, 0, false};
  return {move, down, up};
}

inline std::vector<InputEvent> key_press(int scancode) {
  InputEvent down{InputEvent::Kind::Key};
  down.scancode = scancode;
  down.down = true;
  InputEvent up = down;
  up.down = false;
  return {down, up};
}

inline std::vector<InputEvent> typed(std::string text) {
  InputEvent e{InputEvent::Kind::Text};
  e.text = std::move(text);
  return {e};
}

}  // namespace qx::testing

#endif
