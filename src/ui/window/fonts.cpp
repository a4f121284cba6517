/*
 * Bakes three font faces at a list of sizes into one shared ImGui atlas and answers requests with
 * the nearest baked size. set_text_scale only records the wanted scale; fonts_need_rebuild then
 * reports true until build_fonts has baked it. A rebuild clears the atlas, so font pointers handed
 * out earlier must not be used after it.
 */
#include "ui/window/fonts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include <imgui.h>

namespace qx {

namespace {

constexpr const char* REGULAR = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* MONO = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

constexpr std::array<float, 11> REGULAR_SIZES = {11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 14.5f, 15.0f, 16.0f, 19.0f};
constexpr std::array<float, 4> BOLD_SIZES = {14.0f, 16.0f, 20.0f, 26.0f};
constexpr std::array<float, 2> MONO_SIZES = {12.0f, 14.0f};

// Latin with its extensions, Greek, Cyrillic, the General Punctuation block, currency, arrows,
// mathematical operators, geometric shapes and check marks.
const ImWchar GLYPH_RANGES[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20A0, 0x20CF,
    0x2190, 0x21FF, 0x2200, 0x22FF, 0x25A0, 0x25FF, 0x2713, 0x2717, 0,
};

// Pairs a font with the size it was requested at, which is what nearest compares.
struct Baked {
  float size = 0;
  ImFont* font = nullptr;
};

std::atomic<float> wanted_scale{1.0f};
// Zero lies outside what set_text_scale accepts, so the first fonts_need_rebuild asks for a build.
float built_scale = 0.0f;  // main thread only
std::vector<Baked> regular, bold, mono;

bool readable(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

void bake(ImFontAtlas& atlas, const char* path, const float* sizes, std::size_t n, float scale, std::vector<Baked>& out) {
  out.clear();
  // An unreadable file leaves `out` empty, which font_for takes as the sign to fall back to
  // another list.
  if (!readable(path)) return;
  for (std::size_t i = 0; i < n; ++i) {
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = false;
    // ImGui keeps the pointer to the ranges until the atlas is built, so the table has to outlive
    // this call.
    if (ImFont* f = atlas.AddFontFromFileTTF(path, sizes[i] * scale, &cfg, GLYPH_RANGES)) out.push_back({sizes[i], f});
  }
}

ImFont* nearest(const std::vector<Baked>& list, float size) {
  ImFont* best = nullptr;
  float gap = 1e9f;
  for (const auto& b : list) {
    const float d = std::fabs(b.size - size);
    // The strict comparison lets the earlier entry win a tie, so the scaled text styles at the
    // front of a list are preferred.
    if (d < gap) gap = d, best = b.font;
  }
  return best;
}

}  // namespace

ImFontAtlas& shared_atlas() {
  static ImFontAtlas* atlas = new ImFontAtlas();  // lives for the run
  return *atlas;
}

void set_text_scale(float scale) {
  // The negated range test also turns NaN into the normal scale.
  if (!(scale > 0.1f && scale < 10.0f)) scale = 1.0f;
  wanted_scale.store(scale);
}

bool fonts_need_rebuild() { return built_scale != wanted_scale.load(); }

void build_fonts() {
  ImFontAtlas& atlas = shared_atlas();
  atlas.Clear();
  // Read once, so that a scale set during the build differs from built_scale afterwards and leads
  // to another rebuild.
  const float scale = wanted_scale.load();
  // Fixed sizes are points as they stand; the text styles (body 14, small 11.5, heading 20,
  // monospace 14) follow the scale. The body size comes first: it is every context's default.
  auto with_scaled = [scale](std::vector<float> fixed, std::vector<float> styled) {
    // At scale 1.5 the regular list starts with 21 and 17.25, followed by all eleven fixed sizes.
    // At scale 1 the two styles equal fixed sizes, and the check below keeps them from being baked
    // twice.
    std::vector<float> out;
    for (float s : styled) out.push_back(s * scale);
    for (float s : fixed)
      if (std::find_if(out.begin(), out.end(), [s](float o) { return std::fabs(o - s) < 0.01f; }) == out.end()) out.push_back(s);
    return out;
  };
  const auto reg = with_scaled({REGULAR_SIZES.begin(), REGULAR_SIZES.end()}, {14.0f, 11.5f});
  const auto bol = with_scaled({BOLD_SIZES.begin(), BOLD_SIZES.end()}, {20.0f});
  const auto mon = with_scaled({MONO_SIZES.begin(), MONO_SIZES.end()}, {14.0f});
  // The sizes already contain the text scale, so bake gets 1.0 here. The regular face goes first
  // to make the body font the atlas's first one.
  bake(atlas, REGULAR, reg.data(), reg.size(), 1.0f, regular);
  bake(atlas, BOLD, bol.data(), bol.size(), 1.0f, bold);
  bake(atlas, MONO, mon.data(), mon.size(), 1.0f, mono);
  if (regular.empty()) atlas.AddFontDefault();
  atlas.Build();
  built_scale = scale;
}

ImFont* font_for(FontFamily family, float size) {
  ImFont* f = nullptr;
  switch (family) {
    case FontFamily::Ui: f = nearest(regular, size); break;
    case FontFamily::Head: f = bold.empty() ? nearest(regular, size) : nearest(bold, size); break;
    case FontFamily::Mono: f = mono.empty() ? nearest(regular, size) : nearest(mono, size); break;
  }
  // Reached when the regular list is empty too; the atlas then offers its first font, or null
  // before anything was built.
  if (!f) {
    ImFontAtlas& atlas = shared_atlas();
    f = atlas.Fonts.empty() ? nullptr : atlas.Fonts[0];
  }
  return f;
}

// Between a scale change and the rebuild this gives the closest size of the previous bake.
ImFont* body_font() { return font_for(FontFamily::Ui, 14.0f * wanted_scale.load()); }

float text_scale_now() { return wanted_scale.load(); }

}  // namespace qx
