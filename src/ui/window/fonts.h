// The window's fonts: DejaVu faces baked into one shared atlas at the point sizes the screens
// use, times the text scale. Families: "ui" (regular, also the default), "head" (bold, for
// headings; "ui_bold" when the bold face exists, else the regular list) and monospace.
//
//   FontFamily, font_for     the baked font nearest to a size of a family
//   set_text_scale           a new scale marks the atlas for a rebuild between frames
//   shared_atlas, build_fonts, fonts_need_rebuild
#ifndef QX_UI_WINDOW_FONTS_H
#define QX_UI_WINDOW_FONTS_H

struct ImFont;
struct ImFontAtlas;

namespace qx {

enum class FontFamily { Ui, Head, Mono };

// The font of the family whose baked pixel size is nearest to `size` (fixed sizes are baked as
// they stand, the text styles times the scale); the atlas's default font when none is baked.
ImFont* font_for(FontFamily family, float size);
// The body font (14 points times the scale).
ImFont* body_font();

void set_text_scale(float scale);
float text_scale_now();
bool fonts_need_rebuild();
// Clears and fills the atlas for the current scale and builds it (texture data in memory).
// Font files that cannot be read are skipped; the toolkit's own font then stays alone.
void build_fonts();
ImFontAtlas& shared_atlas();

}  // namespace qx

#endif
