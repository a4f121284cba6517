#include "platform/x11_input_repair.h"
// Before Xlib, whose Status macro would change what this header declares.
#include "core/config.h"
#include "platform/x11_display_impl.h"
#include "platform/x11_input_impl.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <system_error>


namespace qx {

namespace {

// One update of the record at a time within the process.
std::mutex record_mutex;

template <class T>
bool read_number(std::string_view& rest, T& out) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  if (ec != std::errc() || end == rest.data()) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return true;
}

// The record as it is now: nothing when there is none; an error when it exists but cannot
// be read (it is then left alone, never replaced).
Result<std::vector<SpareKey>> read_record() {
  std::error_code ec;
  const auto path = spare_key_record_path();
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::vector<SpareKey>{};
  auto text = read_text_file(path);
  if (!text) return fail("spare_keys.txt nicht lesbar");
  return parse_spare_keys(*text);
}

Result<void> write_record(const std::vector<SpareKey>& keys) {
  const auto path = spare_key_record_path();
  if (keys.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(fmt::format("spare_keys.txt nicht entfernt: {}", ec.message()));
    return {};
  }
  if (auto dir = ensure_config_dir(); !dir) return dir;
  return write_file_atomic(path, format_spare_keys(keys), 0600);
}

// Every symbol of the key is `keysym` or empty, and its first one is `keysym`: what the
// layer gave the key, untouched since.
bool carries_only(Display* dpy, KeyCode keycode, KeySym keysym) {
  int per = 0;
  std::unique_ptr<KeySym, int (*)(void*)> syms(XGetKeyboardMapping(dpy, keycode, 1, &per), XFree);
  if (!syms || per <= 0) return false;
  const KeySym* s = syms.get();
  return s[0] == keysym && std::all_of(s, s + per, [keysym](KeySym k) { return k == keysym || k == NoSymbol; });
}

}  // namespace

std::vector<SpareKey> parse_spare_keys(std::string_view text) {
  std::vector<SpareKey> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const auto blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos) continue;
    SpareKey key;
    key.display = std::string(line.substr(0, blank));
    std::string_view rest = line.substr(blank);
    unsigned keycode = 0;
    if (!read_number(rest, keycode) || !read_number(rest, key.keysym) || !rest.empty()) continue;
    // X keycodes are 8 to 255; keysyms have 29 bits, 0 is none.
    if (keycode < 8 || keycode > 255 || key.keysym == 0 || key.keysym > 0x1FFFFFFF) continue;
    key.keycode = static_cast<std::uint8_t>(keycode);
    out.push_back(std::move(key));
  }
  return out;
}

std::string format_spare_keys(const std::vector<SpareKey>& keys) {
  std::string out;
  for (const auto& k : keys) out += fmt::format("{} {} {}\n", k.display, k.keycode, k.keysym);
  return out;
}

std::filesystem::path spare_key_record_path() { return config_dir() / "spare_keys.txt"; }

Result<void> note_spare_key(const std::string& display, std::uint8_t keycode, std::uint32_t keysym) {
  std::lock_guard lock(record_mutex);
  auto keys = read_record();
  if (!keys) return tl::unexpected(keys.error());
  auto it = std::find_if(keys->begin(), keys->end(),
                         [&](const SpareKey& k) { return k.display == display && k.keycode == keycode; });
  if (it != keys->end() && it->keysym == keysym) return {};
  if (it != keys->end()) it->keysym = keysym;
  else keys->push_back({display, keycode, keysym});
  return write_record(*keys);
}

void forget_spare_key(const std::string& display, std::uint8_t keycode) {
  std::lock_guard lock(record_mutex);
  auto keys = read_record();
  if (!keys) return;
  if (std::erase_if(*keys, [&](const SpareKey& k) { return k.display == display && k.keycode == keycode; }) == 0) return;
  (void)write_record(*keys);
}

Result<InputRepair> repair_x11_input(const char* display_name) {
  auto opened = platform::open_xtest_display(display_name);
  if (!opened) return tl::unexpected(opened.error());
  Display* dpy = *opened;
  InputRepair repair;
  // Keys first, while the spare keys still carry their symbols: a client reading the
  // release then sees the key it saw go down.
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  for (unsigned kc = 8; kc < 256; ++kc) {
    if (!(static_cast<unsigned char>(keys[kc / 8]) & (1u << (kc % 8)))) continue;
    XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
    ++repair.keys_released;
  }
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  if (XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
    static constexpr unsigned BUTTON_MASKS[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
    for (unsigned b = 0; b < 5; ++b) {
      if (!(mask & BUTTON_MASKS[b])) continue;
      XTestFakeButtonEvent(dpy, b + 1, False, CurrentTime);
      ++repair.buttons_released;
    }
  }
  XSync(dpy, False);

  {
    std::lock_guard lock(record_mutex);
    if (auto recorded = read_record(); recorded && !recorded->empty()) {
      const std::string display = DisplayString(dpy);
      std::vector<SpareKey> others;
      for (const auto& k : *recorded) {
        if (k.display != display) {
          others.push_back(k);  // another display's: left for a host there
          continue;
        }
        if (!carries_only(dpy, k.keycode, k.keysym)) continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(dpy, k.keycode, 2, none, 1);
        ++repair.spares_restored;
      }
      XSync(dpy, False);
      if (others.size() != recorded->size()) (void)write_record(others);
    }
  }
  platform::close_x_display(dpy);
  return repair;
}

}  // namespace qx
