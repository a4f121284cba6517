// Pre-join, waiting and picture-in-picture screens.
#include "meetui/paint.h"
#include "meetui/prejoin_screens.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "meetui/meet_layout.h"
#include "meetui/meet_widgets.h"
#include "meetui/tiles.h"
#include "ui/common/theme.h"
#include "ui/window/fonts.h"

namespace qx::meetui {

namespace {

// NoBringToFrontOnFocus keeps a click on the full-size panel from raising it over other windows.
// NoSavedSettings fits a place and size that are set anew in each frame.
constexpr ImGuiWindowFlags PANEL = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// A panel over the whole window filled with `fill`; always paired with end_panel.
bool begin_panel(const char* id, Rgba fill, bool scroll) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos, ImGuiCond_Always);
  ImGui::SetNextWindowSize(vp->WorkSize, ImGuiCond_Always);
  // Colour and rounding are pushed just for Begin, which reads them, and popped right after it, so
  // that child windows and popups opened later don't inherit them.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, f4(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  // The result says whether to lay out contents. End is due in both cases, so callers put it
  // outside their if.
  const bool shown = ImGui::Begin(id, nullptr, PANEL | (scroll ? 0 : ImGuiWindowFlags_NoScrollbar));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  capture_scope_begin();
  return shown;
}

void text_at(ImDrawList* dl, float size, float x, float y, Rgba c, std::string_view s, bool strong = false) {
  draw_text(dl, font_for(strong ? FontFamily::Head : FontFamily::Ui, size), size, x, y, col(c), s);
}

// Text as an item of the current layout.
void text_item(float size, Rgba c, std::string_view s, bool strong = false) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  text_at(ImGui::GetWindowDrawList(), size, p.x, p.y, c, s, strong);
  ImGui::Dummy(v2(text_width(size, s), size * 1.25f));
}

// Text as an item of the current layout, broken into lines at `width`.
void wrapped_text_item(float size, Rgba c, std::string_view s, float width) {
  ImFont* font = font_for(FontFamily::Ui, size);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Measures with the same wrap width that the drawing uses, so the reserved height matches the
  // broken lines. Without a font it falls back to the size of a single line.
  const ImVec2 ts = font ? font->CalcTextSizeA(size, FLT_MAX, width, s.data(), s.data() + s.size())
                         : ImVec2(text_width(size, s), size);
  draw_text(ImGui::GetWindowDrawList(), font, size, p.x, p.y, col(c), s, width);
  // The width never exceeds the wrap width, and the height is at least one normal line, so an
  // empty text still takes up a line.
  ImGui::Dummy(v2(std::min(ts.x, width), std::max(ts.y, size * 1.25f)));
}

void header_row(const MeetPalette& pal, std::string_view icon_name, std::string_view title, float size) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves the 30 x 30 badge first; the square and its 16 px icon are then painted over that
  // space from the saved corner p.
  ImGui::Dummy(v2(30, 30));
  dl->AddRectFilled(p, v2(p.x + 30, p.y + 30), col(scale(pal.theme[6], 0.16f)), 9);
  paint_icon_in(icon_name, pal.theme[6], Box{p.x + 7, p.y + 7, p.x + 23, p.y + 23});
  ImGui::SameLine(0, 4);
  const ImVec2 q = ImGui::GetCursorScreenPos();
  // Centres the title on the badge: size 18 starts (30 - 18) / 2 = 6 below its top. The Dummy
  // after it is 30 high too, which keeps the row's height independent of the text size.
  text_at(dl, size, q.x, q.y + (30 - size) / 2, pal.theme[11], title, true);
  ImGui::Dummy(v2(text_width(size, title), 30));
}

