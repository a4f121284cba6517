// Palette arithmetic: colours at a percentage, presets, the custom accent and its text colour.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/common/theme.h"

namespace qx {
namespace {

// Checks the colour functions against tables of worked results. scaled multiplies a colour by a
// factor, and straight divides the alpha back out for the toolkit. theme_for builds a Theme from
// an Appearance by choosing a preset and then applying a custom accent, while apply_theme_preset
// stores the palette that current_theme returns. That stored palette is global, so the last test
// finishes by applying the default.
TEST(Theme, ScaledMultipliesAllFourChannelsRoundsAndCaps) {
  struct Case {
    Rgba in;
    float factor;
    Rgba out;
  } cases[] = {
      {{47, 134, 255, 255}, 0.2f, {9, 27, 51, 51}},
      {{47, 134, 255, 255}, 0.14f, {7, 19, 36, 36}},
      {{34, 197, 94, 255}, 0.25f, {9, 49, 24, 64}},
      {{10, 10, 10, 10}, 30.0f, {255, 255, 255, 255}},
      {{1, 2, 3, 4}, -1.0f, {0, 0, 0, 0}},
      {{1, 2, 3, 4}, std::nanf(""), {0, 0, 0, 0}},
      {{200, 100, 50, 255}, 1.0f, {200, 100, 50, 255}},
      {{56, 189, 248, 255}, 0.012f, {1, 2, 3, 3}},
  };
  // Alpha is scaled with the colours: at 0.2, 47 gives 9.4 and becomes 9, 134 gives 26.8 and
  // becomes 27, and 255 becomes 51. Negative and NaN factors give 0.
  for (const auto& c : cases) EXPECT_EQ(scaled(c.in, c.factor), c.out) << c.factor;
}

TEST(Theme, StraightColoursForTheToolkitDivideByAlpha) {
  struct Case {
    Rgba premultiplied, straight;
  } cases[] = {
      {{9, 27, 51, 51}, {45, 135, 255, 51}},     // the dark theme's accent at 20 %
      {{1, 2, 3, 3}, {85, 170, 255, 3}},          // a glow circle
      {{10, 10, 10, 10}, {255, 255, 255, 10}},   // a grid line
      {{200, 100, 50, 255}, {200, 100, 50, 255}},
      {{5, 5, 5, 0}, {0, 0, 0, 0}},
      {{200, 0, 0, 100}, {255, 0, 0, 100}},     // capped
  };
  // With alpha 51 the factor is 255 / 51 = 5, so 9, 27, 51 become 45, 135, 255. Alpha 0 gives all
  // zeros instead of a division by zero, and 200 at alpha 100 would be 510, so it stops at 255.
  for (const auto& c : cases) EXPECT_EQ(straight(c.premultiplied), c.straight);
}

TEST(Theme, PresetsByIdAndUnknownIdsGiveDunkel) {
  Appearance a = default_appearance();
  struct Case {
    const char* id;
    Rgba bg;
    bool dark, decorated;
  } cases[] = {
      {"hell", {244, 246, 251, 255}, false, false}, {"dunkel", {19, 21, 27, 255}, true, false},
      {"navy", {7, 9, 15, 255}, true, true},        {"gruen", {7, 9, 15, 255}, true, false},
      {"Navy", {19, 21, 27, 255}, true, false},
  };
  // "navy" and "gruen" share a background and differ here in decorated. Ids are case-sensitive, so
  // "Navy" counts as unknown.
  for (const auto& c : cases) {
    a.preset = c.id;
    const Theme t = theme_for(a);
    EXPECT_EQ(t.bg, c.bg) << c.id;
    EXPECT_EQ(t.dark, c.dark) << c.id;
    EXPECT_EQ(t.decorated, c.decorated) << c.id;
  }
}

// Weights of 0.299, 0.587 and 0.114 give the brightness noted in the cases: about 167 takes dark
// text and about 122 takes white. The cases leave open where between them the limit lies.
TEST(Theme, CustomAccentSetsTheTextColourOnIt) {
  struct Case {
    std::array<std::uint8_t, 3> accent;
    Rgba on_accent;
  } cases[] = {
      {{245, 158, 11}, {16, 20, 28, 255}},   // brightness about 167
      {{47, 134, 255}, {255, 255, 255, 255}},  // about 122
      {{255, 255, 255}, {16, 20, 28, 255}},
      {{0, 0, 0}, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    Appearance a = default_appearance();
    a.preset = "navy";
    a.accent = c.accent;
    const Theme t = theme_for(a);
    EXPECT_EQ(t.accent, (Rgba{c.accent[0], c.accent[1], c.accent[2], 255}));
    EXPECT_EQ(t.on_accent, c.on_accent);
    // Row 2 must be "navy", so this depends on the order of the table. Copying the two accent
    // colours over leaves the comparison to cover all the other fields.
    Theme rest = THEME_PRESETS[2].theme;
    rest.accent = t.accent;
    rest.on_accent = t.on_accent;
    EXPECT_EQ(t, rest) << "no other colour changes";
  }
}

TEST(Theme, ApplyStoresThePaletteReadByCurrentTheme) {
  Appearance a = default_appearance();
  a.preset = "hell";
  apply_theme_preset(a);
  EXPECT_EQ(current_theme(), THEME_PRESETS[0].theme);
  apply_theme_preset(default_appearance());
  EXPECT_EQ(current_theme(), THEME_PRESETS[1].theme);
}

}  // namespace
}  // namespace qx
