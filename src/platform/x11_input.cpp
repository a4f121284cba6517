#include "platform/x11_input.h"
#include "platform/x11_display_impl.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace qx {

namespace {

KeySym keysym_of(NamedKey key) {
  switch (key) {
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Return: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Left: return XK_Left;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Up: return XK_Up;
    case NamedKey::Down: return XK_Down;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::PageUp: return XK_Page_Up;
    case NamedKey::PageDown: return XK_Page_Down;
    case NamedKey::Insert: return XK_Insert;
    case NamedKey::Space: return XK_space;
    case NamedKey::Shift: return XK_Shift_L;
    case NamedKey::Control: return XK_Control_L;
    case NamedKey::Alt: return XK_Alt_L;
    case NamedKey::Super: return XK_Super_L;
    default: break;
  }
  auto f = static_cast<int>(key) - static_cast<int>(NamedKey::F1);
  return XK_F1 + f;
}

// The keysym that types a Unicode character (control characters with a key of their own
// become that key; other control characters have none).
KeySym keysym_of(char32_t ch) {
  switch (ch) {
    case U'\r':
    case U'\n': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if (ch < 0x20 || (ch >= 0x80 && ch < 0xA0)) return NoSymbol;
  if (ch < 0x100) return static_cast<KeySym>(ch);  // Latin-1 keysyms equal their code points
  return 0x01000000 | static_cast<KeySym>(ch);
}

// Pointer coordinates travel as 16-bit values in the X protocol; wider ones would wrap.
int clamp_coordinate(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                   std::numeric_limits<std::int16_t>::max()));
}

unsigned x_button(PointerKey key) {
  switch (key) {
    case PointerKey::Left: return 1;
    case PointerKey::Right: return 3;
    case PointerKey::Middle: return 2;
    case PointerKey::Back: return 8;
    case PointerKey::Forward: return 9;
  }
  return 1;
}

class X11Input final : public InputLayer {
 public:
  explicit X11Input(Display* dpy) : dpy_(dpy) {
    XDisplayKeycodes(dpy_, &min_kc_, &max_kc_);
    // Keycodes without any keysym serve as spare keys for characters the layout lacks.
    auto map = mapping();
    for (int kc = max_kc_; kc >= min_kc_; --kc) {
      if (std::all_of(map.syms(kc), map.syms(kc) + map.per, [](KeySym s) { return s == NoSymbol; }))
        spares_.push_back({static_cast<KeyCode>(kc)});
      if (spares_.size() == 8) break;
    }
  }

