// Typing a character with the host's layout: which key and level carry it and which
// modifiers go down (and which held ones are let go) for it, for characters a person typed
// with a US or German layout while the host has the one or the other. The layouts are the
// real ones, read from a private X server.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_plan.h"
#include "platform/x11_keymap.h"
#include "platform/x11_test_server.h"

namespace qx {
namespace {

using testing::TestXServer;

// What the viewer's side holds on the host while the person types the character: Shift for
// upper case and shifted symbols; nothing for AltGr (the window never sends it as Alt) and
// for characters typed through a dead key or an input method.
enum class Viewer { Us, De };

struct Row {
  const char32_t ch;
  Viewer viewer;
  const char* host;          // "us" or "de"
  unsigned held;             // modifiers the viewer holds on the host for this character
  const char* keysym;        // the keysym that types it
  std::optional<unsigned> level;  // none: no key of the host carries it (a spare key types it)
  unsigned press = 0;
  unsigned release = 0;
};

std::string show(const Row& r) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(r.ch));
  return std::string(code) + (r.viewer == Viewer::Us ? " US" : " DE") + "->" + r.host;
}

TEST(KeyPlan, CharactersOfOneLayoutTypedWithAnother) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "kein DISPLAY (scripts/testenv)";
  constexpr unsigned S = MOD_SHIFT, L3 = MOD_5;
  const std::vector<Row> rows = {
      // Letters and upper case.
      {U'h', Viewer::Us, "de", 0, "h", 0},
      {U'H', Viewer::Us, "de", S, "H", 1},
      {U'z', Viewer::De, "us", 0, "z", 0},
      // Shifted symbols: the host's own level, Shift let go where its layout has none there.
      {U'!', Viewer::Us, "de", S, "exclam", 1},
      {U'?', Viewer::Us, "de", S, "question", 1},
      {U'?', Viewer::De, "us", S, "question", 1},
      {U':', Viewer::Us, "de", S, "colon", 1},
      {U'/', Viewer::De, "us", S, "slash", 0, 0, S},
      {U'<', Viewer::De, "us", 0, "less", 0},
      // AltGr symbols: the third level of the German layout, Shift of a US viewer let go.
      {U'@', Viewer::Us, "de", S, "at", 2, L3, S},
      {U'@', Viewer::De, "de", 0, "at", 2, L3},
      {U'@', Viewer::De, "us", 0, "at", 1, S},
      {U'@', Viewer::Us, "us", S, "at", 1},
      {U'{', Viewer::Us, "de", S, "braceleft", 2, L3, S},
      {U'[', Viewer::Us, "de", 0, "bracketleft", 2, L3},
      {U'\\', Viewer::De, "us", 0, "backslash", 0},
      {U'\\', Viewer::Us, "de", 0, "backslash", 2, L3},
      {U'~', Viewer::De, "us", 0, "asciitilde", 1, S},
      {U'|', Viewer::Us, "de", S, "bar", 2, L3, S},
      {U'€', Viewer::De, "de", 0, "EuroSign", 2, L3},
      {U'€', Viewer::De, "us", 0, "EuroSign", std::nullopt},
      // Umlauts and sharp s: on the German layout's own keys, through a spare key elsewhere.
      {U'ä', Viewer::De, "de", 0, "adiaeresis", 0},
      {U'Ä', Viewer::De, "de", S, "Adiaeresis", 1},
      {U'ä', Viewer::De, "us", 0, "adiaeresis", std::nullopt},
      {U'ß', Viewer::De, "de", 0, "ssharp", 0},
      // Dead-key results and keys that are characters.
      {U'ê', Viewer::De, "us", 0, "ecircumflex", std::nullopt},
      {U'^', Viewer::De, "us", 0, "asciicircum", 1, S},
      {U' ', Viewer::Us, "de", S, "space", 0},
      {U'\r', Viewer::Us, "de", 0, "Return", 0},
      {U'\t', Viewer::De, "us", 0, "Tab", 0},
  };
  for (const char* host : {"us", "de"}) {
    TestXServer server(640, 480, 24);
    ASSERT_FALSE(server.name().empty());
    ASSERT_EQ(testing::run_program({"setxkbmap", "-display", server.name(), host}), 0) << host;
    const KeyboardLayout layout = read_keyboard_layout(server.display());
    ASSERT_FALSE(layout.keys.empty());
    XkbDescPtr xkb = XkbGetMap(server.display(), XkbAllClientInfoMask, XkbUseCoreKbd);
    ASSERT_NE(xkb, nullptr);
    for (const auto& r : rows) {
      if (std::string(r.host) != host) continue;
      const std::uint32_t ks = keysym_for_character(r.ch);
      const char* name = XKeysymToString(ks);
      EXPECT_STREQ(name ? name : "", r.keysym) << show(r);
      // The viewer's held modifiers are the ones this side may let go of.
      const auto plan = plan_keysym(layout, ks, r.held, r.held, 0);
      ASSERT_EQ(plan.has_value(), r.level.has_value()) << show(r);
      if (!plan) continue;
      EXPECT_EQ(plan->level, *r.level) << show(r);
      EXPECT_EQ(plan->press, r.press) << show(r);
      EXPECT_EQ(plan->release, r.release) << show(r);
      // The key really carries it: what the server's own lookup gives for the key under the
      // state the plan sets up.
      const unsigned state = (r.held & ~plan->release) | plan->press;
      unsigned consumed = 0;
      KeySym got = NoSymbol;
      XkbTranslateKeyCode(xkb, plan->keycode, state, &consumed, &got);
      EXPECT_EQ(got, ks) << show(r);
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
}

TEST(KeyPlan, LevelsFollowTheTypesMap) {
  // A four-level key type: Shift → 1, LevelThree → 2, both → 3; Control is not its business.
  const KeyType type{MOD_SHIFT | MOD_5, {{MOD_SHIFT, 1}, {MOD_5, 2}, {MOD_SHIFT | MOD_5, 3}}};
  EXPECT_EQ(level_of(type, 0), 0u);
  EXPECT_EQ(level_of(type, MOD_SHIFT | MOD_CONTROL), 1u);
  EXPECT_EQ(level_of(type, MOD_5), 2u);
  EXPECT_EQ(level_of(type, MOD_SHIFT | MOD_5), 3u);

  KeyboardLayout layout;
  layout.types = {type};
  layout.keys = {{24, {{0, {'q', 'Q', '@', 0x0d9}}}}};
  layout.modifier_keys[0] = 50;  // Shift; no key for LevelThree
  // '@' needs LevelThree, which nobody can press here, unless it is already in effect.
  EXPECT_FALSE(plan_keysym(layout, '@', 0, 0, 0));
  const auto held = plan_keysym(layout, '@', MOD_5, 0, 0);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->press, 0u);
  // 'q' while someone else holds Shift: not ours to let go.
  EXPECT_FALSE(plan_keysym(layout, 'q', MOD_SHIFT, 0, 0));
  // A group the key lacks falls back to its first.
  EXPECT_TRUE(plan_keysym(layout, 'Q', 0, 0, 1));
}

}  // namespace
}  // namespace qx
