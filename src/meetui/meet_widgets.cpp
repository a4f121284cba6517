/*
 * Builds the meeting screens' controls by hand on ImGui draw lists. A button or chip first
 * reserves its rectangle through allocate, which also reads hover, click and drag, and then paints
 * fill, border, icon and text over it in MeetPalette colours. As input comes before painting,
 * hover looks apply in the same frame. Measuring and painting use the same font and size, so
 * widths worked out beforehand fit the drawn text. The device picker wraps an ImGui combo instead.
 * While a hit log is set, controls also append their id and rectangle to it.
 */
#include "meetui/meet_widgets.h"
#include "meetui/paint.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/common/widgets.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {

namespace {

// Borrowed, not owned: the vector must stay alive until set_hit_log gets null or another log.
std::vector<HitRecord>* HIT_LOG = nullptr;  // UI thread only

// Dark text for the alert colour: the badge count and the icon of a danger round_button.
constexpr Rgba BADGE_TEXT{43, 5, 5, 255};

// A string_view need not end in a zero byte, so ImGui gets both ends.
void push_id(std::string_view id) { ImGui::PushID(id.data(), id.data() + id.size()); }

Box item_box() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return Box{a.x, a.y, b.x, b.y};
}

// Allocates w x h at the cursor; with a click sense an invisible button, else a hover area.
Response allocate(std::string_view id, float w, float h, bool click) {
  Response r;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  push_id(id);
  if (click) {
    // ImGui asserts on a zero-sized InvisibleButton, hence the minimum of 1 px. The rectangle in
    // the Response keeps w and h as given.
    r.clicked = ImGui::InvisibleButton("##w", v2(std::max(w, 1.0f), std::max(h, 1.0f)));
    // The button stays active while the mouse is held, even outside its rectangle, so a drag goes
    // on there. With a threshold of 0, dragged is set as soon as the button is down; the step may
    // then be 0.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
      const ImVec2 d = ImGui::GetIO().MouseDelta;
      r.dragged = true;
      r.drag_x = d.x;
      r.drag_y = d.y;
    }
  } else {
    ImGui::Dummy(v2(w, h));
  }
  // Refers to the last item, so it has to follow the button or Dummy directly.
  r.hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  r.rect = Box{pos.x, pos.y, pos.x + w, pos.y + h};
  if (click) note_hit(id, r.rect);
  return r;
}

// Takes the font size as the line height, so vertical placement needs no font lookup.
float text_height(float size) { return size; }

}  // namespace

// The widgets pick colours by position, as in pal.theme[6], so moving an entry here recolours them
// without a compile error.
std::array<Rgba, 12> theme_colours(const Theme& t) {
  return {t.bg, t.card, t.raised, t.highlight, t.input, t.border, t.accent, t.on_accent, t.accent2, t.ok, t.muted, t.text};
}

MeetPalette make_palette(const Theme& theme) {
  MeetPalette p;
  p.theme = theme_colours(theme);
  p.dark = theme.dark;
  if (theme.dark) {
    p.warning = Rgba{251, 191, 36, 255};
    p.alert = Rgba{248, 113, 113, 255};
    // The dark bar is the background at 62 %, rounded down: a channel of 10 becomes 6.
    const auto dim = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255.0f, std::floor(v * 0.62f))); };
    p.bar = Rgba{dim(theme.bg.r), dim(theme.bg.g), dim(theme.bg.b), 255};
  } else {
    p.warning = Rgba{180, 83, 9, 255};
    p.alert = Rgba{220, 38, 38, 255};
    p.bar = Rgba{232, 236, 244, 255};
  }
  return p;
}

