/*
 * Draws the pages' controls by hand on top of the toolkit. The button functions fill in a look and
 * pass it to one shared routine, which claims layout space with an invisible item, then paints
 * over it through the window's draw list. Text labels and icons work the same way: size first,
 * claim the space, then paint at the position read beforehand. A card leaves its inner width on
 * the item width stack, and the row and alignment helpers read it there, so they belong between
 * its begin and end. The wrapping text field keeps one float in the window's storage between
 * frames, because its edits are undone against the previous wrapping.
 */
#include "ui/common/widgets.h"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <unicode/unistr.h>

#include "ui/common/icons.h"
#include "ui/common/soft_wrap.h"
#include "ui/common/texts.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {

// Palette colours are premultiplied while draw lists blend straight ones, so a palette colour has
// to be converted on its way into a draw call.
ImU32 col(Rgba c) { return packed(c); }

// ImGui reads a null end as "up to the terminating zero": an empty view never reaches it.
void push_id(std::string_view text) {
  if (text.empty()) ImGui::PushID("");
  else ImGui::PushID(text.data(), text.data() + text.size());
}

// Width and height on one line. Empty text, or a missing font, still reports the full line height
// with zero width, so a row with an empty value does not collapse.
ImVec2 text_size(ImFont* font, float size, std::string_view text) {
  if (!font) return ImVec2(0, size);
  if (text.empty()) return ImVec2(0, size);
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// A button drawn by hand: text (and an optional icon before it), fill, stroke, radius.
struct ButtonLook {
  float text_size = 14.0f;
  Rgba text_colour;
  Rgba fill;
  Rgba stroke;
  float stroke_width = 0.0f;
  float radius = 10.0f;
  // A lower limit, not a fixed size: the button grows when its content and padding need more.
  ImVec2 min_size{0, 0};
  std::optional<IconImage> icon;
  bool hover_tint = true;
};

// Common body of the button functions. The invisible item decides position, hover and click; the
// drawing after it adds to the draw list only, so a caller can still ask about the button with
// IsItemHovered() afterwards.
bool custom_button(std::string_view text, const ButtonLook& look, bool enabled) {
  ImFont* font = font_for(FontFamily::Ui, look.text_size);
  const ImVec2 ts = text_size(font, look.text_size, text);
  // An icon-only button is as large as its look asks (the icon centred), not icon plus frame
  // padding: the sizes the screens lay out with.
  const ImVec2 pad = text.empty() && look.icon ? ImVec2(0, 0) : ImGui::GetStyle().FramePadding;
  float content_w = ts.x;
  float content_h = ts.y;
  if (look.icon) {
    // The 6 points are the gap between icon and text and must match the step taken when drawing.
    // With a 16 point icon and text 40 wide the content is 62 wide; without text it is just 16.
    content_w += look.icon->size + (text.empty() ? 0.0f : 6.0f);
    content_h = std::max(content_h, look.icon->size);
  }
  const ImVec2 size(std::max(look.min_size.x, content_w + 2 * pad.x), std::max(look.min_size.y, content_h + 2 * pad.y));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The text is the button's identity. Two buttons with the same text in one id scope would
  // collide, so callers that repeat a text or pass none push an id of their own around the call.
  push_id(text);
  // The disabled block covers just the item. It also keeps IsItemHovered() false for it, so a
  // disabled button gets neither tint nor hand cursor.
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::InvisibleButton("##btn", size);
  const bool hovered = ImGui::IsItemHovered();
  const bool held = ImGui::IsItemActive();
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + size.x, pos.y + size.y);
  const float alpha = enabled ? 1.0f : 0.5f;
  // Scaling all four premultiplied channels by 0.5 keeps the hue and halves the opacity, which is
  // how a disabled button is dimmed.
  auto fade = [alpha](Rgba c) { return alpha < 1.0f ? scaled(c, alpha) : c; };
  if (look.fill.a) dl->AddRectFilled(pos, max, col(fade(look.fill)), look.radius);
  // This white is already a straight colour and skips the conversion. It lies over the fill but
  // under the stroke, icon and text, at about 8 % when hovered (20 of 255) and 14 % when held (36
  // of 255).
  if (enabled && look.hover_tint && (hovered || held)) dl->AddRectFilled(pos, max, IM_COL32(255, 255, 255, held ? 36 : 20), look.radius);
  if (look.stroke_width > 0) dl->AddRect(pos, max, col(fade(look.stroke)), look.radius, 0, look.stroke_width);
  // Centres icon, gap and text as one block. A button 200 wide with content 62 wide starts drawing
  // 69 points from its left edge.
  float x = pos.x + (size.x - content_w) * 0.5f;
  if (look.icon) {
    IconImage ic = *look.icon;
    ic.tint = fade(ic.tint);
    const float iy = pos.y + (size.y - ic.size) * 0.5f;
    paint_icon(ic, ImVec2(x, iy), ImVec2(x + ic.size, iy + ic.size));
    x += ic.size + (text.empty() ? 0.0f : 6.0f);
  }
  if (!text.empty()) draw_text(dl, font, look.text_size, x, pos.y + (size.y - ts.y) * 0.5f, col(fade(look.text_colour)), text);
  clip_check_box(text.empty() ? std::string_view("Knopf") : text, pos.x, pos.y, max.x, max.y);
  if (enabled && hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked && enabled;
}

}  // namespace

