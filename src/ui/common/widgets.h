// The controls every page draws with; colours come from current_theme() when drawn.
//
//   IconImage, icon, draw_icon        a built-in icon, tinted, at a size
//   ui_label                          text at a size and colour (never a format string)
//   action_button, outline_button, icon_button, icon_tip_button, secondary_button
//   status_dot, colored_label, label_value_row, image_in_rect
//   toggle_row, device_icon_name, status_pill, field_label, connect_and_status
//   countdown_caption, faded_label, picker_label, encryption_line, toolbar_icon_button
//   wrapped_text_field                a multi-line field that wraps its lines
#ifndef QX_UI_COMMON_WIDGETS_H
#define QX_UI_COMMON_WIDGETS_H

#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/common/theme.h"

namespace qx {

struct IconImage {
  std::string source_id;  // "bytes://qx-icon-{name}.svg"
  std::size_t index = 0;
  Rgba tint;
  float size = 16;
};

IconImage icon(std::string_view name, Rgba tint, float size);
// Adds the icon as an image item.
void draw_icon(const IconImage& image);
// Paints the icon into a rectangle of the current window's draw list.
void paint_icon(const IconImage& image, ImVec2 min, ImVec2 max);

// A tooltip with the text as it stands.
void tooltip_text(std::string_view text);

// One text item at the given size (points) and colour; the text is drawn as it stands.
void ui_label(std::string_view text, float size, Rgba colour);
void ui_heading(std::string_view text, float size, Rgba colour);

bool action_button(std::string_view text, bool enabled);
bool outline_button(std::string_view text, float min_width, float min_height, bool enabled = true);
bool icon_button(std::string_view icon_name, std::string_view label, bool selected);
bool icon_tip_button(std::string_view icon_name, std::string_view tooltip);
bool secondary_button(std::string_view text);
void status_dot(bool lit);
void colored_label(Rgba colour, std::string_view text);
void label_value_row(std::string_view label, std::string_view value);
bool image_in_rect(ImVec2 min, ImVec2 max, const IconImage& image);

// Flips `value` on a click; true in the frame of the change.
bool toggle_row(bool& value, std::string_view label);
std::string device_icon_name(std::string_view shown_name);
void status_pill(bool online, std::string_view text);
void field_label(std::string_view text);
// An icon-only "connect" button and the online pill; a click puts the number into the slot.
void connect_and_status(std::string_view device_id, bool online, std::optional<std::string>& slot);

void countdown_caption(long long seconds);
void faded_label(std::string_view text, Rgba colour, float fade);
void picker_label(std::string_view text, Rgba colour);
void encryption_line();
bool toolbar_icon_button(std::string_view icon_name, float size, Rgba colour, bool active);

// Continues the line with `width` points of controls whose right edge meets the inner right
// edge of the card or frame around (else of the window's work area); never left of where the
// line already stands.
void same_line_at_right(float width);
// The width left on the line up to that same inner right edge.
float inner_avail_width();
// SameLine() when `width` more points fit before that inner right edge, else the next control
// starts a line of its own.
void same_line_if_fits(float width);

// The shared look of the modal windows: centred, card fill, accent border, radius 14, margin
// 10. Each push is ended by one pop after the window's End.
void push_modal_look();
void pop_modal_look();
// The width of a drop-down whose closed text is `text`: at least `min_width`, wider when the
// text needs it (text, frame padding and the arrow).
float combo_width(std::string_view text, float min_width);

// A multi-line text field whose lines wrap at its width. `text` keeps only the line breaks that
// were typed; the breaks of the wrapping exist only on screen. True in a frame that changed it.
bool wrapped_text_field(const char* id, std::string& text, ImVec2 size);

// A popup menu with the theme's inner padding, whatever padding the window around it uses.
// True while it is open; then end_menu_popup() closes the block.
bool begin_menu_popup(const char* id);
void end_menu_popup();

// A card: the content in a group over a rounded `card` frame drawn behind it at the end.
// With wrap_text, text wraps at the card's inner edge.
struct Card {
  ImDrawList* dl = nullptr;
  ImVec2 start;
  float width = 0;
  bool wrap_text = false;
};
Card card_begin(bool wrap_text = false);
void card_end(const Card& card);

}  // namespace qx

#endif
