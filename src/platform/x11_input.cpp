#include "platform/x11_input.h"
// Before Xlib, whose Status macro would change what this header declares.
#include "core/config.h"
#include "platform/x11_display_impl.h"
#include "platform/x11_input_impl.h"
#include "platform/x11_input_repair.h"
#include "platform/x11_keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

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
  explicit X11Input(Display* dpy) : dpy_(dpy), display_(DisplayString(dpy)) {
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
    release_all();
    for (unsigned b : held_buttons_) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    XSync(dpy_, False);  // the releases are processed before the spare keys lose their symbols
    // Only keys still carrying what we gave them: a layout set meanwhile owns the others.
    auto map = mapping();
    for (auto& spare : spares_) {
      if (spare.mapped == NoSymbol) continue;
      if (carries_only(map, spare.kc, spare.mapped)) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(dpy_, spare.kc, 2, none, 1);
      }
    }
    XSync(dpy_, False);
    for (auto& spare : spares_)
      if (spare.mapped != NoSymbol) forget_spare_key(display_, spare.kc);
    platform::close_x_display(dpy_);
  }

  void release_all() override {
    for (KeyCode kc : held_keys_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    for (auto& [ch, held] : held_chars_) XTestFakeKeyEvent(dpy_, held.kc, False, CurrentTime);
    held_chars_.clear();
    held_keys_.clear();
    XFlush(dpy_);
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
    const unsigned b = x_button(key);
    if (pressed) held_buttons_.insert(b);
    else held_buttons_.erase(b);
    XTestFakeButtonEvent(dpy_, b, pressed ? True : False, CurrentTime);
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
    const KeySym ks = keysym_for_character(ch);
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
    if (auto plan = plan_character(static_cast<std::uint32_t>(ks))) {
      held.kc = plan->keycode;
      type_planned(*plan);
    } else {
      Spare* spare = spare_for(ks);
      if (!spare) return;
      held.kc = spare->kc;
      spare->last_used = ++uses_;
      if (spare->mapped != ks) {
        // Recorded first: should this process end without emptying the key again, the
        // host's next start does it.
        if (auto noted = note_spare_key(display_, spare->kc, static_cast<std::uint32_t>(ks)); !noted)
          record_failed(noted.error());
        // The same keysym on both levels: the held Shift of the viewer (or of the person at
        // this display) changes nothing, the character is what was asked for.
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

  // Every symbol of the key is `ks` (NoSymbol: the key is empty).
  static bool carries_only(const Mapping& map, KeyCode kc, KeySym ks) {
    if (map.per <= 0) return false;
    const KeySym* syms = map.syms(kc);
    return std::all_of(syms, syms + map.per, [ks](KeySym s) { return s == ks || s == NoSymbol; }) &&
           (ks == NoSymbol || syms[0] == ks);
  }

  Mapping mapping() const {
    Mapping m;
    m.min = min_kc_;
    m.data.reset(XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc_), max_kc_ - min_kc_ + 1, &m.per));
    if (!m.data) m.per = 0;
    return m;
  }

  // A spare key for a keysym: one that already carries it, else the least recently used
  // spare that is not held. A spare keeps its symbol until it is needed for another one (or
  // the layer goes): clients read the mapping when they handle the event, which may be
  // well after the release.
  //
  // The layout may have been set anew since a spare was taken (setxkbmap resets every key):
  // a spare that now carries a symbol of the layout is dropped, one whose symbol the layout
  // wiped is free again, and empty keycodes of the new layout fill the list up.
  Spare* spare_for(KeySym ks) {
    auto map = mapping();
    std::erase_if(spares_, [&](const Spare& s) {
      const bool taken = !carries_only(map, s.kc, NoSymbol) && (s.mapped == NoSymbol || !carries_only(map, s.kc, s.mapped));
      if (taken && s.mapped != NoSymbol) forget_spare_key(display_, s.kc);
      return taken;
    });
    for (auto& s : spares_) {
      if (s.mapped == NoSymbol || !carries_only(map, s.kc, NoSymbol)) continue;
      forget_spare_key(display_, s.kc);
      s.mapped = NoSymbol;
    }
    for (int kc = max_kc_; kc >= min_kc_ && spares_.size() < 8; --kc) {
      const bool known = std::any_of(spares_.begin(), spares_.end(), [kc](const Spare& s) { return s.kc == kc; });
      if (!known && carries_only(map, static_cast<KeyCode>(kc), NoSymbol)) spares_.push_back({static_cast<KeyCode>(kc)});
    }
    for (auto& s : spares_)
      if (s.mapped == ks) return &s;
    Spare* best = nullptr;
    for (auto& s : spares_) {
      bool held = std::any_of(held_chars_.begin(), held_chars_.end(), [&](auto& h) { return h.second.kc == s.kc; });
      if (!held && (!best || s.last_used < best->last_used)) best = &s;
    }
    return best;
  }

  // Where the layout carries the keysym: a key and level, the modifiers to press for it and
  // the held ones to let go. While the viewer holds Control, Alt or Super the character is
  // part of a shortcut: the key whose first level carries it goes down under the held
  // modifiers as they are (Ctrl+Shift+C stays that), and nothing held is let go.
  std::optional<KeyPlan> plan_character(std::uint32_t ks) {
    layout_ = read_keyboard_layout(dpy_);
    const KeyboardState state = keyboard_state(dpy_);
    unsigned held_mods = 0;
    for (KeyCode kc : held_keys_) held_mods |= layout_.key_mods[kc];
    constexpr unsigned COMMAND = MOD_CONTROL | MOD_1 | MOD_4;
    if (held_mods & COMMAND) {
      for (const auto& key : layout_.keys) {
        if (key.groups.empty()) continue;
        const unsigned g = state.group < key.groups.size() ? state.group : 0;
        const auto& levels = key.groups[g].levels;
        if (!levels.empty() && levels[0] == ks) return KeyPlan{key.keycode, g, 0, 0, 0};
      }
      return plan_keysym(layout_, ks, state.mods, 0, state.group);
    }
    return plan_keysym(layout_, ks, state.mods, held_mods & ~COMMAND, state.group);
  }

  // Lets go of the held keys that carry the modifiers to release, presses the ones to add,
  // presses the key, then restores the modifiers as they were.
  void type_planned(const KeyPlan& plan) {
    std::vector<KeyCode> let_go, added;
    for (KeyCode kc : held_keys_)
      if (layout_.key_mods[kc] & plan.release) let_go.push_back(kc);
    for (unsigned bit = 0; bit < 8; ++bit)
      if ((plan.press & (1u << bit)) && layout_.modifier_keys[bit]) added.push_back(*layout_.modifier_keys[bit]);
    for (KeyCode kc : let_go) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    for (KeyCode kc : added) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, plan.keycode, True, CurrentTime);
    for (auto it = added.rbegin(); it != added.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    for (KeyCode kc : let_go) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
  }

  void release_char(const HeldChar& held) { XTestFakeKeyEvent(dpy_, held.kc, False, CurrentTime); }

  // The character is typed all the same; only a repair after a crash would miss the key.
  void record_failed(const std::string& why) {
    if (record_failure_told_) return;
    record_failure_told_ = true;
    append_capture_log(fmt::format("Ersatztasten nicht vermerkt: {}", why));
  }

  Display* dpy_;
  std::string display_;
  std::set<unsigned> held_buttons_;
  bool record_failure_told_ = false;
  int min_kc_ = 8, max_kc_ = 255;
  std::set<KeyCode> held_keys_;
  std::map<char32_t, HeldChar> held_chars_;
  std::vector<Spare> spares_;
  KeyboardLayout layout_;
  std::uint64_t uses_ = 0;
};

}  // namespace

Result<Display*> platform::open_xtest_display(const char* display_name) {
  Display* dpy = platform::open_x_display(display_name);
  if (!dpy) return fail("X-Anzeige nicht erreichbar");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    platform::close_x_display(dpy);
    return fail("XTEST fehlt auf dieser X-Anzeige");
  }
  return dpy;
}

Result<std::unique_ptr<InputLayer>> open_x11_input(const char* display_name) {
  auto dpy = platform::open_xtest_display(display_name);
  if (!dpy) return tl::unexpected(dpy.error());
  return std::unique_ptr<InputLayer>(new X11Input(*dpy));
}

std::chrono::milliseconds x11_double_click_interval() { return std::chrono::milliseconds(400); }

}  // namespace qx