// Text goes through TextUnformatted, so a percent sign in it is shown and not read as a format.
void tooltip_text(std::string_view text) {
  ImGui::BeginTooltip();
  capture_scope_begin();
  if (!text.empty()) ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
  capture_scope_begin();  // the tooltip's end closed the surrounding window's capture
}

// The index is looked up once and kept, so painting can fetch the drawing without searching by
// name again.
IconImage icon(std::string_view name, Rgba tint, float size) {
  const std::size_t index = find_icon(name);
  return IconImage{icon_source_id(index), index, tint, size};
}

void paint_icon(const IconImage& image, ImVec2 min, ImVec2 max) {
  // Rasterised at the pixel size it is shown at (the framebuffer scale included).
  const float fb = ImGui::GetIO().DisplayFramebufferScale.x;
  // A 16 point icon at framebuffer scale 2 is requested at 32 pixels. A scale of zero counts as 1,
  // and the limits keep an empty or huge rectangle within 1 to 512 pixels.
  const int pixels = std::clamp(static_cast<int>(std::lround((max.x - min.x) * (fb > 0 ? fb : 1.0f))), 1, 512);
  void* tex = icon_texture(image.source_id, icon_svg(image.index), pixels);
  clip_check_box("Symbol " + image.source_id, min.x, min.y, max.x, max.y);
  // The tint is applied here and is no part of the texture request, so one icon can be shown in
  // several colours.
  ImGui::GetWindowDrawList()->AddImage(tex, min, max, ImVec2(0, 0), ImVec2(1, 1), col(image.tint));
}

void draw_icon(const IconImage& image) {
  // The position has to be read before Dummy(), which moves the cursor on to the next item.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(image.size, image.size));
  paint_icon(image, pos, ImVec2(pos.x + image.size, pos.y + image.size));
}

namespace {

// Text wraps where a text wrap position is pushed (PushTextWrapPos), as the toolkit's own
// text items do; elsewhere it stands on one line.
void label_with(FontFamily family, std::string_view text, float size, Rgba colour) {
  ImFont* font = font_for(family, size);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // A negative value means that no wrap position is pushed; zero means wrapping at the edge of the
  // content region.
  const float wrap_pos = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  const float wrap_width = wrap_pos >= 0.0f && font ? ImGui::CalcWrapWidthForPos(pos, wrap_pos) : 0.0f;
  ImVec2 ts = text_size(font, size, text);
  // Measured again with the wrap width, so that the claimed height covers all the wrapped lines;
  // with the one-line height the next item would overlap them.
  if (wrap_width > 0.0f && font && !text.empty()) ts = font->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
  ImGui::Dummy(ts);
  draw_text(ImGui::GetWindowDrawList(), font, size, pos.x, pos.y, col(colour), text, wrap_width);
}

}  // namespace

