/*
 * Turns the server's keyboard state into plain tables and values that can be searched without
 * further Xlib calls. The layout reader copies key types first, then each key's groups and levels,
 * then the modifier map; a group refers to its type by index. The state reader supplies the
 * modifiers and group in force, and the character function yields the keysym to look for in those
 * tables.
 */
#include "platform/x11_keymap.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace qx {

namespace {

// Keysyms of modifier keys that act while held; locking ones (Caps Lock, Num Lock) and the
// group switch are never pressed to reach a level.
bool holds_modifier(KeySym ks) {
  switch (ks) {
    case XK_Shift_L: case XK_Shift_R:
    case XK_Control_L: case XK_Control_R:
    case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R:
    case XK_Super_L: case XK_Super_R: case XK_Hyper_L: case XK_Hyper_R:
    case XK_ISO_Level3_Shift: case XK_ISO_Level5_Shift:
      return true;
    default:
      return false;
  }
}

}  // namespace

KeyboardLayout read_keyboard_layout(Display* dpy) {
  KeyboardLayout layout;
  std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> desc(
      XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd), [](XkbDescPtr d) { XkbFreeKeyboard(d, 0, True); });
  // Without a map the caller gets an empty layout, in which no keysym is found.
  if (!desc || !desc->map) return layout;
  const XkbClientMapPtr map = desc->map;
  for (int t = 0; t < map->num_types; ++t) {
    const XkbKeyTypeRec& type = map->types[t];
    KeyType out;
    out.mask = type.mods.mask;
    // An inactive entry names a virtual modifier bound to no real one, so its level cannot be
    // reached that way.
    for (int e = 0; e < type.map_count; ++e)
      if (type.map[e].active) out.entries.push_back({type.map[e].mods.mask, type.map[e].level});
    // Every type is kept, even one without entries, because groups index this list by the server's
    // numbering.
    layout.types.push_back(std::move(out));
  }
  for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
    const int groups = XkbKeyNumGroups(desc.get(), kc);
    if (groups <= 0) continue;
    LayoutKey key;
    key.keycode = static_cast<std::uint8_t>(kc);
    for (int g = 0; g < groups; ++g) {
      LayoutKey::Group group;
      group.type = XkbKeyKeyTypeIndex(desc.get(), kc, g);
      const int width = XkbKeyGroupWidth(desc.get(), kc, g);
      for (int l = 0; l < width; ++l) group.levels.push_back(static_cast<std::uint32_t>(XkbKeySymEntry(desc.get(), kc, l, g)));
      key.groups.push_back(std::move(group));
    }
    layout.keys.push_back(std::move(key));
  }
  if (XModifierKeymap* mods = XGetModifierMapping(dpy)) {
    for (int bit = 0; bit < 8; ++bit) {
      for (int i = 0; i < mods->max_keypermod; ++i) {
        // Each modifier owns a row of max_keypermod keycodes padded with 0: with 4 per row,
        // Control (bit 2) has indexes 8 to 11.
        const KeyCode kc = mods->modifiermap[bit * mods->max_keypermod + i];
        if (kc == 0) continue;
        // Locking keys count here too; only the key chosen to press must act while held.
        layout.key_mods[kc] |= 1u << bit;
        if (layout.modifier_keys[static_cast<std::size_t>(bit)]) continue;
        if (holds_modifier(XkbKeycodeToKeysym(dpy, kc, 0, 0))) {
          layout.modifier_keys[static_cast<std::size_t>(bit)] = kc;
        }
      }
    }
    XFreeModifiermap(mods);
  }
  return layout;
}

KeyboardState keyboard_state(Display* dpy) {
  XkbStateRec st{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) return {};
  // These are the effective modifiers, locked and latched ones included.
  return {st.mods, st.group};
}

std::uint32_t keysym_for_character(char32_t ch) {
  switch (ch) {
    case U'\r':
    case U'\n': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  // The control characters with keys of their own have returned above; other controls, surrogates
  // and values past Unicode give 0, which is NoSymbol.
  if (ch < 0x20 || (ch >= 0x80 && ch < 0xA0) || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return 0;
  const xkb_keysym_t ks = xkb_utf32_to_keysym(static_cast<std::uint32_t>(ch));
  return ks == XKB_KEY_NoSymbol ? 0 : static_cast<std::uint32_t>(ks);
}

}  // namespace qx
