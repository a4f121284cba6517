/*
 * Turns the saved appearance settings into a colour theme and puts that theme into effect. The
 * settings text is parsed into an Appearance whose fields keep their defaults where the input is
 * unusable; theme_for then combines a preset with an optional accent. apply_theme_preset publishes
 * the result: audio defaults first, then the shared theme under its lock and the text scale, and
 * last the ImGui style if a context exists. Readers get the theme as a copy from current_theme,
 * and style_carries_theme tells whether the live ImGui style still shows it.
 */
#include "ui/common/theme.h"

#include <cmath>
#include <shared_mutex>

#include <imgui.h>

#include "core/config.h"
#include "media/audio.h"
#include "ui/common/texts.h"
#include "ui/window/fonts.h"

namespace qx {

// Multiplies all four channels, alpha included, as suits colours whose channels are already
// multiplied by alpha. At 0.45, (47, 134, 255, 255) becomes (21, 60, 115, 115).
Rgba scaled(Rgba c, float factor) {
  auto ch = [factor](std::uint8_t v) -> std::uint8_t {
    float x = std::round(static_cast<float>(v) * factor);
    // Written as a negated comparison because NaN fails it too; testing x <= 0 would let NaN
    // through to the cast, which is undefined for it.
    if (!(x > 0.0f)) return 0;  // NaN and negatives
    return x >= 255.0f ? 255 : static_cast<std::uint8_t>(x);
  };
  return Rgba{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

// Undoes the multiplication by alpha, since ImGui expects straight colours. Opaque colours pass
// unchanged, and alpha 0 returns early, which also keeps the division below away from zero.
Rgba straight(Rgba c) {
  if (c.a == 255) return c;
  if (c.a == 0) return Rgba{0, 0, 0, 0};
  auto ch = [a = c.a](std::uint8_t v) {
    // Adding a / 2 rounds to the nearest value: 21 at alpha 115 gives (5355 + 57) / 115 = 47. A
    // channel larger than its alpha would exceed 255, so it is capped.
    const unsigned x = (static_cast<unsigned>(v) * 255u + a / 2u) / a;
    return static_cast<std::uint8_t>(x > 255u ? 255u : x);
  };
  return Rgba{ch(c.r), ch(c.g), ch(c.b), c.a};
}

std::uint32_t packed(Rgba colour) {
  const Rgba c = straight(colour);
  return IM_COL32(c.r, c.g, c.b, c.a);
}

namespace {

constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Rgba{r, g, b, 255}; }

}  // namespace

const std::array<ThemePreset, 4> THEME_PRESETS = {{
    {"hell", "Hell",
     Theme{rgb(244, 246, 251), rgb(255, 255, 255), rgb(239, 242, 249), rgb(228, 237, 255), rgb(255, 255, 255),
           rgb(221, 227, 238), rgb(11, 92, 255), rgb(255, 255, 255), rgb(124, 58, 237), rgb(20, 157, 82),
           rgb(103, 112, 133), rgb(24, 32, 48), false, false}},
    {"dunkel", "Dunkel",
     Theme{rgb(19, 21, 27), rgb(27, 30, 38), rgb(35, 39, 49), rgb(43, 49, 64), rgb(21, 24, 31), rgb(45, 50, 61),
           rgb(47, 134, 255), rgb(255, 255, 255), rgb(139, 92, 246), rgb(34, 197, 94), rgb(154, 163, 181),
           rgb(232, 235, 243), true, false}},
    {"navy", "Kelvora Navy",
     Theme{rgb(7, 9, 15), rgb(14, 18, 32), rgb(18, 23, 40), rgb(22, 30, 54), rgb(10, 14, 26), rgb(30, 37, 56),
           rgb(56, 189, 248), rgb(7, 9, 15), rgb(139, 92, 246), rgb(34, 197, 94), rgb(139, 149, 171),
           rgb(231, 235, 243), true, true}},
    {"gruen", "KelvLauncher",
     Theme{rgb(7, 9, 15), rgb(13, 17, 23), rgb(18, 23, 31), rgb(22, 29, 38), rgb(10, 13, 18), rgb(29, 35, 44),
           rgb(27, 217, 106), rgb(7, 9, 15), rgb(168, 85, 247), rgb(27, 217, 106), rgb(139, 149, 159),
           rgb(231, 235, 240), true, false}},
}};

const std::array<AccentPreset, 6> ACCENT_PRESETS = {{
    {"Blau", rgb(47, 134, 255)},
    {"Himmel", rgb(56, 189, 248)},
    {"Gruen", rgb(27, 217, 106)},
    {"Violett", rgb(168, 85, 247)},
    {"Orange", rgb(245, 158, 11)},
    {"Rot", rgb(239, 68, 68)},
}};

Appearance default_appearance() { return Appearance{}; }

// Reads each setting on its own, so one unusable value does not disturb the other fields. Text
// that is not a JSON object yields the defaults as a whole.
Appearance parse_appearance(std::string_view text) {
  Appearance out = default_appearance();
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;

  if (auto it = doc.find("accent"); it != doc.end() && it->is_array() && it->size() == 3) {
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& e = (*it)[i];
      // A bad element becomes 0 without rejecting the array: [300, -5, 12.5] gives (255, 0, 0).
      // Limiting before the cast prevents wrapping, which would turn 300 into 44.
      if (e.is_number_unsigned()) rgb[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(e.get<std::uint64_t>(), 255));
      else rgb[i] = 0;  // negative numbers, fractions and anything else
    }
    out.accent = rgb;
  }
  if (auto it = doc.find("lang"); it != doc.end() && it->is_string()) {
    const auto& v = it->get_ref<const std::string&>();
    if (v == "de" || v == "en") out.lang = v;
  }
  // An empty string counts as no device. appearance_json writes that form for an unset one, so
  // saving and loading keeps it unset.
  auto device = [&](const char* key, std::optional<std::string>& field) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      field = it->get<std::string>();
  };
  device("mic_dev", out.mic_dev);
  device("spk_dev", out.spk_dev);
  if (auto it = doc.find("mic_on"); it != doc.end() && it->is_boolean()) out.mic_on = it->get<bool>();
  if (auto it = doc.find("snd_on"); it != doc.end() && it->is_boolean()) out.snd_on = it->get<bool>();
  if (auto it = doc.find("preset"); it != doc.end() && it->is_string()) {
    const auto& v = it->get_ref<const std::string&>();
    for (const auto& p : THEME_PRESETS)
      if (p.id == v) out.preset = v;
  }
  if (auto it = doc.find("radius"); it != doc.end() && it->is_number_unsigned())
    out.radius = static_cast<std::uint8_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 16));
  if (auto it = doc.find("scale"); it != doc.end() && it->is_number()) {
    float s = static_cast<float>(it->get<double>());
    out.scale = s < 0.85f ? 0.85f : (s > 1.35f ? 1.35f : s);
  }
  return out;
}

