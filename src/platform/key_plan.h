// How to type one keysym with a keyboard layout: which key, on which level, with which
// modifiers pressed for it and which held ones let go for the moment. Pure: the layout is a
// plain record (platform/x11_keymap.h reads it from an X display), so tables of layouts test it.
//
//   KeyType, LayoutKey, KeyboardLayout   a layout as the planner sees it
//   KeyPlan, plan_keysym                 the plan for one keysym
//   level_of                             the level a key type selects for a modifier state
#ifndef QX_PLATFORM_KEY_PLAN_H
#define QX_PLATFORM_KEY_PLAN_H

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qx {

// Real modifier bits as X numbers them (Shift 0, Lock 1, Control 2, Mod1..Mod5 3..7).
inline constexpr unsigned MOD_SHIFT = 1u << 0;
inline constexpr unsigned MOD_LOCK = 1u << 1;
inline constexpr unsigned MOD_CONTROL = 1u << 2;
inline constexpr unsigned MOD_1 = 1u << 3;
inline constexpr unsigned MOD_2 = 1u << 4;
inline constexpr unsigned MOD_3 = 1u << 5;
inline constexpr unsigned MOD_4 = 1u << 6;
inline constexpr unsigned MOD_5 = 1u << 7;

// A key type: the modifiers it looks at and which combination of them selects which level
// (a combination without an entry selects level 0).
struct KeyType {
  unsigned mask = 0;
  struct Entry {
    unsigned mods = 0;
    unsigned level = 0;
  };
  std::vector<Entry> entries;
};

struct LayoutKey {
  std::uint8_t keycode = 0;
  struct Group {
    std::size_t type = 0;                  // index into KeyboardLayout::types
    std::vector<std::uint32_t> levels;     // keysym per level, 0 for none
  };
  std::vector<Group> groups;
};

struct KeyboardLayout {
  std::vector<KeyType> types;
  std::vector<LayoutKey> keys;
  // Per modifier bit a key that sets it while held (none for locking keys such as Caps Lock).
  std::array<std::optional<std::uint8_t>, 8> modifier_keys{};
  // The modifier bits each keycode carries in the modifier map.
  std::array<unsigned, 256> key_mods{};
};

unsigned level_of(const KeyType& type, unsigned state);

struct KeyPlan {
  std::uint8_t keycode = 0;
  unsigned group = 0;
  unsigned level = 0;
  unsigned press = 0;    // modifiers pressed around the key (their keys from modifier_keys)
  unsigned release = 0;  // held modifiers let go around the key and pressed again after it
};

// The cheapest way to type `keysym` in the active `group` while the modifiers `state` are in
// effect: a key and level that carry it, reached by pressing modifiers the layout has keys
// for and letting go of modifiers in `releasable` (the ones this side holds). Nothing when no
// key of the group carries it that way (a spare key is then the way).
std::optional<KeyPlan> plan_keysym(const KeyboardLayout& layout, std::uint32_t keysym, unsigned state,
                                   unsigned releasable, unsigned group);

}  // namespace qx

#endif