void ui_label(std::string_view text, float size, Rgba colour) { label_with(FontFamily::Ui, text, size, colour); }
void ui_heading(std::string_view text, float size, Rgba colour) { label_with(FontFamily::Head, text, size, colour); }

// The disabled state is shown twice: muted text on the raised fill instead of the accent, and then
// the half opacity of the shared drawing.
bool action_button(std::string_view text, bool enabled) {
  const Theme t = current_theme();
  ButtonLook look;
  look.text_size = 14.5f;
  look.text_colour = enabled ? t.bg : t.muted;
  look.fill = enabled ? t.accent : t.raised;
  look.radius = 10;
  look.min_size = ImVec2(200, 31);
  return custom_button(text, look, enabled);
}

bool outline_button(std::string_view text, float min_width, float min_height, bool enabled) {
  const Theme t = current_theme();
  ButtonLook look;
  look.text_size = 13.5f;
  look.text_colour = t.text;
  look.fill = t.raised;
  look.stroke = t.border;
  look.stroke_width = 1.0f;
  look.radius = 10;
  look.min_size = ImVec2(min_width, min_height);
  return custom_button(text, look, enabled);
}

bool icon_button(std::string_view icon_name, std::string_view label, bool selected) {
  const Theme t = current_theme();
  ButtonLook look;
  look.text_size = 12.5f;
  look.text_colour = selected ? t.text : t.muted;
  // On an opaque accent a factor of 0.16 leaves an alpha of 41 of 255, a faint wash of the accent
  // behind the icon.
  look.fill = selected ? scaled(t.accent, 0.16f) : Rgba{0, 0, 0, 0};
  look.radius = std::min<float>(ImGui::GetStyle().FrameRounding, 4.0f);
  look.icon = icon(icon_name, selected ? t.accent : t.muted, 16);
  return custom_button(label, look, true);
}

bool icon_tip_button(std::string_view icon_name, std::string_view tooltip) {
  const Theme t = current_theme();
  ButtonLook look;
  look.fill = Rgba{0, 0, 0, 0};
  look.radius = 7;
  look.min_size = ImVec2(28, 24);
  look.icon = icon(icon_name, t.muted, 15);
  // The button itself has no text and so no identity of its own; the tooltip text tells
  // neighbouring icon buttons apart.
  push_id(tooltip);
  const bool clicked = custom_button(std::string_view(), look, true);
  ImGui::PopID();
  // Still refers to the invisible item inside the button, since painting and PopID() add no item.
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip_text(tooltip);
  }
  return clicked;
}

bool secondary_button(std::string_view text) {
  const Theme t = current_theme();
  ButtonLook look;
  look.text_size = 12.5f;
  look.text_colour = t.muted;
  look.fill = t.raised;
  look.stroke = t.border;
  look.stroke_width = 1.0f;
  look.radius = 8;
  // As tall as the primary button it usually stands beside, so that both share one line.
  look.min_size = ImVec2(0, 31);
  return custom_button(text, look, true);
}

void status_dot(bool lit) {
  const Theme t = current_theme();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The claimed square is 12 points wide for lit and unlit alike, so a change of state does not
  // move what follows. The halo of radius 6.5 reaches half a point beyond it.
  ImGui::Dummy(ImVec2(12, 12));
  const ImVec2 c(pos.x + 6, pos.y + 6);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (lit) {
    dl->AddCircleFilled(c, 6.5f, col(scaled(t.ok, 0.25f)), 24);
    dl->AddCircleFilled(c, 4.0f, col(t.ok), 16);
  } else {
    dl->AddCircleFilled(c, 4.0f, col(scaled(t.muted, 0.55f)), 16);
  }
}