// A button made of an icon and a text, drawn by hand; `id` is fixed.
bool icon_text_button(const char* id, std::string_view icon_name, float icon_size, std::string_view label,
                      float text_size, Rgba fg, Rgba fill, std::optional<Rgba> stroke, float w, float h,
                      bool enabled) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::PushID(id);
  // The toolkit asserts on an invisible button of zero size, hence the minimum of 1 in a very
  // narrow window.
  bool clicked = ImGui::InvisibleButton("##b", v2(std::max(w, 1.0f), std::max(h, 1.0f)));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const Box b{p.x, p.y, p.x + w, p.y + h};
  if (enabled) note_hit(id, b);
  clip_check_primary(label, b.x0, b.y0, b.x1, b.y1);
  // A disabled button keeps its place in the layout but drops the click and isn't noted as a hit
  // area.
  if (!enabled) clicked = false;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Rgba f = enabled ? (hovered ? scale_opaque(fill, 1.1f) : fill) : scale(fill, 0.5f);
  dl->AddRectFilled(p, v2(b.x1, b.y1), col(f), 11);
  if (stroke) dl->AddRect(p, v2(b.x1, b.y1), col(*stroke), 11, 0, 1);
  const float tw = text_width(text_size, label);
  // Icon, a gap of 8 and text are centred as one block: an 18 px icon with a 100 px text makes
  // 126, so the block starts 63 left of the middle.
  const float total = icon_size + 8 + tw;
  const float x = b.cx() - total / 2;
  paint_icon_in(icon_name, fg, Box{x, b.cy() - icon_size / 2, x + icon_size, b.cy() + icon_size / 2});
  text_at(dl, text_size, x + icon_size + 8, b.cy() - text_size * 0.62f, fg, label, true);
  if (hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// What card_end needs from card_begin: the outer top left corner and the outer width. The height
// is known only once the contents are laid out.
struct Card {
  ImVec2 start;
  float width;
};

Card card_begin(const MeetPalette& pal, float width) {
  // The contents go into channel 1 so that card_end can later paint the background into channel 0,
  // beneath them. A draw list can't be split twice at once, so cards must not be nested, and each
  // card_begin needs its card_end.
  ImGui::GetWindowDrawList()->ChannelsSplit(2);
  ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(v2(start.x + 20, start.y + 18));
  // The group keeps following lines at the inset of 20 and 18, and gives card_end one rectangle
  // around the contents.
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 40);
  (void)pal;
  return Card{start, width};
}

void card_end(const MeetPalette& pal, const Card& c) {
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // Right after EndGroup the last item is the whole group, so this is the lower edge of the
  // contents plus the bottom inset. Another item in between would give a wrong height.
  const float bottom = ImGui::GetItemRectMax().y + 18;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(c.start, v2(c.start.x + c.width, bottom), col(pal.theme[1]), 16);
  dl->AddRect(c.start, v2(c.start.x + c.width, bottom), col(pal.theme[5]), 16, 0, 1);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(v2(c.start.x, bottom));
  // An empty item at the card's lower edge makes the window count the padding as content; the
  // cursor then stands one ItemSpacing.y below the card.
  ImGui::Dummy(v2(c.width, 0));
}

std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  // Text of nothing but whitespace ends here, before npos could reach the length calculation.
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

}  // namespace

// A width of 560 gives 315, 600 would give 337.5 and is cut to 320, and widths under about 213
// stay at 120.
float prejoin_box_height(float width) { return std::clamp(width * 9.0f / 16.0f, 120.0f, 320.0f); }

float prejoin_box_fit(float width, float room) {
  const float h = prejoin_box_height(width);
  // For a width of 560, a room of 200.7 gives 200, 50 gives 96 and 400 gives 315. The inner min
  // keeps the lower bound from passing the upper one, which std::clamp requires.
  return std::clamp(std::floor(room), std::min(kPrejoinBoxLeast, h), h);
}

bool prejoin_picture_fit(float tex_w, float tex_h, float box_w, float box_h) {
  // The inner maximum avoids a division by zero, and the floor of 0.05 keeps the divisor below
  // positive. In a 16:9 box a 640 x 480 picture differs by (1.778 - 1.333) / 1.778 = 25 %, so it
  // is shown whole; 1280 x 720 differs by nothing.
  const float a = std::max(tex_w / std::max(tex_h, 1.0f), 0.05f);
  const float b = std::max(box_w / std::max(box_h, 1.0f), 0.05f);
  return std::fabs(a - b) / std::max(a, b) > 0.2f;
}

std::string prejoin_meeting_line(const std::string& title, const std::string& room) {
  const std::string t = trimmed(title);
  return t.empty() ? "Meeting " + room : t + " · Meeting " + room;
}

