#include "ui/session/session_input.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qx {

std::optional<msg::KeyEvent> session_key_message(SessionKey key, bool pressed) {
  const auto k = static_cast<unsigned>(key);
  if (key >= SessionKey::Backspace && key <= SessionKey::Space)
    return msg::KeyEvent{1 + (k - static_cast<unsigned>(SessionKey::Backspace)), true, pressed};
  if (key >= SessionKey::F1 && key <= SessionKey::F12)
    return msg::KeyEvent{30 + (k - static_cast<unsigned>(SessionKey::F1)), true, pressed};
  return std::nullopt;
}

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
  std::erase_if(events, is_unmodified_f11);
  return toggled;
}

bool release_grab(std::atomic<bool>& grabbed, const PostMessage& post) {
  if (!grabbed.exchange(false)) return false;
  if (post) post(msg::SpecialAction{RELEASE_ALL_KEYS});
  return true;
}

bool update_grab(std::atomic<bool>& grabbed, const GrabFrame& frame, const PostMessage& post) {
  if (!frame.focused) {
    release_grab(grabbed, post);
    return false;
  }
  if (frame.picture_clicked) grabbed.store(true);
  return frame.game_mode && grabbed.load();
}

namespace {

msg::KeyEvent as_release(msg::KeyEvent press) {
  press.pressed = false;
  return press;
}

msg::KeyEvent character_event(char32_t c, bool pressed) { return {static_cast<std::uint32_t>(c), false, pressed}; }

// Whether a character is what the key types plainly (or its other case): then a held Alt
// did not choose it and is meant as Alt.
bool plain_or_case(char32_t typed, char32_t plain) {
  auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
  return plain != 0 && lower(typed) == lower(plain);
}

class Translator {
 public:
  Translator(const SessionInputFrame& frame, SessionKeys& keys) : frame_(frame), keys_(keys) {}

  void event(const SessionInputEvent& e) {
    using Kind = SessionInputEvent::Kind;
    if (e.kind != Kind::Text) settle_pending();
    switch (e.kind) {
      case Kind::PointerMove:
        if (frame_.relative) break;
        if (auto p = picture_position(frame_.picture, e.x, e.y)) out_.emplace_back(*p);
        break;
      case Kind::PointerMotion: motion(e.dx, e.dy); break;
      case Kind::PointerButton: button(e); break;
      case Kind::Wheel:
        if (auto steps = wheel_steps(e.wheel_dy, e.wheel_unit); steps != 0) {
          send_alt();
          out_.emplace_back(msg::WheelScroll{steps});
        }
        break;
      case Kind::Key: key(e); break;
      case Kind::Text: text(e.text); break;
      case Kind::Other: break;
    }
  }

  std::vector<SessionMsg> finish() {
    settle_pending();
    sync_modifiers(frame_.modifiers);
    return std::move(out_);
  }

 private:
  // Motions in a row go as one message: the host moves its pointer by their sum.
  void motion(std::int32_t dx, std::int32_t dy) {
    if (!frame_.relative || (dx == 0 && dy == 0)) return;
    if (!out_.empty())
      if (auto* last = std::get_if<msg::PointerRel>(&out_.back())) {
        last->dx = saturated(static_cast<std::int64_t>(last->dx) + dx);
        last->dy = saturated(static_cast<std::int64_t>(last->dy) + dy);
        return;
      }
    out_.emplace_back(msg::PointerRel{dx, dy});
  }

  static std::int32_t saturated(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }

  void button(const SessionInputEvent& e) {
    if (e.pressed && frame_.pointer_on_controls) return;
    if (frame_.relative) {
      // The held pointer is hidden: where it is does not matter. A release follows its press
      // (the click on the toolbar that chose game mode ends without the host).
      if (e.pressed) {
        keys_.buttons.insert(e.button);
      } else if (!keys_.buttons.erase(e.button)) {
        return;
      }
      send_alt();
      out_.emplace_back(msg::PointerButton{e.button, e.pressed});
      return;
    }
    // A release follows its press: with its position inside the picture, alone outside it
    // (the button does not stay down on the host); nothing when the press was not sent.
    auto p = picture_position(frame_.picture, e.x, e.y);
    if (e.pressed) {
      if (!p) return;
      keys_.buttons.insert(e.button);
    } else if (!keys_.buttons.erase(e.button)) {
      return;
    }
    send_alt();
    if (p) out_.emplace_back(*p);
    out_.emplace_back(msg::PointerButton{e.button, e.pressed});
  }

