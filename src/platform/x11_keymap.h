// The keyboard layout of an X display as the key planner (platform/key_plan.h) reads it, the
// modifier state and group in effect, and the keysym that types a Unicode character.
//
//   read_keyboard_layout, keyboard_state, keysym_for_character
#ifndef QX_PLATFORM_X11_KEYMAP_H
#define QX_PLATFORM_X11_KEYMAP_H

#include <X11/Xlib.h>

#include <cstdint>

#include "platform/key_plan.h"

namespace qx {

// The core keyboard's key types, the keysyms of every key per group and level, and per
// modifier bit a key that sets it while held. Empty when the display has no XKB.
KeyboardLayout read_keyboard_layout(Display* dpy);

struct KeyboardState {
  unsigned mods = 0;   // effective real modifiers (held, latched and locked)
  unsigned group = 0;  // effective group
};
KeyboardState keyboard_state(Display* dpy);

// The keysym a layout carries for a character: control characters with a key of their own
// (Return, Tab, BackSpace, Escape, Delete) as that key, Latin-1 and the older keysym
// blocks where they name the character, otherwise the Unicode keysym; 0 for none.
std::uint32_t keysym_for_character(char32_t ch);

}  // namespace qx

#endif
