// The window's palette and the user's appearance settings.
//
//   Rgba, scaled             8-bit colours; a colour "at N %" multiplies all four channels
//   Theme, THEME_PRESETS     twelve colours and the dark / decorated flags; four presets
//   ACCENT_PRESETS           the six accent swatches
//   Appearance               preset, accent, text scale, radius, language and sound defaults
//   load_appearance / appearance_json / save_appearance_file   "appearance.json"
//   pretty_json              two-space pretty printer without a final newline
//   theme_for                the palette an Appearance selects
//   current_theme / apply_theme_preset   the process-wide palette, toolkit style, sound values
//   style_carries_theme      the re-apply check of the frame update
#ifndef QX_UI_COMMON_THEME_H
#define QX_UI_COMMON_THEME_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Colours are premultiplied by their alpha (a colour "at N %" is the same colour N % opaque).
// Every channel, alpha included, times the factor, rounded, capped at 255 (NaN gives 0).
Rgba scaled(Rgba colour, float factor);
// The toolkit blends straight (not premultiplied) colours: the colour channels divided by the
// alpha. A fully transparent colour stays transparent.
Rgba straight(Rgba colour);
// straight() as a packed 0xAABBGGRR value for the toolkit's draw lists.
std::uint32_t packed(Rgba colour);

struct Theme {
  Rgba bg, card, raised, highlight, input, border, accent, on_accent, accent2, ok, muted, text;
  bool dark = true;
  bool decorated = false;
  bool operator==(const Theme&) const = default;
};

// The inner padding of windows, dialogs, popups and menus (points).
inline constexpr float THEME_PADDING = 12.0f;

struct ThemePreset {
  std::string_view id;
  std::string_view name;
  Theme theme;
};
extern const std::array<ThemePreset, 4> THEME_PRESETS;

struct AccentPreset {
  std::string_view name;
  Rgba colour;
};
extern const std::array<AccentPreset, 6> ACCENT_PRESETS;

struct Appearance {
  std::string preset = "dunkel";
  std::optional<std::array<std::uint8_t, 3>> accent;
  float scale = 1.0f;
  std::uint8_t radius = 10;
  std::string lang = "de";
  bool mic_on = false;
  bool snd_on = false;
  std::optional<std::string> mic_dev;
  std::optional<std::string> spk_dev;
  bool operator==(const Appearance&) const = default;
};

Appearance default_appearance();
// Lenient reader of the file's text: each key on its own; anything else keeps its default.
Appearance parse_appearance(std::string_view text);
// "appearance.json" in the configuration folder; the defaults when it cannot be read.
Appearance load_appearance();
nlohmann::json appearance_json(const Appearance& appearance);
std::string pretty_json(const nlohmann::json& value);
// Writes "appearance.json" through a temporary file (the folder is created 0700); errors are
// ignored by the callers, the settings stay in force for the running process.
bool save_appearance_file(const Appearance& appearance);

// The palette of the preset (unknown ids: "dunkel") with the custom accent applied.
Theme theme_for(const Appearance& appearance);

// A copy of the current palette ("dunkel" before the first apply).
Theme current_theme();
// The text scale of the current appearance (1.0 before the first apply).
float current_text_scale();
// Sound values, palette, toolkit style of the current toolkit context (when there is one).
void apply_theme_preset(const Appearance& appearance);
// True while the current toolkit style still carries the current palette.
bool style_carries_theme();

}  // namespace qx

#endif
