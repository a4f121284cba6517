// The shown shared screen: wheel and button zoom, steering, panning and the zoom bar.
#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "meetui/tiles.h"
#include "meetui/paint.h"

namespace qx::meetui {

namespace {

// The toolkit reports wheel steps; one step counts as 40 px of scroll.
constexpr float PX_PER_WHEEL_STEP = 40.0f;

struct ZoomBar {
  Box bar;
  float height = 28;
  Box view;
  const MeetPalette* pal = nullptr;
};

bool zoom_bar_button(const ZoomBar& bar, float& x, std::string_view id, std::string_view label, float width,
                     std::string_view hover) {
  const Box r{x, bar.bar.y0 + 3, x + width, bar.bar.y0 + 3 + (bar.height - 6)};
  x += width;
  if (!(width >= 1)) return false;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(v2(r.x0, r.y0));
  ImGui::PushID(id.data(), id.data() + id.size());
  const bool clicked = ImGui::InvisibleButton("##zb", v2(r.w(), r.h()));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImGui::SetCursorScreenPos(cursor);
  note_hit(id, r);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(v2(bar.view.x0, bar.view.y0), v2(bar.view.x1, bar.view.y1), true);
  if (hovered) {
    dl->AddRectFilled(v2(r.x0, r.y0), v2(r.x1, r.y1), col(bar.pal->theme[2]), 7);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  paint_text(dl, 12, r.cx() - text_width(12, label) / 2, r.cy() - 6, bar.pal->theme[11], label);
  dl->PopClipRect();
  if (hovered) hover_text(hover);
  return clicked;
}

void reset_zoom(MeetUiState& ui) {
  ui.zoom = 1;
  ui.pointer_mode = 0;
  ui.zoom_centre = Point2{0.5f, 0.5f};
}

// The bar in the view's top right corner; none in a view too small for it.
std::optional<Box> zoom_bar_box(const Box& rect, const MeetView& view, const MeetUiState& ui) {
  if (!(rect.w() >= 260 && rect.h() >= 120)) return std::nullopt;
  const std::size_t n = char_count(zoom_mode_label(ui.pointer_mode, view.pointer.has_value()));
  const float w = zoom_bar_width(n, rect.w());
  return Box{rect.x1 - 10 - w, rect.y0 + 10, rect.x1 - 10, rect.y0 + 38};
}

void draw_zoom_bar(const Box& rect, const Box& bar, const MeetView& view, MeetUiState& ui, const MeetPalette& pal) {
  const std::string mode = zoom_mode_label(ui.pointer_mode, view.pointer.has_value());
  const std::size_t n = char_count(mode);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Rgba fill = pal.dark ? Rgba{0, 0, 0, 185} : Rgba{215, 215, 215, 215};
  dl->AddRectFilled(v2(bar.x0, bar.y0), v2(bar.x1, bar.y1), col(fill), 9);
  dl->AddRect(v2(bar.x0, bar.y0), v2(bar.x1, bar.y1), col(pal.theme[5]), 9, 0, 1);
  ZoomBar zb{bar, 28, rect, &pal};
  float x = bar.x0 + 5;
  const std::string percent = zoom_percent_label(ui.zoom);
  if (zoom_bar_button(zb, x, "zoom_out", "\u2212", 26, "Kleiner (Mausrad geht auch)")) ui.zoom = zoom_out(ui.zoom);
  zoom_bar_button(zb, x, "zoom_percent", percent, 50, "Vergroesserung");
  if (zoom_bar_button(zb, x, "zoom_in", "+", 26, "Groesser (Mausrad geht auch)")) ui.zoom = zoom_in(ui.zoom);
  x += 6;
  if (zoom_bar_button(zb, x, "zoom_mode", mode, static_cast<float>(n) * 6.4f + 14,
                      "Woran haengt der Ausschnitt? Klicken zum Umschalten."))
    ui.pointer_mode = static_cast<std::uint8_t>((ui.pointer_mode + 1) % 3);
  if (ui.zoom > 1) {
    const SharpButton sharp = sharp_label(view.sharp_capable, ui.sharp_wanted, view.sharp_region);
    if (zoom_bar_button(zb, x, "zoom_sharp", sharp.label, kZoomSharpSlot, sharp.hover) &&
        view.sharp_capable)
      ui.sharp_wanted = !ui.sharp_wanted;
    if (zoom_bar_button(zb, x, "zoom_whole", "ganz", 50, "Zurueck auf das ganze Bild")) reset_zoom(ui);
  }
}

}  // namespace

void shared_screen_view(const Box& rect, const TileEntry& entry, const MeetTextureRef& texture, const MeetView& view,
                        MeetUiState& ui, const MeetPalette& pal) {
  // A broken size (NaN, zero) draws nothing; a broken stored zoom goes back to the whole picture.
  if (!valid_box(rect)) return;
  if (!std::isfinite(ui.zoom)) ui.zoom = 1;
  if (!std::isfinite(ui.zoom_centre.x) || !std::isfinite(ui.zoom_centre.y)) ui.zoom_centre = Point2{0.5f, 0.5f};
  const ImGuiIO& io = ImGui::GetIO();
  std::optional<Point2> own;
  if (ImGui::IsMousePosValid(&io.MousePos)) own = Point2{io.MousePos.x, io.MousePos.y};
  const bool over = own && own->x >= rect.x0 && own->x <= rect.x1 && own->y >= rect.y0 && own->y <= rect.y1 &&
                    ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  // The wheel zooms while the pointer is over the view.
  if (over) ui.zoom = wheel_zoom(ui.zoom, io.MouseWheel * PX_PER_WHEEL_STEP);
  // Zoomed in, the view follows the chosen pointer (or stays).
  ui.zoom_centre = steer_centre(ui.zoom_centre, ui.zoom, ui.pointer_mode, rect, over ? own : std::nullopt,
                                view.pointer, view.sharp_region);
  // The part of the screen that is visible, and where it lies in the received picture.
  ui.zoom_view = visible_part(ui.zoom, ui.zoom_centre);
  const std::optional<TexWindow> window = texture_window(ui.zoom_view, ui.zoom, view.sharp_region);
  const Response r = participant_tile(rect, entry, texture, pal, window);
  // Dragging pans against the drag and pins the view.
  if (ui.zoom > 1 && r.dragged && (r.drag_x != 0 || r.drag_y != 0)) {
    ui.pointer_mode = 2;
    ui.zoom_centre = pan_centre(ui.zoom_centre, ui.zoom, r.drag_x, r.drag_y, rect);
  }
  // A double click on the picture (not on the bar, whose buttons are often clicked twice in a
  // row) goes back to the whole picture.
  const std::optional<Box> bar = zoom_bar_box(rect, view, ui);
  const bool on_bar = bar && own && own->x >= bar->x0 && own->x <= bar->x1 && own->y >= bar->y0 && own->y <= bar->y1;
  if (r.hovered && !on_bar && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) reset_zoom(ui);
  else if (ui.zoom > 1 && over) ImGui::SetMouseCursor(r.dragged ? ImGuiMouseCursor_ResizeAll : ImGuiMouseCursor_Hand);
  if (bar) draw_zoom_bar(rect, *bar, view, ui, pal);
}

}  // namespace qx::meetui