  void key(const SessionInputEvent& e) {
    if (e.key == SessionKey::RightControl) return;  // the window's hot key
    sync_modifiers(e.modifiers);
    if (!e.pressed) {
      if (auto it = keys_.down.find(e.scancode); it != keys_.down.end()) {
        out_.emplace_back(as_release(it->second));
        keys_.down.erase(it);
      }
      return;
    }
    if (e.repeat) {
      // The host repeats a held key itself; the text of a repeat is dropped.
      keys_.pending = SessionKeys::Pending{e.scancode, true, std::nullopt, 0};
      return;
    }
    if (e.key == SessionKey::Character || e.key == SessionKey::Space) {
      SessionKeys::Pending p{e.scancode, false, std::nullopt, e.plain};
      if (e.key == SessionKey::Space) {
        p.plain = session_key_message(SessionKey::Space, true);
        p.plain_char = U' ';
      } else if (e.plain >= 0x20 && e.plain != 0x7F && e.plain < 0x110000) {
        p.plain = character_event(e.plain, true);
      }
      keys_.pending = p;
      return;
    }
    if (auto m = session_key_message(e.key, true)) {
      send_alt();
      press(e.scancode, *m);
    }
  }

  void text(const std::u32string& chars) {
    if (chars.empty()) return;
    std::optional<SessionKeys::Pending> p = std::exchange(keys_.pending, std::nullopt);
    if (p && p->repeat) return;
    if (!p) {  // text of no key of its own (a composed character): typed at once
      for (char32_t c : chars) tap(c);
      return;
    }
    if (keys_.alt_down && !keys_.sent.alt) {
      if (chars.size() == 1 && plain_or_case(chars[0], p->plain_char)) send_alt();
      else keys_.alt_was_level = true;
    }
    if (p->plain && p->plain->special && chars == U" ") {
      press(p->scancode, *p->plain);
      return;
    }
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) tap(chars[i]);
    press(p->scancode, character_event(chars.back(), true));
  }

  // A key press that typed no text: under Control a shortcut (its plain character under the
  // held modifiers, Ctrl+C); otherwise a dead key waiting for the next one, which sends
  // nothing (and an Alt held for it chose its level, as AltGr).
  void settle_pending() {
    std::optional<SessionKeys::Pending> p = std::exchange(keys_.pending, std::nullopt);
    if (!p || p->repeat) return;
    if (!keys_.sent.ctrl) {
      if (keys_.alt_down && !keys_.sent.alt) keys_.alt_was_level = true;
      return;
    }
    if (!p->plain) return;
    send_alt();
    press(p->scancode, *p->plain);
  }

  void press(int scancode, const msg::KeyEvent& m) {
    if (auto it = keys_.down.find(scancode); it != keys_.down.end()) {
      out_.emplace_back(as_release(it->second));  // its release never came
      keys_.down.erase(it);
    }
    out_.emplace_back(m);
    keys_.down[scancode] = m;
  }

  void tap(char32_t c) {
    out_.emplace_back(character_event(c, true));
    out_.emplace_back(character_event(c, false));
  }

  void send_alt() {
    if (keys_.alt_down && !keys_.sent.alt) {
      out_.emplace_back(msg::KeyEvent{SPECIAL_ALT, true, true});
      keys_.sent.alt = true;
    }
  }

  void sync_modifiers(const ModifierState& now) {
    ModifierState& sent = keys_.sent;
    if (now.shift != sent.shift) out_.emplace_back(msg::KeyEvent{SPECIAL_SHIFT, true, now.shift});
    if (now.ctrl != sent.ctrl) out_.emplace_back(msg::KeyEvent{SPECIAL_CONTROL, true, now.ctrl});
    if (now.alt && !keys_.alt_down) {
      keys_.alt_down = true;
      keys_.alt_was_level = false;
    } else if (!now.alt && keys_.alt_down) {
      // Alt alone (pressed and let go) still reaches the host; as AltGr it never did.
      if (!keys_.sent.alt && !keys_.alt_was_level) send_alt();
      if (keys_.sent.alt) out_.emplace_back(msg::KeyEvent{SPECIAL_ALT, true, false});
      keys_.alt_down = false;
      keys_.alt_was_level = false;
    }
    const bool alt = keys_.sent.alt && keys_.alt_down;
    sent = now;
    sent.alt = alt;
  }

  const SessionInputFrame& frame_;
  SessionKeys& keys_;
  std::vector<SessionMsg> out_;
};

}  // namespace

std::vector<SessionMsg> translate_session_input(const SessionInputFrame& frame,
                                                const std::vector<SessionInputEvent>& events, SessionKeys& keys) {
  Translator t(frame, keys);
  for (const auto& e : events) t.event(e);
  return t.finish();
}

bool HotKeyCounter::press(std::chrono::steady_clock::time_point now) {
  std::erase_if(presses, [now](auto t) { return now - t > std::chrono::milliseconds(1500) || now < t; });
  presses.push_back(now);
  if (presses.size() < 3) return false;
  presses.clear();
  return true;
}

}  // namespace qx