void colored_label(Rgba colour, std::string_view text) { ui_label(text, 14.0f * text_scale_now(), colour); }

// Label at the left and value flush right on one line. The left edge is taken before the label is
// drawn, because the available width counts from there.
void label_value_row(std::string_view label, std::string_view value) {
  const Theme t = current_theme();
  const float row_left = ImGui::GetCursorScreenPos().x;
  // Inside a card or frame the row ends at its inner edge (the item width it pushed).
  const bool in_container = ImGui::GetCurrentWindow()->DC.ItemWidthStack.Size > 0;
  const float avail = in_container ? std::min(ImGui::GetContentRegionAvail().x, ImGui::CalcItemWidth())
                                   : ImGui::GetContentRegionAvail().x;
  ui_label(label, 11.5f, t.muted);
  ImFont* vf = font_for(FontFamily::Ui, 12.5f);
  const ImVec2 vs = text_size(vf, 12.5f, value);
  ImGui::SameLine(0, 0);
  // With the row starting at 100, 200 wide, and a value 50 wide, the value starts at 250. A long
  // label wins: the value then starts right after it and may run past the edge.
  const float x = std::max(ImGui::GetCursorScreenPos().x, row_left + avail - vs.x);
  ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
  // Taken from the toolkit style and not from the palette, so a text colour pushed by the caller
  // reaches the value while the label stays muted.
  const ImVec4 tc = ImGui::GetStyleColorVec4(ImGuiCol_Text);
  ui_label(value, 12.5f, Rgba{static_cast<std::uint8_t>(tc.x * 255), static_cast<std::uint8_t>(tc.y * 255),
                               static_cast<std::uint8_t>(tc.z * 255), static_cast<std::uint8_t>(tc.w * 255)});
  ImGui::Dummy(ImVec2(0, 2));
}

// Adds no layout item: the caller provides the rectangle. The icon is a centred square of its own
// size, but the whole rectangle reacts, and on the press of the left button, not its release.
bool image_in_rect(ImVec2 min, ImVec2 max, const IconImage& image) {
  const float cx = (min.x + max.x) * 0.5f, cy = (min.y + max.y) * 0.5f, h = image.size * 0.5f;
  paint_icon(image, ImVec2(cx - h, cy - h), ImVec2(cx + h, cy + h));
  return ImGui::IsMouseHoveringRect(min, max) && ImGui::IsMouseClicked(0);
}

bool toggle_row(bool& value, std::string_view label) {
  const Theme t = current_theme();
  const float size = 14.0f * text_scale_now();
  ImFont* font = font_for(FontFamily::Ui, size);
  const ImVec2 ls = label.empty() ? ImVec2(0, 0) : text_size(font, size, label);
  // The 26 points are the 17 point box and a gap of 9. The label is part of the clickable area,
  // and the row is at least as tall as the box.
  const ImVec2 box_size(ls.x + 26.0f, std::max(ls.y, 17.0f));
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  push_id(label);
  const bool clicked = ImGui::InvisibleButton("##toggle", box_size);
  ImGui::PopID();
  const bool hovered = ImGui::IsItemHovered();
  // Flipped before anything is painted, so the new state shows in the frame of the click.
  if (clicked) value = !value;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = pos.y + box_size.y * 0.5f;
  const ImVec2 b0(pos.x, cy - 8.5f), b1(pos.x + 17.0f, cy + 8.5f);
  // Checked wins over hovered, and hovered over idle; the idle colours depend on whether the
  // palette is dark.
  Rgba fill = value ? t.accent : (hovered ? scaled(t.accent, 0.12f) : (t.dark ? t.input : t.raised));
  dl->AddRectFilled(b0, b1, col(fill), 3.0f);
  const Rgba border = (value || hovered) ? t.accent : (t.dark ? t.border : scaled(t.muted, 0.85f));
  dl->AddRect(b0, b1, col(border), 3.0f, 0, hovered ? 2.0f : 1.4f);
  if (value) {
    const float cx = pos.x + 8.5f;
    const ImVec2 pts[3] = {ImVec2(cx - 5.1f, cy), ImVec2(cx - 0.765f, cy + 4.08f), ImVec2(cx + 5.1f, cy - 3.825f)};
    dl->AddPolyline(pts, 3, col(t.on_accent), 0, t.on_accent.a ? 2.2f : 0.0f);
  }
  if (!label.empty()) draw_text(dl, font, size, pos.x + 26.0f, cy - ls.y * 0.5f, col(t.text), label);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// The name is lower-cased by Unicode rules and searched anywhere, so "Work-LAPTOP 2" gives
// "laptop"; a name without that word, or an empty one, gives "monitor".
std::string device_icon_name(std::string_view shown_name) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(shown_name.data(), static_cast<int32_t>(shown_name.size()))).toLower().toUTF8String(lower);
  return lower.find("laptop") != std::string::npos ? "laptop" : "monitor";
}

