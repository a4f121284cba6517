// The meeting screens' palette and widget kit. Every widget draws into the current toolkit
// window at its layout cursor and returns what happened to its rectangle.
//
//   MeetPalette, make_palette, scale, scale_opaque   colours of one frame (premultiplied)
//   Response                                          hover, click and drag of a widget
//   status_chip, control_button, small_button, round_button, small_icon, section_header
//   device_picker
//   text_width, paint_text, paint_text_wrapped, paint_icon_in   painting helpers
//   HitRecord, set_hit_log                            where each control was (test seam)
#ifndef QX_MEETUI_MEET_WIDGETS_H
#define QX_MEETUI_MEET_WIDGETS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetui/meet_layout.h"
#include "ui/common/theme.h"

struct ImDrawList;

namespace qx::meetui {

struct MeetPalette {
  Rgba warning;
  Rgba alert;
  Rgba bar;
  std::array<Rgba, 12> theme{};
  bool dark = true;
};

// Theme colour index i in the theme's order (0 to 5 backgrounds and strokes, 6 accent, 7 text
// on accent, 8 second accent, 9 online green, 10 weak text, 11 text).
std::array<Rgba, 12> theme_colours(const Theme& theme);
MeetPalette make_palette(const Theme& theme);
// All four channels times f, rounded, capped at 255 (premultiplied: f < 1 fades).
Rgba scale(Rgba c, float f);
// Red, green and blue times f; opaque.
Rgba scale_opaque(Rgba c, float f);

struct Response {
  Box rect;
  bool hovered = false;
  bool clicked = false;
  bool dragged = false;
  float drag_x = 0, drag_y = 0;  // this frame's drag movement
};

// A test seam: while set, every control with a click sense records its label and rectangle.
struct HitRecord {
  std::string label;
  Box rect;
};
void set_hit_log(std::vector<HitRecord>* log);
void note_hit(std::string_view label, const Box& rect);

float text_width(float size, std::string_view text);
void paint_text(ImDrawList* dl, float size, float x, float y, Rgba colour, std::string_view text);
// Wrapped at `wrap` px; returns the height used.
float paint_text_wrapped(ImDrawList* dl, float size, float x, float y, float wrap, Rgba colour, std::string_view text);
float wrapped_text_height(float size, float wrap, std::string_view text);
void paint_icon_in(std::string_view name, Rgba tint, const Box& box);

// kind: 0 neutral, 1 positive, 2 warning, 3 alert. `id` names the widget (a fixed text).
Response status_chip(const MeetPalette& pal, std::string_view id, std::optional<std::string_view> icon_name,
                     std::string_view text, std::uint8_t kind, bool clickable);
float status_chip_width(std::string_view text, bool with_icon);
// style: 0 normal, 1 active, 2 alert, 3 danger.
// `width` 74 px or narrower; a label wider than the button is drawn smaller.
Response control_button(const MeetPalette& pal, std::string_view icon_name, std::string_view label, int style,
                        std::optional<std::uint32_t> badge = std::nullopt, float width = 74);
// `id` is a fixed name; the text may come from outside.
bool small_button(const MeetPalette& pal, std::string_view id, std::string_view text, bool primary);
Response round_button(const MeetPalette& pal, std::string_view id, std::string_view icon_name, bool danger,
                      bool primary, float size);
void small_icon(std::string_view icon_name, Rgba colour);
void section_header(const MeetPalette& pal, std::optional<std::string_view> icon_name, std::string_view label);
// Index 0: the default device, i >= 1: names[i - 1]. Changes `selected` when an entry is chosen.
void device_picker(const MeetPalette& pal, std::string_view id, const std::vector<std::string>& names,
                   std::uint64_t& selected, float width);
// What the closed picker shows.
std::string device_picker_preview(const std::vector<std::string>& names, std::uint64_t selected);

// A hover text with the text as it stands.
void hover_text(std::string_view text);

}  // namespace qx::meetui

#endif
