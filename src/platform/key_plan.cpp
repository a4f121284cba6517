/*
 * Searches a keyboard layout for the cheapest way to type a keysym. For a key and level that carry
 * it, each combination of the modifiers the key's type looks at is tried, and level_of confirms
 * that the combination selects that level. The plan with the fewest modifier changes wins, the
 * first found on a tie.
 */
#include "platform/key_plan.h"

#include <bit>

namespace qx {

unsigned level_of(const KeyType& type, unsigned state) {
  const unsigned masked = state & type.mask;
  for (const auto& e : type.entries)
    if (e.mods == masked) return e.level;
  return 0;
}

std::optional<KeyPlan> plan_keysym(const KeyboardLayout& layout, std::uint32_t keysym, unsigned state,
                                   unsigned releasable, unsigned group) {
  if (keysym == 0) return std::nullopt;
  unsigned pressable = 0;
  for (unsigned bit = 0; bit < 8; ++bit)
    if (layout.modifier_keys[bit]) pressable |= 1u << bit;

  std::optional<KeyPlan> best;
  int best_cost = 0;
  for (const auto& key : layout.keys) {
    if (key.groups.empty()) continue;
    // A group the key lacks falls back to its first, as the server wraps it.
    const unsigned g = group < key.groups.size() ? group : 0;
    const auto& kg = key.groups[g];
    if (kg.type >= layout.types.size()) continue;
    const KeyType& type = layout.types[kg.type];
    for (unsigned level = 0; level < kg.levels.size(); ++level) {
      if (kg.levels[level] != keysym) continue;
      // Every combination of the modifiers the type looks at (a handful of bits).
      const unsigned t = type.mask;
      // Walks the submasks of t downwards: for t = 0b101 they are 5, 4, 1, 0. The break at 0 ends
      // it, since (0 - 1) & t would start over at t.
      for (unsigned sub = t;; sub = (sub - 1) & t) {
        const unsigned target = (state & ~t) | sub;
        const unsigned press = target & ~state;
        const unsigned release = state & ~target;
        if ((press & ~pressable) == 0 && (release & ~releasable) == 0 && level_of(type, target) == level) {
          const int cost = std::popcount(press) + std::popcount(release);
          if (!best || cost < best_cost) {
            best = KeyPlan{key.keycode, g, level, press, release};
            best_cost = cost;
          }
        }
        if (sub == 0) break;
      }
    }
  }
  return best;
}

}  // namespace qx
