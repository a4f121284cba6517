/*
 * Turns one frame's window input into messages for the host and keeps the flag that says whether
 * input is grabbed. Translation walks the events in order and appends to one list, so messages
 * leave in the order the input came. Key codes, picture coordinates and wheel steps come from
 * small helpers that return nothing or zero when there is nothing to send. The caller's record of
 * sent modifiers must persist between frames, because only differences from it are sent.
 */
#include "ui/session_input.h"

#include <algorithm>
#include <cmath>

namespace qx {

// Letters, digits and F1 to F12 are mapped by their distance from the first of the range, so those
// enumerators must stay consecutive: F5 gives 30 + 4 = 34. Letters go out in lower case; Shift
// travels as a key event of its own.
std::optional<msg::KeyEvent> session_key_message(SessionKey key, bool pressed) {
  auto special = [pressed](std::uint32_t code) { return msg::KeyEvent{code, true, pressed}; };
  auto character = [pressed](std::uint32_t code) { return msg::KeyEvent{code, false, pressed}; };
  const auto k = static_cast<unsigned>(key);
  if (key >= SessionKey::F1 && key <= SessionKey::F12) return special(30 + (k - static_cast<unsigned>(SessionKey::F1)));
  if (key >= SessionKey::A && key <= SessionKey::Z) return character('a' + (k - static_cast<unsigned>(SessionKey::A)));
  if (key >= SessionKey::Digit0 && key <= SessionKey::Digit9)
    return character('0' + (k - static_cast<unsigned>(SessionKey::Digit0)));
  switch (key) {
    case SessionKey::Backspace: return special(1);
    case SessionKey::Enter: return special(2);
    case SessionKey::Tab: return special(3);
    case SessionKey::Escape: return special(4);
    case SessionKey::Left: return special(5);
    case SessionKey::Right: return special(6);
    case SessionKey::Up: return special(7);
    case SessionKey::Down: return special(8);
    case SessionKey::Delete: return special(9);
    case SessionKey::Home: return special(10);
    case SessionKey::End: return special(11);
    case SessionKey::PageUp: return special(12);
    case SessionKey::PageDown: return special(13);
    case SessionKey::Insert: return special(14);
    case SessionKey::Space: return special(15);
    case SessionKey::Colon: return character(':');
    case SessionKey::Comma: return character(',');
    case SessionKey::Backslash: return character('\\');
    case SessionKey::Slash: return character('/');
    case SessionKey::LeftBracket: return character('[');
    case SessionKey::RightBracket: return character(']');
    case SessionKey::Backtick: return character('`');
    case SessionKey::Minus: return character('-');
    case SessionKey::Period: return character('.');
    case SessionKey::Plus: return character('+');
    case SessionKey::Equals: return character('=');
    case SessionKey::Semicolon: return character(';');
    case SessionKey::Apostrophe: return character('\'');
    default: return std::nullopt;
  }
}

// Maps a window point to 0..10000 on each side: with left 100 and width 800, x = 500 gives 400 /
// 800 * 10000 = 5000. The usable check comes first and guards the division.
std::optional<msg::PointerAbs> picture_position(const PictureRect& picture, float x, float y) {
  if (!picture.usable() || !picture.contains(x, y)) return std::nullopt;
  auto scale = [](float offset, float extent) {
    float v = offset / extent * 10000.0f;
    if (!(v > 0.0f)) v = 0.0f;  // NaN too
    v = std::min(v, 10000.0f);
    return static_cast<std::uint32_t>(v);
  };
  return msg::PointerAbs{scale(x - picture.left, picture.width), scale(y - picture.top, picture.height)};
}

std::int32_t wheel_steps(float dy, WheelUnit unit) {
  float steps = dy;
  if (unit == WheelUnit::Points) steps = dy / 50.0f;
  if (unit == WheelUnit::Pages) steps = dy * 3.0f;
  // NaN has to leave before the clamp, which would pass it on to an undefined integer conversion.
  if (std::isnan(steps)) return 0;
  steps = std::clamp(std::round(steps), -1.0e6f, 1.0e6f);
  return static_cast<std::int32_t>(steps);
}

namespace {
bool is_unmodified_f11(const SessionInputEvent& e) {
  return e.kind == SessionInputEvent::Kind::Key && e.key == SessionKey::F11 && !e.modifiers.shift &&
         !e.modifiers.ctrl && !e.modifiers.alt && !e.modifiers.mac_cmd && !e.modifiers.command;
}
}  // namespace

bool take_fullscreen_key(std::vector<SessionInputEvent>& events) {
  bool toggled = false;
  for (const auto& e : events)
    if (is_unmodified_f11(e) && e.pressed && !e.repeat) toggled = true;
  // Releases and repeats go too, so the host never sees part of an F11 stroke that toggled full
  // screen here.
  std::erase_if(events, is_unmodified_f11);
  return toggled;
}

bool release_grab(std::atomic<bool>& grabbed, const PostMessage& post) {
  // The exchange tests and clears in one step, so concurrent callers send the release only once
  // per grab.
  if (!grabbed.exchange(false)) return false;
  if (post) post(msg::SpecialAction{RELEASE_ALL_KEYS});
  return true;
}

bool update_grab(std::atomic<bool>& grabbed, const GrabFrame& frame, const PostMessage& post) {
  // Lost focus wins over a click in the same frame.
  if (!frame.focused) {
    release_grab(grabbed, post);
    return false;
  }
  if (frame.picture_clicked) grabbed.store(true);
  return frame.game_mode && grabbed.load();
}

namespace {
void sync_modifiers(const ModifierState& now, ModifierState& sent, std::vector<SessionMsg>& out) {
  if (now.shift != sent.shift) out.emplace_back(msg::KeyEvent{SPECIAL_SHIFT, true, now.shift});
  if (now.ctrl != sent.ctrl) out.emplace_back(msg::KeyEvent{SPECIAL_CONTROL, true, now.ctrl});
  if (now.alt != sent.alt) out.emplace_back(msg::KeyEvent{SPECIAL_ALT, true, now.alt});
  sent = now;
}
}  // namespace

std::vector<SessionMsg> translate_session_input(const SessionInputFrame& frame,
                                                const std::vector<SessionInputEvent>& events, ModifierState& sent) {
  std::vector<SessionMsg> out;
  using Kind = SessionInputEvent::Kind;
  for (const auto& e : events) {
    switch (e.kind) {
      case Kind::PointerMove:
        if (frame.relative) break;
        if (auto p = picture_position(frame.picture, e.x, e.y)) out.emplace_back(*p);
        break;
      case Kind::PointerButton:
        if (frame.relative) {
          out.emplace_back(msg::PointerButton{e.button, e.pressed});
        } else if (auto p = picture_position(frame.picture, e.x, e.y)) {
          // The position goes first so that the button acts at the clicked spot.
          out.emplace_back(*p);
          out.emplace_back(msg::PointerButton{e.button, e.pressed});
        }
        break;
      case Kind::Wheel:
        if (auto steps = wheel_steps(e.wheel_dy, e.wheel_unit); steps != 0) out.emplace_back(msg::WheelScroll{steps});
        break;
      case Kind::Key:
        if (frame.relative) break;
        // Modifiers precede their key: Ctrl+C arrives as Control down, then 'c'. This also stands
        // before the repeat check, so a modifier change seen on a repeat is still sent.
        sync_modifiers(e.modifiers, sent, out);
        if (e.repeat) break;
        if (auto key = session_key_message(e.key, e.pressed)) out.emplace_back(*key);
        break;
      case Kind::Other:
        break;
    }
  }
  // Catches modifier changes that no key event carried, such as Shift released alone.
  if (!frame.relative) sync_modifiers(frame.modifiers, sent, out);
  return out;
}

}  // namespace qx