// Edits the name and the two device indices in the view directly. The microphone and camera
// switches are only reported: the flags stay as they are until the caller changes them.
PrejoinChoice prejoin_screen(FrameContext&, PrejoinView& view, const MeetTextureRef& own_camera) {
  const MeetPalette pal = make_palette(current_theme());
  PrejoinChoice choice = PrejoinChoice::Nothing;
  if (begin_panel("##meet_prejoin", pal.theme[0], true)) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float cw = std::min(avail.x, 600.0f);
    // Centres the card as if it were 560 high: 800 of room leaves 120 above it, and 580 or less
    // leaves the minimum of 10.
    const float top_space = std::round(std::max((avail.y - 560) / 2, 10.0f) * 32) / 32;
    ImGui::Dummy(v2(1, top_space));
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail.x - cw) / 2, 0.0f));
    const float card_top = ImGui::GetCursorScreenPos().y;
    const Card card = card_begin(pal, cw);
    const float inner = cw - 40;
    header_row(pal, "settings", "Bereit zum Beitreten?", 18);
    text_item(13, pal.theme[10], prejoin_meeting_line(view.title, view.room));
    // The toolkit adds ItemSpacing.y both before and after this filler, so one of the two is taken
    // off. With a spacing of 4 the gap is 4 + 6 + 4 = 14. The other fillers work the same way.
    ImGui::Dummy(v2(1, 10 - ImGui::GetStyle().ItemSpacing.y));

    // Preview box: smaller (keeping its proportions) when the window is too low for the whole
    // card, so that the buttons below show without scrolling. The card's height apart from the
    // box is measured in each frame for the next.
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID rest_key = ImGui::GetID("##card_rest");
    // Zero means nothing has been measured yet: the first frame uses the full box height and the
    // next one corrects it.
    const float rest = memory->GetFloat(rest_key, 0.0f);
    float bh = prejoin_box_height(inner);
    // Takes off what lies outside the box: the top filler, the bottom filler of 16, a spacing
    // after each, and the measured rest. With 600 of room, 20 on top, a spacing of 4 and a rest of
    // 330, the box gets 226.
    if (rest > 0) bh = prejoin_box_fit(inner, avail.y - top_space - 16 - 2 * ImGui::GetStyle().ItemSpacing.y - rest);
    // The width follows the height at 16:9, so 226 gives about 402. The limit matters in narrow
    // windows, where the minimum height of 120 would ask for 213.
    const float bw = std::min(inner, bh * 16.0f / 9.0f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (inner - bw) / 2);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const Box box{p.x, p.y, p.x + bw, p.y + bh};
    ImGui::Dummy(v2(bw, bh));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, v2(box.x1, box.y1), col(pal.bar), 14);
    // The texture check comes before the dereferences of own_camera in the branch; otherwise one
    // of three lines tells why there is no picture.
    if (view.camera_on && usable_texture(own_camera)) {
      draw_tile_texture(dl, box, *own_camera, true,
                        prejoin_picture_fit(static_cast<float>(own_camera->width),
                                            static_cast<float>(own_camera->height), bw, bh),
                        std::nullopt);
    } else {
      const std::string_view line =
          !view.camera_on ? "Kamera ist aus" : view.camera_waits ? "Kamera startet beim Beitreten" : "Kamera startet …";
      text_at(dl, 13, box.cx() - text_width(13, line) / 2, box.cy() + 22, pal.theme[10], line);
      paint_icon_in("cam-off", scale(pal.theme[10], 0.6f),
                    Box{box.cx() - 17, box.cy() - 8 - 17, box.cx() + 17, box.cy() - 8 + 17});
    }
    // Drawn after the picture so that the outline stays visible on top of it.
    dl->AddRect(p, v2(box.x1, box.y1), col(pal.theme[5]), 14, 0, 1);
    const float mx0 = box.x0 + 12, mx1 = box.x1 - 12, my = box.y0 + 12;
    dl->AddRectFilled(v2(mx0, my), v2(mx1, my + 5), col(Rgba{30, 30, 30, 30}), 3);
    // A level that isn't finite counts as silence, since std::clamp would let NaN through. In a
    // box 560 wide the track is 536, so a level of 0.5 fills 268.
    const float lw = (mx1 - mx0) * std::clamp(std::isfinite(view.level) ? view.level : 0.0f, 0.0f, 1.0f);
    if (lw > 1) dl->AddRectFilled(v2(mx0, my), v2(mx0 + lw, my + 5), col(view.microphone_on ? pal.theme[9] : pal.theme[10]), 3);
    // The buttons are placed back over the picture, so the position below the box is kept and
    // restored after them. Without it the name field would follow the buttons instead of the box.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(v2(box.cx() - 47, box.y1 - 42));
    // A child window is drawn after its parent's own drawing, which puts the buttons above the
    // picture.
    ImGui::BeginChild("##prejoin_buttons", v2(104, 46), false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    {
      const Response mic = round_button(pal, "Mikrofon", view.microphone_on ? "mic" : "mic-off", !view.microphone_on, false, 42);
      if (mic.hovered) hover_text("Mikrofon");
      if (mic.clicked) choice = PrejoinChoice::ToggleMic;
      ImGui::SameLine(0, 8);
      const Response cam = round_button(pal, "Kamera", view.camera_on ? "cam" : "cam-off", !view.camera_on, false, 42);
      if (cam.hovered) hover_text("Kamera");
      if (cam.clicked) choice = PrejoinChoice::ToggleCamera;
    }
    ImGui::EndChild();
    ImGui::SetCursorScreenPos(after);

    ImGui::Dummy(v2(1, 12 - ImGui::GetStyle().ItemSpacing.y));
    section_header(pal, std::nullopt, "Dein Name");
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, v2(10, 7));
    ImGui::SetNextItemWidth(inner);
    // The string overload grows view.name while the user types. The ## prefix hides the label but
    // keeps it as the id.
    ImGui::InputTextWithHint("##meet_name", "Name", &view.name);
    ImGui::PopStyleVar();
    ImGui::Dummy(v2(1, 10 - ImGui::GetStyle().ItemSpacing.y));
    if (!view.devices_ready) {
      text_item(11.5f, pal.theme[10], "Geräte werden eingelesen …");
      ImGui::Dummy(v2(1, 4 - ImGui::GetStyle().ItemSpacing.y));
    }
    const float colw = (inner - 12) / 2;
    // Grouping header and picker makes SameLine put the second column beside the whole first one,
    // not just beside its picker. At an inner width of 560 each column gets 274.
    ImGui::BeginGroup();
    section_header(pal, "cam", "Kamera");
    device_picker(pal, "meet_cam_pick", view.camera_names, view.camera_index, colw);
    ImGui::EndGroup();
    ImGui::SameLine(0, 12);
    ImGui::BeginGroup();
    section_header(pal, "mic", "Mikrofon");
    device_picker(pal, "meet_mic_pick", view.microphone_names, view.microphone_index, colw);
    ImGui::EndGroup();
    if (!view.notice.empty()) {
      ImGui::Dummy(v2(1, 8 - ImGui::GetStyle().ItemSpacing.y));
      wrapped_text_item(13, pal.alert, view.notice, inner);
    }
    if (!view.status.empty()) {
      ImGui::Dummy(v2(1, 8 - ImGui::GetStyle().ItemSpacing.y));
      wrapped_text_item(11.5f, pal.theme[10], view.status, inner);
    }
    ImGui::Dummy(v2(1, 14 - ImGui::GetStyle().ItemSpacing.y));
    // Join takes 62 % of the width left by the gap: of 560 that is 341, and Back gets the other
    // 209.
    const float jw = (inner - 10) * 0.62f;
    // The label changes while joining, but the id stays fixed. Join is then disabled, whereas Back
    // still works as the way out.
    if (icon_text_button("Jetzt beitreten", "enter", 18, view.joining ? "Trete bei …" : "Jetzt beitreten", 15,
                         pal.theme[7], pal.theme[6], std::nullopt, jw, 44, !view.joining))
      choice = PrejoinChoice::Join;
    ImGui::SameLine(0, 10);
    if (icon_text_button("Zurück", "back", 16, "Zurück", 14, pal.theme[11], pal.theme[2], pal.theme[5],
                         inner - jw - 10, 44, true))
      choice = PrejoinChoice::Back;
    card_end(pal, card);
    // Includes the spacing after the card. Taking off bh makes the value independent of the box's
    // height, so the box doesn't swing between two sizes; a notice that appears or goes is taken
    // into account one frame later.
    memory->SetFloat(rest_key, ImGui::GetCursorScreenPos().y - card_top - bh);
    ImGui::Dummy(v2(1, 16));
  }
  ImGui::End();
  return choice;
}