Appearance load_appearance() {
  auto text = read_text_file(config_dir() / "appearance.json");
  if (!text) return default_appearance();
  return parse_appearance(*text);
}

nlohmann::json appearance_json(const Appearance& a) {
  nlohmann::json j = nlohmann::json::object();
  j["preset"] = a.preset;
  if (a.accent) j["accent"] = nlohmann::json::array({(*a.accent)[0], (*a.accent)[1], (*a.accent)[2]});
  // JSON has no infinity or NaN; the null written instead is not a number, so the parser skips it
  // and the default scale applies.
  if (std::isfinite(a.scale)) j["scale"] = static_cast<double>(a.scale);
  else j["scale"] = nullptr;
  j["radius"] = a.radius;
  j["lang"] = a.lang;
  j["mic_on"] = a.mic_on;
  j["snd_on"] = a.snd_on;
  j["mic_dev"] = a.mic_dev.value_or("");
  j["spk_dev"] = a.spk_dev.value_or("");
  return j;  // keys come out in ascending byte order
}

// The replace handler substitutes invalid UTF-8, for instance in a device name, where the default
// handler would throw.
std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool save_appearance_file(const Appearance& appearance) {
  if (!ensure_config_dir()) return false;
  return static_cast<bool>(write_file_atomic(config_dir() / "appearance.json", pretty_json(appearance_json(appearance)), 0644));
}

Theme theme_for(const Appearance& a) {
  // Position 1, "dunkel", is the fallback for an unknown id, so reordering the presets would
  // change it.
  Theme t = THEME_PRESETS[1].theme;
  for (const auto& p : THEME_PRESETS)
    if (p.id == a.preset) t = p.theme;
  if (a.accent) {
    const auto [r, g, b] = *a.accent;
    t.accent = rgb(r, g, b);
    // Weighted brightness from 0 to 255 chooses the text colour on the accent: (245, 158, 11)
    // gives about 167 and dark text, (47, 134, 255) about 122 and white.
    const float brightness = 0.299f * r + 0.587f * g + 0.114f * b;
    t.on_accent = brightness > 150.0f ? rgb(16, 20, 28) : rgb(255, 255, 255);
  }
  return t;
}