void status_pill(bool online, std::string_view text) {
  const Theme t = current_theme();
  ImFont* font = font_for(FontFamily::Ui, 11.5f);
  const ImVec2 ts = text_size(font, 11.5f, text);
  // 10 points at each side and 3 above and below, the same offsets at which the text is drawn.
  const ImVec2 size(ts.x + 20.0f, ts.y + 6.0f);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(pos.x + size.x, pos.y + size.y);
  dl->AddRectFilled(pos, max, col(online ? scaled(t.ok, 0.14f) : t.raised), 12.0f);
  dl->AddRect(pos, max, col(online ? scaled(t.ok, 0.6f) : t.border), 12.0f, 0, 1.0f);
  draw_text(dl, font, 11.5f, pos.x + 10.0f, pos.y + 3.0f, col(online ? t.ok : t.muted), text);
}

void field_label(std::string_view text) {
  ui_label(text, 11.5f, current_theme().muted);
  ImGui::Dummy(ImVec2(0, 2));
}

void connect_and_status(std::string_view device_id, bool online, std::optional<std::string>& slot) {
  // The connect button has the same tooltip, and so the same inner id, in each row; the device id
  // around it keeps the rows apart. The slot is written on a click only and otherwise keeps its
  // content.
  push_id(device_id);
  if (icon_tip_button("connect", ui_text("dev.connect"))) slot = std::string(device_id);
  ImGui::PopID();
  ImGui::SameLine();
  status_pill(online, ui_text(online ? "st.online" : "st.offline"));
}

void countdown_caption(long long seconds) {
  ui_label("noch " + std::to_string(seconds) + " s", 11.5f, current_theme().muted);
}

// The factor scales alpha along with the colour, so 0 makes the text invisible and 1 leaves it
// unchanged.
void faded_label(std::string_view text, Rgba colour, float fade) { ui_label(text, 13.0f, scaled(colour, fade)); }

void picker_label(std::string_view text, Rgba colour) { ui_label(text, 12.5f, colour); }

void encryption_line() {
  const Theme t = current_theme();
  draw_icon(icon("shield", t.ok, 16));
  ImGui::SameLine();
  ui_label(ui_text("set.e2e"), 12.5f, t.text);
}

bool toolbar_icon_button(std::string_view icon_name, float size, Rgba colour, bool active) {
  const Theme t = current_theme();
  ButtonLook look;
  look.fill = active ? scaled(t.accent, 0.16f) : Rgba{0, 0, 0, 0};
  look.radius = 8;
  // A size of 16 gives a button of 30 by 27 with the icon in the middle. The icon name is the id,
  // so the same icon twice in one scope needs an outer id.
  look.min_size = ImVec2(size + 14, size + 11);
  look.icon = icon(icon_name, colour, size);
  push_id(icon_name);
  const bool clicked = custom_button(std::string_view(), look, true);
  ImGui::PopID();
  return clicked;
}

