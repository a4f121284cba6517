// What the session window sends to the host for the input of one frame: pointer positions on
// the 0..10000 scale of the picture, buttons, wheel steps and keys, the modifier states, the
// input grab and the full-screen key. Pure: events and state in, session messages out.
//
//   SessionKey, session_key_message   the keys the host understands and their codes
//   SessionInputEvent                 one input event of the session window, as the window saw it
//   ModifierState                     Shift, Control, Alt and the two command keys
//   SessionKeys                       what the window sent for the keys it holds, across frames
//   HotKeyCounter                     right Ctrl: once releases the grab, three times ends
//   take_fullscreen_key               removes an unmodified F11 from the frame's events
//   release_grab                      clears the grab; the one who cleared it posts the release
//   update_grab                       the frame's focus and grab step
//   translate_session_input           modifiers and events of one frame into messages
//   picture_position, wheel_steps     the two conversions of pointer and wheel
#ifndef QX_UI_SESSION_SESSION_INPUT_H
#define QX_UI_SESSION_SESSION_INPUT_H

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/session_msg.h"

namespace qx {

// Keys that are keys on the host (special codes). Character keys are Character: what they
// send is the character they typed (the text the layout made of them, dead keys and AltGr
// included), or their plain character when they typed none (Ctrl+C). RightControl is the
// window's own hot key and never reaches the host; Other keys send nothing.
enum class SessionKey : std::uint8_t {
  Other,
  Backspace, Enter, Tab, Escape, Left, Right, Up, Down, Delete, Home, End, PageUp, PageDown,
  Insert, Space,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Character, RightControl,
};

// The special KeyEvent of a key that is a key; nothing for the others.
std::optional<msg::KeyEvent> session_key_message(SessionKey key, bool pressed);

// Special codes of the modifier keys the window reports by their state.
inline constexpr std::uint32_t SPECIAL_SHIFT = 20;
inline constexpr std::uint32_t SPECIAL_CONTROL = 21;
inline constexpr std::uint32_t SPECIAL_ALT = 22;
// SpecialAction code: release every key held on the host.
inline constexpr std::uint8_t RELEASE_ALL_KEYS = 6;

struct ModifierState {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;  // never sent
  bool operator==(const ModifierState&) const = default;
};

enum class WheelUnit : std::uint8_t { Points, Lines, Pages };

struct SessionInputEvent {
  // PointerMotion: the pointer moved while the window holds it (relative mode).
  enum class Kind : std::uint8_t { PointerMove, PointerButton, Wheel, Key, Text, Other, PointerMotion };
  Kind kind = Kind::Other;
  float x = 0, y = 0;         // pointer position in points (PointerMove, PointerButton)
  std::int32_t dx = 0, dy = 0;  // PointerMotion: how far, in pixels
  std::uint8_t button = 0;    // 0 primary, 1 secondary, 2 middle, 3 and 4 extra
  bool pressed = false;       // PointerButton, Key
  bool repeat = false;        // Key: auto-repeat of a held key
  float wheel_dy = 0;         // Wheel: vertical delta
  WheelUnit wheel_unit = WheelUnit::Lines;
  SessionKey key = SessionKey::Other;
  ModifierState modifiers;    // Key: modifier state the platform reported with the event
  int scancode = 0;           // Key: the physical key, pairs a release with its press
  char32_t plain = 0;         // Key (Character): the key's character without modifiers
  std::u32string text;        // Text: the characters the layout made of the key presses
};

// Where the picture lies in the window, in points.
struct PictureRect {
  float left = 0, top = 0, width = 0, height = 0;
  bool contains(float x, float y) const { return x >= left && x <= left + width && y >= top && y <= top + height; }
  bool usable() const { return width >= 1.0f && height >= 1.0f; }
};

// A pointer inside the picture on the 0..10000 scale of each axis; nothing outside it (edges
// belong to the picture) or when the picture is smaller than one point.
std::optional<msg::PointerAbs> picture_position(const PictureRect& picture, float x, float y);

// Wheel steps: points / 50, lines, pages × 3, rounded half away from zero.
std::int32_t wheel_steps(float dy, WheelUnit unit);

// Removes every unmodified F11 press and release from the events; true when a press was among
// them (the window then toggles full screen). The key never reaches the host.
bool take_fullscreen_key(std::vector<SessionInputEvent>& events);

using PostMessage = std::function<void(SessionMsg)>;

// Clears the grab; only the caller that found it set posts SpecialAction 6.
bool release_grab(std::atomic<bool>& grabbed, const PostMessage& post);

// The frame's focus and grab step. Lost focus releases the grab; otherwise a primary click
// into the picture takes it. Returns whether the frame runs in relative mode (game mode and
// grabbed).
struct GrabFrame {
  bool focused = true;
  bool picture_clicked = false;
  bool game_mode = false;
};
bool update_grab(std::atomic<bool>& grabbed, const GrabFrame& frame, const PostMessage& post);

struct SessionInputFrame {
  PictureRect picture;
  bool relative = false;          // game mode with the grab on
  ModifierState modifiers;        // the state at the end of the frame
  bool pointer_on_controls = false;  // the pointer is over the window's own controls (the
                                     // floating bar, an open list), not the picture
};

// What the window told the host about keys, kept from frame to frame.
struct SessionKeys {
  ModifierState sent;                         // modifiers the host holds for us
  std::map<int, msg::KeyEvent> down;          // per scancode the press sent for it
  std::set<std::uint8_t> buttons;             // buttons pressed on the host (relative mode)
  struct Pending {
    int scancode = 0;
    bool repeat = false;
    std::optional<msg::KeyEvent> plain;       // what goes when the key types no text
    char32_t plain_char = 0;
  };
  std::optional<Pending> pending;             // a key press waiting for the text it types
  bool alt_down = false;                      // Alt is held here
  bool alt_was_level = false;                 // ... and chose a character's level (AltGr)
};

// The messages of one frame, in order. Shift and Control changes go to the host before the
// event that carries them (Shift+A: Shift down, A down, A up, Shift up). A character key
// sends the character the layout typed with it; the host finds it in its own layout. Alt is
// sent when something uses it as Alt (a key without text, a click, Alt+x); an Alt that chose
// a character's level (AltGr+Q typing @) never reaches the host. In relative mode the held
// pointer's motion goes as PointerRel (the motions in a row as one) and its buttons without
// position, wherever the hidden pointer is; a release goes only after a press that went. A
// press on the window's own controls is theirs in every mode.
std::vector<SessionMsg> translate_session_input(const SessionInputFrame& frame,
                                                const std::vector<SessionInputEvent>& events, SessionKeys& keys);

// Right Ctrl presses: every press releases the grab; the third within 1.5 s ends the session.
struct HotKeyCounter {
  std::vector<std::chrono::steady_clock::time_point> presses;
  // True when this press is the third quick one.
  bool press(std::chrono::steady_clock::time_point now);
};

}  // namespace qx

#endif