bool waiting_screen(FrameContext& ctx, const std::string& title, const std::string& text) {
  // Asks for another frame in 60 ms, so the dots keep moving without user input.
  ctx.request_redraw_after(std::chrono::milliseconds(60));
  const MeetPalette pal = make_palette(current_theme());
  const float t = static_cast<float>(ImGui::GetTime());
  bool cancel = false;
  if (begin_panel("##meet_waiting", pal.theme[0], false)) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float cw = std::min(avail.x, 420.0f);
    ImGui::Dummy(v2(1, std::round(std::max(avail.y / 2 - 120, 12.0f) * 32) / 32));
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail.x - cw) / 2, 0.0f));
    const Card card = card_begin(pal, cw);
    const float inner = cw - 40;
    // Blank titles and texts get a default; others are shown untrimmed.
    const std::string shown_title = trimmed(title).empty() ? "Bitte kurz warten" : title;
    header_row(pal, "user", shown_title, 17);
    ImGui::Dummy(v2(1, 14 - ImGui::GetStyle().ItemSpacing.y));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(v2(inner, 20));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int k = 0; k < 3; ++k) {
      // Swings between 0 and 1 about every 2.1 seconds. Each dot trails the one before by 0.55
      // radians, roughly 0.18 seconds, which makes the wave; at 1 a dot is 3 px higher and at full
      // colour.
      const float phase = std::sin(3 * t - 0.55f * static_cast<float>(k)) * 0.5f + 0.5f;
      dl->AddCircleFilled(v2(p.x + 8 + 14.0f * static_cast<float>(k), p.y + 10 - 3 * phase), 3.5f,
                          col(scale(pal.theme[6], 0.35f + 0.65f * phase)));
    }
    ImGui::Dummy(v2(1, 10 - ImGui::GetStyle().ItemSpacing.y));
    text_item(13, pal.theme[10], trimmed(text).empty() ? "Der Gastgeber lässt dich gleich herein." : text);
    ImGui::Dummy(v2(1, 14 - ImGui::GetStyle().ItemSpacing.y));
    cancel = icon_text_button("Abbrechen", "back", 16, "Abbrechen", 14, pal.theme[11], pal.theme[2], pal.theme[5],
                              inner, 40, true);
    card_end(pal, card);
  }
  ImGui::End();
  return cancel;
}