  ~X11Input() override {
    for (KeyCode kc : held_keys_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    for (auto& [ch, held] : held_chars_) XTestFakeKeyEvent(dpy_, held.kc, False, CurrentTime);
    XSync(dpy_, False);  // the releases are processed before the spare keys lose their symbols
    for (auto& spare : spares_) {
      if (spare.mapped == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, spare.kc, 2, none, 1);
    }
    XSync(dpy_, False);
    platform::close_x_display(dpy_);
  }

  void move_to(std::int64_t x, std::int64_t y) override {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), clamp_coordinate(x), clamp_coordinate(y), CurrentTime);
    XFlush(dpy_);
  }

  void move_by(std::int32_t dx, std::int32_t dy) override {
    XTestFakeRelativeMotionEvent(dpy_, clamp_coordinate(dx), clamp_coordinate(dy), CurrentTime);
    XFlush(dpy_);
  }

  void button(PointerKey key, bool pressed, std::uint64_t) override {
    XTestFakeButtonEvent(dpy_, x_button(key), pressed ? True : False, CurrentTime);
    XFlush(dpy_);
  }

  void scroll(std::int64_t lines) override {
    unsigned b = lines > 0 ? 5 : 4;
    std::uint64_t n = lines > 0 ? static_cast<std::uint64_t>(lines) : static_cast<std::uint64_t>(-(lines + 1)) + 1;
    for (std::uint64_t i = 0; i < n; ++i) {
      XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
      XFlush(dpy_);
    }
  }

  void key(NamedKey key, bool pressed) override {
    KeyCode kc = XKeysymToKeycode(dpy_, keysym_of(key));
    if (kc == 0) return;
    if (pressed) {
      held_keys_.insert(kc);
    } else if (!held_keys_.erase(kc)) {
      return;  // never pressed here
    }
    XTestFakeKeyEvent(dpy_, kc, pressed ? True : False, CurrentTime);
    XFlush(dpy_);
  }

  void character(char32_t ch, bool pressed) override {
    KeySym ks = keysym_of(ch);
    if (ks == NoSymbol) return;
    if (!pressed) {
      auto it = held_chars_.find(ch);
      if (it == held_chars_.end()) return;
      release_char(it->second);
      held_chars_.erase(it);
      XFlush(dpy_);
      return;
    }
    auto it = held_chars_.find(ch);
    if (it != held_chars_.end()) {  // pressed again while held: repeat the same key
      XTestFakeKeyEvent(dpy_, it->second.kc, True, CurrentTime);
      XFlush(dpy_);
      return;
    }
    HeldChar held;
    bool shift_held = shift_is_held();
    auto map = mapping();
    int level = -1;
    KeyCode kc = 0;
    for (int code = min_kc_; code <= max_kc_ && level < 0; ++code) {
      const KeySym* syms = map.syms(code);
      for (int l = 0; l < std::min(map.per, 2); ++l) {
        if (syms[l] == ks) {
          // Level 0 with Shift held would type the shifted symbol instead.
          if (l == 0 && shift_held && map.per > 1 && syms[1] != NoSymbol && syms[1] != ks) continue;
          level = l;
          kc = static_cast<KeyCode>(code);
          break;
        }
      }
    }
    if (level >= 0) {
      held.kc = kc;
      KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
      bool add_shift = level == 1 && !shift_held && shift != 0;
      if (add_shift) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
      if (add_shift) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
    } else {
      Spare* spare = spare_for(ks);
      if (!spare) return;
      held.kc = spare->kc;
      spare->last_used = ++uses_;
      if (spare->mapped != ks) {
        KeySym syms[2] = {ks, ks};
        XChangeKeyboardMapping(dpy_, spare->kc, 2, syms, 1);
        spare->mapped = ks;
        XSync(dpy_, False);
      }
      XTestFakeKeyEvent(dpy_, held.kc, True, CurrentTime);
    }
    XFlush(dpy_);
    held_chars_[ch] = held;
  }

 private:
  struct HeldChar {
    KeyCode kc = 0;
  };
  struct Spare {
    KeyCode kc = 0;
    KeySym mapped = NoSymbol;
    std::uint64_t last_used = 0;
  };
  struct Mapping {
    std::unique_ptr<KeySym, int (*)(void*)> data{nullptr, XFree};
    int per = 0;
    int min = 0;
    const KeySym* syms(int kc) const { return data.get() + static_cast<std::ptrdiff_t>(kc - min) * per; }
  };

  Mapping mapping() const {
    Mapping m;
    m.min = min_kc_;
    m.data.reset(XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc_), max_kc_ - min_kc_ + 1, &m.per));
    if (!m.data) m.per = 0;
    return m;
  }

  bool shift_is_held() const {
    KeyCode l = XKeysymToKeycode(dpy_, XK_Shift_L);
    return l != 0 && held_keys_.count(l);
  }

  // A spare key for a keysym: one that already carries it, else the least recently used
  // spare that is not held. A spare keeps its symbol until it is needed for another one (or
  // the layer goes): clients read the mapping when they handle the event, which may be
  // well after the release.
  Spare* spare_for(KeySym ks) {
    for (auto& s : spares_)
      if (s.mapped == ks) return &s;
    Spare* best = nullptr;
    for (auto& s : spares_) {
      bool held = std::any_of(held_chars_.begin(), held_chars_.end(), [&](auto& h) { return h.second.kc == s.kc; });
      if (!held && (!best || s.last_used < best->last_used)) best = &s;
    }
    return best;
  }

  void release_char(const HeldChar& held) { XTestFakeKeyEvent(dpy_, held.kc, False, CurrentTime); }

  Display* dpy_;
  int min_kc_ = 8, max_kc_ = 255;
  std::set<KeyCode> held_keys_;
  std::map<char32_t, HeldChar> held_chars_;
  std::vector<Spare> spares_;
  std::uint64_t uses_ = 0;
};

}  // namespace

Result<std::unique_ptr<InputLayer>> open_x11_input(const char* display_name) {
  Display* dpy = platform::open_x_display(display_name);
  if (!dpy) return fail("X-Anzeige nicht erreichbar");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    platform::close_x_display(dpy);
    return fail("XTEST fehlt auf dieser X-Anzeige");
  }
  return std::unique_ptr<InputLayer>(new X11Input(dpy));
}

std::chrono::milliseconds x11_double_click_interval() { return std::chrono::milliseconds(400); }

}  // namespace qx