namespace {
// A card or frame starts a group at its inner left edge and pushes its inner width.
float inner_right_edge() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float left = w->Pos.x - w->Scroll.x + w->DC.Indent.x + w->DC.ColumnsOffset.x;
  return w->DC.ItemWidthStack.Size > 0 ? left + ImGui::CalcItemWidth() : ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
}
}  // namespace

float inner_avail_width() { return std::max(0.0f, inner_right_edge() - ImGui::GetCursorScreenPos().x); }

float combo_width(std::string_view text, float min_width) {
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  // The arrow is a square as tall as the frame, hence the frame height added to the width.
  return std::max(min_width, ts.x + 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight());
}

// Call it right before the window's Begin, since the position applies to the next window begun. It
// is set each frame, so the window stays centred when its size or the viewport changes.
void push_modal_look() {
  const Theme t = current_theme();
  auto vec = [](Rgba colour) {
    // Style colours are blended straight as well, so the palette colour is converted before it
    // becomes four floats.
    const Rgba c = straight(colour);
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
  };
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, vec(t.card));
  ImGui::PushStyleColor(ImGuiCol_Border, vec(t.accent));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
}

void pop_modal_look() {
  // The counts must equal the pushes of push_modal_look(): three style variables and two colours.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

void same_line_if_fits(float width) {
  const float right = inner_right_edge();
  // Looks at the item just drawn, so call it directly after one. If that ends at 200 with a
  // spacing of 8, 90 more points end at 298 and fit before an edge at 300. The half point absorbs
  // rounding.
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right + 0.5f) ImGui::SameLine();
}

void same_line_at_right(float width) {
  ImGui::SameLine();
  const float right = inner_right_edge();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // With the edge at 300 and a width of 80 the controls start at 220, or where the line already
  // stands if that is further right.
  ImGui::SetCursorScreenPos(ImVec2(std::max(at.x, right - width), at.y));
}

namespace {

// Carries one field's state into the toolkit's callback. It lives on the stack of
// wrapped_text_field() and is valid only during that call.
struct WrapField {
  std::string* text;
  float width;         // where lines wrap in this frame
  SoftWrapped before;  // the text as the field holds it at the start of the frame
  bool changed = false;
};

float char_width_now(std::string_view c) {
  unsigned int code = 0;
  ImTextCharFromUtf8(&code, c.data(), c.data() + c.size());
  ImFont* font = ImGui::GetFont();
  // The advance is stored for the font's base size and is scaled to the current one: 8 units at
  // base size 16 become 7 at size 14.
  return font->GetCharAdvance(static_cast<ImWchar>(code)) * ImGui::GetFontSize() / font->FontSize;
}

// Every frame the field is active: an edit of the shown text goes into the text, and the shown
// text is wrapped again (also when the width changed).
int wrap_field_step(ImGuiInputTextCallbackData* data) {
  WrapField& f = *static_cast<WrapField*>(data->UserData);
  const std::string_view held(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  // Compares the buffer with the wrapping it came from, which yields the text without the display
  // breaks and the cursor's place in that text.
  const Unwrapped now = soft_unwrap(f.before, held, static_cast<std::size_t>(data->CursorPos));
  if (now.text != *f.text) {
    *f.text = now.text;
    f.changed = true;
  }
  SoftWrapped after = soft_wrap(*f.text, f.width, char_width_now);
  // The buffer is replaced only when its wrapping differs, because the replacement also drops the
  // selection. The cursor is mapped through the unwrapped text, so it stays at the same character
  // when breaks before it come or go.
  if (after.shown != held) {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, after.shown.data(), after.shown.data() + after.shown.size());
    data->CursorPos = data->SelectionStart = data->SelectionEnd = static_cast<int>(shown_offset(after, now.cursor));
  }
  // Must follow each rewrite: the next comparison has to start from what the buffer now holds.
  f.before = std::move(after);
  return 0;
}

}  // namespace