float pip_tile_height(float area_height, std::size_t n) {
  if (n == 0) return 40;
  const float nf = static_cast<float>(n);
  // n tiles have n + 1 gaps of 6: in 300, two tiles get (300 - 18) / 2 = 141. Ten would get 23.4
  // and are raised to 40, so they no longer fit together and pip_view has to stop early.
  return std::max((area_height - (nf + 1) * 6) / nf, 40.0f);
}

std::vector<MeetAction> pip_view(FrameContext&, const MeetView& view, const MeetTextures& textures, bool& show_self) {
  std::vector<MeetAction> actions;
  const MeetPalette pal = make_palette(current_theme());
  if (begin_panel("##meet_pip", pal.theme[0], false)) {
    std::vector<TileEntry> items;
    const std::vector<TileEntry> all = person_entries(view);
    // The others come first and the user's own tile last, so it is the first to be dropped when
    // room runs out.
    for (const auto& e : all)
      if (!e.is_self) items.push_back(e);
    if (show_self)
      for (const auto& e : all)
        if (e.is_self) {
          items.push_back(e);
          break;
        }
    const ImVec2 a0 = ImGui::GetWindowPos();
    const ImVec2 sz = ImGui::GetWindowSize();
    const Box area{snap_32(a0.x), snap_32(a0.y), snap_32(a0.x + sz.x), snap_32(a0.y + sz.y)};
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float strip_top = area.y1 - 34;
    dl->AddRectFilled(v2(area.x0, area.y0), v2(area.x1, area.y1), col(pal.theme[0]));
    dl->AddRectFilled(v2(area.x0, strip_top), v2(area.x1, area.y1), col(pal.theme[1]));

    struct Btn {
      const char* id;
      std::string_view icon;
      std::string_view tip;
      bool active;
      bool danger;
    };
    // Icons show the present state, tips what a click will do. The switch below goes by position,
    // so the order here and its cases must change together.
    const Btn buttons[4] = {
        {"pip_mic", view.mic_muted ? "mic-off" : "mic", view.mic_muted ? "Stummschaltung aufheben" : "Stummschalten",
         view.mic_muted, false},
        {"pip_cam", view.camera_on ? "cam" : "cam-off", view.camera_on ? "Kamera aus" : "Kamera an", !view.camera_on,
         false},
        {"pip_self", show_self ? "eye" : "eye-off", show_self ? "Dich hier ausblenden" : "Dich hier einblenden",
         !show_self, false},
        {"pip_leave", "leave", "Meeting verlassen", false, true},
    };
    const float cx = area.cx(), cy = strip_top + 17;
    for (int i = 0; i < 4; ++i) {
      const Btn& b = buttons[i];
      // Four buttons of 26 at steps of 34 span 3 * 34 + 26 = 128, so the row starts 64 left of the
      // centre.
      const float x0 = cx - 64 + 34.0f * static_cast<float>(i);
      const Box r{x0, cy - 13, x0 + 26, cy + 13};
      ImGui::SetCursorScreenPos(v2(r.x0, r.y0));
      ImGui::PushID(b.id);
      const bool clicked = ImGui::InvisibleButton("##b", v2(26, 26));
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      note_hit(b.id, r);
      Rgba fill = b.danger ? pal.alert : (b.active ? scale_opaque(pal.theme[2], 0.9f) : pal.theme[2]);
      if (hovered) {
        fill = scale_opaque(fill, 1.25f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        hover_text(b.tip);
      }
      dl->AddCircleFilled(v2(r.cx(), r.cy()), 13, col(fill));
      const Rgba fg = b.danger ? Rgba{255, 255, 255, 255} : (b.active ? pal.alert : pal.theme[11]);
      const float h = 15.08f / 2;
      paint_icon_in(b.icon, fg, Box{r.cx() - h, r.cy() - h, r.cx() + h, r.cy() + h});
      if (!clicked) continue;
      switch (i) {
        // The action carries the wanted state, the opposite of the snapshot's, not a bare toggle.
        case 0: actions.emplace_back(MuteMic{!view.mic_muted}); break;
        case 1: actions.emplace_back(CameraOn{!view.camera_on}); break;
        // Changes the caller's flag directly, without an action. The tile list was built above, so
        // the own tile appears or goes in the next frame.
        case 2: show_self = !show_self; break;
        default: actions.emplace_back(LeaveMeeting{}); break;
      }
    }
    if (items.empty()) {
      const std::string_view s = "Niemand sonst da";
      text_at(dl, 12, area.cx() - text_width(12, s) / 2, (area.y0 + strip_top) / 2 - 8, pal.theme[10], s);
    } else {
      const float h = pip_tile_height(strip_top - area.y0, items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        const float top = area.y0 + 6 + static_cast<float>(i) * (h + 6);
        // Leaves out tiles that would run into the button strip. With 300 of room and tiles of 40,
        // the sixth ends at 276 and the seventh would end at 322, so six are shown.
        if (top + h > strip_top) break;
        const Box r{area.x0 + 6, top, area.x1 - 6, top + h};
        ImGui::SetCursorScreenPos(v2(r.x0, r.y0));
        ImGui::PushID(static_cast<int>(i));
        participant_tile(r, items[i], tile_texture_for(items[i], textures), pal, std::nullopt);
        ImGui::PopID();
      }
    }
  }
  ImGui::End();
  return actions;
}

}  // namespace qx::meetui