namespace {

std::shared_mutex theme_lock;
// Must stay below THEME_PRESETS in this file, since objects here are initialised in order of
// definition.
Theme theme_value = THEME_PRESETS[1].theme;
std::atomic<float> text_scale{1.0f};

ImVec4 vec(Rgba colour) {
  const Rgba c = straight(colour);
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
}
// Gives a percentage of the colour's opacity, not a darker colour: scaling shrinks alpha along
// with the channels, and vec divides it out again.
ImVec4 pct(Rgba c, float percent) { return vec(scaled(c, percent / 100.0f)); }

void apply_style(const Theme& t, const Appearance& a) {
  ImGuiStyle& s = ImGui::GetStyle();
  const float r = a.radius;
  s.ItemSpacing = ImVec2(6, 4);
  s.FramePadding = ImVec2(11, 5);
  s.WindowPadding = ImVec2(THEME_PADDING, THEME_PADDING);
  s.WindowBorderSize = 1.0f;
  s.FrameBorderSize = 1.0f;
  s.PopupBorderSize = 1.0f;
  s.ChildBorderSize = 1.0f;
  // Small controls stop at 4, while containers get 4 more than the setting: radius 16 gives 4 and
  // 20.
  s.FrameRounding = std::min(r, 4.0f);
  s.GrabRounding = std::min(r, 4.0f);
  s.TabRounding = std::min(r, 4.0f);
  s.WindowRounding = r + 4;
  s.ChildRounding = r + 4;
  s.PopupRounding = r + 4;
  s.ScrollbarRounding = r + 4;
  s.AntiAliasedLines = true;
  s.AntiAliasedFill = true;

  ImVec4* c = s.Colors;
  const Rgba resting = t.dark ? t.raised : rgb(196, 205, 221);
  const Rgba outline = t.dark ? t.border : rgb(191, 200, 216);
  c[ImGuiCol_Text] = vec(t.text);
  c[ImGuiCol_TextDisabled] = pct(t.muted, 45);
  c[ImGuiCol_WindowBg] = vec(t.bg);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec(t.card);
  c[ImGuiCol_Border] = vec(outline);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec(t.input);
  c[ImGuiCol_FrameBgHovered] = pct(t.accent, t.dark ? 20 : 12);
  c[ImGuiCol_FrameBgActive] = pct(t.accent, 30);
  c[ImGuiCol_TitleBg] = vec(t.card);
  c[ImGuiCol_TitleBgActive] = vec(t.card);
  c[ImGuiCol_TitleBgCollapsed] = vec(t.card);
  c[ImGuiCol_MenuBarBg] = vec(t.card);
  c[ImGuiCol_ScrollbarBg] = vec(t.input);
  c[ImGuiCol_ScrollbarGrab] = vec(resting);
  c[ImGuiCol_ScrollbarGrabHovered] = pct(t.accent, 45);
  c[ImGuiCol_ScrollbarGrabActive] = vec(t.accent);
  c[ImGuiCol_CheckMark] = vec(t.accent);
  c[ImGuiCol_SliderGrab] = vec(t.accent);
  c[ImGuiCol_SliderGrabActive] = vec(t.accent);
  c[ImGuiCol_Button] = vec(resting);
  c[ImGuiCol_ButtonHovered] = pct(t.accent, 45);
  c[ImGuiCol_ButtonActive] = vec(t.accent);
  c[ImGuiCol_Header] = vec(t.highlight);
  c[ImGuiCol_HeaderHovered] = pct(t.accent, 45);
  c[ImGuiCol_HeaderActive] = vec(t.accent);
  c[ImGuiCol_Separator] = vec(t.border);
  c[ImGuiCol_SeparatorHovered] = pct(t.accent, 70);
  c[ImGuiCol_SeparatorActive] = vec(t.accent);
  c[ImGuiCol_Tab] = vec(t.raised);
  c[ImGuiCol_TabHovered] = pct(t.accent, 45);
  c[ImGuiCol_TabActive] = vec(t.accent);
  c[ImGuiCol_TextSelectedBg] = pct(t.accent, 30);
  c[ImGuiCol_NavHighlight] = vec(t.accent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.35f);
}

}  // namespace

Theme current_theme() {
  std::shared_lock lock(theme_lock);
  return theme_value;
}

float current_text_scale() { return text_scale.load(); }

void apply_theme_preset(const Appearance& a) {
  set_default_mic_on(a.mic_on);
  set_default_sound_on(a.snd_on);
  set_selected_microphone(a.mic_dev);
  set_selected_speaker(a.spk_dev);
  const Theme t = theme_for(a);
  {
    // The lock covers just the assignment, so readers wait briefly and never copy a half-written
    // theme; the style below is filled from the local t.
    std::unique_lock lock(theme_lock);
    theme_value = t;
  }
  text_scale.store(a.scale);
  set_text_scale(a.scale);
  // Without a context there is no style to write, so an early call sets up everything else.
  if (ImGui::GetCurrentContext()) apply_style(t, a);
}

bool style_carries_theme() {
  if (!ImGui::GetCurrentContext()) return true;
  const Theme t = current_theme();
  const ImVec4* c = ImGui::GetStyle().Colors;
  auto same = [](const ImVec4& v, Rgba w) {
    // Rounding to bytes undoes the division by 255 in vec, so float noise does not count as a
    // difference.
    auto ch = [](float f) { return static_cast<int>(std::lround(f * 255.0f)); };
    return ch(v.x) == w.r && ch(v.y) == w.g && ch(v.z) == w.b && ch(v.w) == w.a;
  };
  return same(c[ImGuiCol_WindowBg], t.bg) && same(c[ImGuiCol_FrameBg], t.input) && same(c[ImGuiCol_Text], t.text);
}

}  // namespace qx