Rgba scale(Rgba c, float f) {
  const auto ch = [f](std::uint8_t v) -> std::uint8_t {
    // Adding 0.5 before floor rounds to the nearest value: 43 * 0.45 = 19.35 gives 19.
    const float x = std::floor(static_cast<float>(v) * f + 0.5f);
    // Written as !(x > 0) so that NaN also ends as 0; casting NaN or a negative value to an
    // integer would be undefined.
    if (!(x > 0)) return 0;
    return x >= 255 ? 255 : static_cast<std::uint8_t>(x);
  };
  return Rgba{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

// For fills that must cover what lies below: a factor under 1 darkens them instead of fading them.
Rgba scale_opaque(Rgba c, float f) {
  Rgba s = scale(c, f);
  s.a = 255;
  return s;
}

void set_hit_log(std::vector<HitRecord>* log) { HIT_LOG = log; }

// Copies the label, as the view may point to a temporary. Entries pile up until the log's owner
// clears them.
void note_hit(std::string_view label, const Box& rect) {
  if (HIT_LOG) HIT_LOG->push_back(HitRecord{std::string(label), rect});
}

float text_width(float size, std::string_view text) {
  ImFont* font = font_for(FontFamily::Ui, size);
  if (!font || text.empty()) return 0;
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

void paint_text(ImDrawList* dl, float size, float x, float y, Rgba colour, std::string_view text) {
  draw_text(dl, font_for(FontFamily::Ui, size), size, x, y, col(colour), text);
}

// Empty text still counts as one line of `size` px, so a row keeps its height.
float wrapped_text_height(float size, float wrap, std::string_view text) {
  ImFont* font = font_for(FontFamily::Ui, size);
  if (!font || text.empty()) return size;
  return font->CalcTextSizeA(size, FLT_MAX, std::max(wrap, 1.0f), text.data(), text.data() + text.size()).y;
}

float paint_text_wrapped(ImDrawList* dl, float size, float x, float y, float wrap, Rgba colour, std::string_view text) {
  ImFont* font = font_for(FontFamily::Ui, size);
  if (!dl || text.empty()) return size;
  dl->AddText(font, size, v2(x, y), col(colour), text.data(), text.data() + text.size(), std::max(wrap, 1.0f));
  ImVec2 pos(x, y);
  // AddText writes straight to the draw list and bypasses ImGui's text log, so the text is handed
  // to the log here.
  ImGui::LogRenderedText(&pos, text.data(), text.data() + text.size());
  return wrapped_text_height(size, wrap, text);
}

// The icon is requested by the box's width alone, so a box that is not square would distort it.
void paint_icon_in(std::string_view name, Rgba tint, const Box& box) {
  paint_icon(icon(name, tint, box.w()), v2(box.x0, box.y0), v2(box.x1, box.y1));
}

void hover_text(std::string_view text) { tooltip_text(text); }

// 22 is an 11 px margin on both sides, 20 the 14 px icon plus a 6 px gap. Text 40 px wide gives 62
// px, or 82 with an icon. status_chip places its text by the same numbers.
float status_chip_width(std::string_view text, bool with_icon) {
  return text_width(12, text) + 22 + (with_icon ? 20.0f : 0.0f);
}

Response status_chip(const MeetPalette& pal, std::string_view id, std::optional<std::string_view> icon_name,
                     std::string_view text, std::uint8_t kind, bool clickable) {
  const Rgba kc = kind == 1 ? pal.theme[9] : kind == 2 ? pal.warning : kind == 3 ? pal.alert : pal.theme[10];
  const float w = status_chip_width(text, icon_name.has_value());
  Response r = allocate(id, w, 25, clickable);
  if (!clickable) note_hit(id, r.rect);  // a chip is no control, but nothing may cover it either
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Box& b = r.rect;
  const bool lit = r.hovered && clickable;
  Rgba fill, stroke;
  // Kinds above 3 are treated as neutral. Just the neutral chip changes colour on hover; the
  // tinted ones change no more than the cursor.
  if (kind == 0 || kind > 3) {
    fill = lit ? pal.theme[2] : pal.bar;
    stroke = lit ? scale(pal.theme[5], 2) : pal.theme[5];
  } else {
    fill = scale(kc, 0.10f);
    stroke = scale(kc, 0.45f);
  }
  dl->AddRectFilled(v2(b.x0, b.y0), v2(b.x1, b.y1), col(fill), 13);
  dl->AddRect(v2(b.x0, b.y0), v2(b.x1, b.y1), col(stroke), 13, 0, 1);
  float tx = b.x0 + 11;
  if (icon_name) {
    paint_icon_in(*icon_name, kc, Box{b.x0 + 11, b.cy() - 7, b.x0 + 25, b.cy() + 7});
    tx = b.x0 + 31;
  }
  paint_text(dl, 12, tx, b.cy() - text_height(12) * 0.5f, kc, text);
  if (lit) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

Response control_button(const MeetPalette& pal, std::string_view icon_name, std::string_view label, int style,
                        std::optional<std::uint32_t> badge, float width) {
  // The label is also the ImGui id and the hit log name, so buttons in one ID scope need different
  // labels.
  Response r = allocate(label, width, 58, true);
  clip_check_primary(label, r.rect.x0, r.rect.y0, r.rect.x1, r.rect.y1);
  const Rgba accent = pal.theme[6];
  Rgba fill, stroke, fg;
  switch (style) {
    case 1: fill = scale(accent, 0.16f); stroke = scale(accent, 0.45f); fg = accent; break;
    case 2: fill = scale(pal.alert, 0.16f); stroke = scale(pal.alert, 0.45f); fg = pal.alert; break;
    case 3: fill = scale(pal.alert, 0.14f); stroke = scale(pal.alert, 0.32f); fg = pal.alert; break;
    default: fill = pal.theme[2]; stroke = pal.theme[5]; fg = r.hovered ? pal.theme[11] : pal.theme[10]; break;
  }
  // The tinted styles are translucent and get denser here, since alpha is scaled too: style 2 goes
  // from alpha 41 to 55.
  if (r.hovered) fill = scale(fill, 1.35f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Box& b = r.rect;
  dl->AddRectFilled(v2(b.x0, b.y0), v2(b.x1, b.y1), col(fill), 14);
  dl->AddRect(v2(b.x0, b.y0), v2(b.x1, b.y1), col(stroke), 14, 0, 1);
  paint_icon_in(icon_name, fg, Box{b.cx() - 11, b.y0 + 9, b.cx() + 11, b.y0 + 31});
  float label_size = 10.5f;
  // Shrinks in proportion to fit the width less 6 px, but not below size 8. At width 74, a label
  // 85 px wide gets 10.5 * 68 / 85 = 8.4.
  if (const float full = text_width(10.5f, label); full > width - 6) label_size = std::max(8.0f, 10.5f * (width - 6) / full);
  const float lw = text_width(label_size, label);
  paint_text(dl, label_size, b.cx() - lw / 2, b.y1 - 8 - text_height(label_size), fg, label);
  const std::string count = badge_text(badge);
  if (!count.empty()) {
    // With radius 9 the badge ends 4 px from the right edge and 2 px from the top, inside the
    // button.
    const ImVec2 c(b.x1 - 13, b.y0 + 11);
    dl->AddCircleFilled(c, 9, col(pal.alert));
    const float cw = text_width(10, count);
    paint_text(dl, 10, c.x - cw / 2, c.y - 5, BADGE_TEXT, count);
  }
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

bool small_button(const MeetPalette& pal, std::string_view id, std::string_view text, bool primary) {
  const ImVec2 pad(8, 4);
  // The button grows with its text: 50 px of text gives 66 x 19.5 px.
  const float w = text_width(11.5f, text) + 2 * pad.x;
  const float h = text_height(11.5f) + 2 * pad.y;
  Response r = allocate(id, w, h, true);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Box& b = r.rect;
  Rgba fill = primary ? pal.theme[6] : pal.theme[2];
  if (r.hovered) fill = scale_opaque(fill, 1.12f);
  dl->AddRectFilled(v2(b.x0, b.y0), v2(b.x1, b.y1), col(fill), 9);
  if (!primary) dl->AddRect(v2(b.x0, b.y0), v2(b.x1, b.y1), col(pal.theme[5]), 9, 0, 1);
  paint_text(dl, 11.5f, b.x0 + pad.x, b.y0 + pad.y, primary ? pal.theme[7] : pal.theme[11], text);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r.clicked;
}

Response round_button(const MeetPalette& pal, std::string_view id, std::string_view icon_name, bool danger,
                      bool primary, float s) {
  Response r = allocate(id, s, s, true);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(r.rect.cx(), r.rect.cy());
  Rgba fg;
  // primary wins when danger is set as well.
  if (primary) {
    dl->AddCircleFilled(c, s / 2, col(pal.theme[6]));
    fg = pal.theme[7];
  } else if (!danger) {
    dl->AddCircleFilled(c, s / 2, col(r.hovered ? scale(pal.bar, 1.5f) : pal.bar));
    // Half a pixel less radius keeps the 1 px stroke within the filled circle.
    dl->AddCircle(c, s / 2 - 0.5f, col(scale(pal.theme[5], 2)), 0, 1);
    fg = pal.theme[11];
  } else {
    dl->AddCircleFilled(c, s / 2, col(pal.alert));
    fg = BADGE_TEXT;
  }
  // The icon covers 46 % of the diameter: 23 px for a button of 50.
  const float half = 0.23f * s;
  paint_icon_in(icon_name, fg, Box{c.x - half, c.y - half, c.x + half, c.y + half});
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

void small_icon(std::string_view icon_name, Rgba colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(v2(15, 15));
  paint_icon_in(icon_name, colour, Box{pos.x, pos.y, pos.x + 15, pos.y + 15});
}

void section_header(const MeetPalette& pal, std::optional<std::string_view> icon_name, std::string_view label) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  float x = pos.x;
  if (icon_name) {
    paint_icon_in(*icon_name, pal.theme[10], Box{x, pos.y, x + 15, pos.y + 15});
    x += 17;
  }
  paint_text(ImGui::GetWindowDrawList(), 11.5f, x, pos.y + 1.5f, pal.theme[10], label);
  // Reserves what was just painted; x - pos.x is 17 with an icon and 0 without.
  ImGui::Dummy(v2(x - pos.x + text_width(11.5f, label), 15));
  ImGui::Dummy(v2(0, 2));
}

std::string device_picker_preview(const std::vector<std::string>& names, std::uint64_t selected) {
  // An index past the list shows the default device, the same rule by which device_name_for picks
  // one.
  if (selected >= 1 && selected <= names.size()) return truncate_chars(names[selected - 1], 30);
  return "Standardger\u00e4t";
}

void device_picker(const MeetPalette& pal, std::string_view id, const std::vector<std::string>& names,
                   std::uint64_t& selected, float width) {
  push_id(id);
  ImGui::PushFont(font_for(FontFamily::Ui, 12.5f));
  ImGui::SetNextItemWidth(std::max(width - 8, 40.0f));
  const std::string preview = device_picker_preview(names, selected);
  const bool open = ImGui::BeginCombo("##picker", preview.c_str());
  note_hit(id, item_box());
  if (open) {
    const auto entry = [&](std::uint64_t index, std::string_view text) {
      // Ids come from the index, so devices of equal name stay apart. The cap keeps the cast
      // within int.
      ImGui::PushID(static_cast<int>(std::min<std::uint64_t>(index, 1u << 30)));
      // The label is hidden and the name painted over the row, because ImGui would cut a device
      // name at "##".
      if (ImGui::Selectable("##e", selected == index)) selected = index;
      const Box b = item_box();
      note_hit(std::string(id) + "#" + std::to_string(index), b);
      paint_text(ImGui::GetWindowDrawList(), 12.5f, b.x0 + 2, b.y0, pal.theme[11], text);
      ImGui::PopID();
    };
    entry(0, "Standardger\u00e4t");
    // Shifted by one, as 0 is the default device: names[0] is entry 1.
    for (std::size_t i = 0; i < names.size(); ++i) entry(i + 1, names[i]);
    // EndCombo belongs to an open combo alone; the font and the id are popped in both cases.
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  ImGui::PopID();
}

}  // namespace qx::meetui