bool wrapped_text_field(const char* id, std::string& text, ImVec2 size) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The field's inner width, with room for its scroll bar kept free at all times.
  const float width = std::max(1.0f, size.x - 2 * style.FramePadding.x - style.ScrollbarSize - 1.0f);
  ImGuiStorage* memory = ImGui::GetStateStorage();
  const ImGuiID field = ImGui::GetID(id);
  const ImGuiID width_key = field + 1;
  // While the field is active it holds what it was given when it was last wrapped.
  const float held_width = ImGui::GetActiveID() == field ? memory->GetFloat(width_key, width) : width;
  WrapField f{&text, width, soft_wrap(text, held_width, char_width_now)};
  // A working copy for the toolkit. It contains display breaks and is dropped afterwards; the
  // caller's text changes only through the callback.
  std::string shown = f.before.shown;
  ImGui::InputTextMultiline(id, &shown, size, ImGuiInputTextFlags_CallbackAlways, wrap_field_step, &f);
  // Stored after the field has run, since the lookup above needs the previous frame's value.
  memory->SetFloat(width_key, width);
  return f.changed;
}

bool begin_menu_popup(const char* id) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(THEME_PADDING, THEME_PADDING * 0.75f));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  const bool open = ImGui::BeginPopup(id);
  // Popped whether or not the popup opened, which keeps the style stack balanced on both paths and
  // leaves the menu's content with the surrounding spacing.
  ImGui::PopStyleVar(2);
  if (open) capture_scope_begin();
  return open;
}

void end_menu_popup() { ImGui::EndPopup(); }

// Must be paired with card_end() in the same window. Cards cannot be nested there, because a draw
// list does not support splitting its channels twice.
Card card_begin(bool wrap_text) {
  Card c;
  c.dl = ImGui::GetWindowDrawList();
  c.start = ImGui::GetCursorScreenPos();
  c.width = ImGui::GetContentRegionAvail().x;
  c.wrap_text = wrap_text;
  c.dl->ChannelsSplit(2);
  // Content goes to the upper channel first; the frame is added to the lower one later, when the
  // height is known.
  c.dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(c.start.x + 10, c.start.y + 10));
  // The bottom is left open because the content's height is not known yet.
  clip_space_push(c.start.x + 10, c.start.y + 10, c.start.x + c.width - 10, FLT_MAX);
  ImGui::BeginGroup();
  // Besides sizing controls, this is the inner width that label_value_row() and the right edge
  // helpers look for.
  ImGui::PushItemWidth(c.width - 20);
  // The wrap position is relative to the window, unlike the screen coordinates used above.
  if (wrap_text) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + c.width - 20);
  return c;
}

// Undoes card_begin() in reverse order. Closing the group makes the content one item, whose
// rectangle gives the height of the frame.
void card_end(const Card& c) {
  if (c.wrap_text) ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const ImVec2 max = ImGui::GetItemRectMax();
  if (clip_check_running()) {
    const ImVec2 min = ImGui::GetItemRectMin();
    clip_check_box("Karteninhalt", min.x, min.y, max.x, max.y);
  }
  clip_space_pop();
  const Theme t = current_theme();
  c.dl->ChannelsSetCurrent(0);
  // Content ending at y 150 gives a frame down to 160, the same 10 point margin as at the top.
  const ImVec2 end(c.start.x + c.width, max.y + 10);
  c.dl->AddRectFilled(c.start, end, packed(t.card), 13.0f);
  c.dl->AddRect(c.start, end, packed(t.border), 13.0f, 0, 1.0f);
  c.dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(c.start.x, end.y));
  // An item without height below the frame makes the layout count the bottom margin and lets the
  // next control start under the card.
  ImGui::Dummy(ImVec2(c.width, 0));
}

}  // namespace qx
