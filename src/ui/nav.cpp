// The main window's sidebar, header row and page column.
#include <cmath>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/app.h"
#include "ui/common/logo.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/seams.h"
#include "ui/window/fonts.h"

namespace qx {

namespace {

// One sidebar entry. The tip is a text key and serves as the button's ImGui id as well, so it has
// to differ between entries.
struct NavItem {
  const char* icon;
  const char* tip;
  Page page;
};

constexpr NavItem NAV_ITEMS[] = {
    {"home", "nav.start", Page::Start},
    {"devices", "nav.devices", Page::Devices},
    {"meet", "nav.meet", Page::Meet},
    {"settings", "nav.settings", Page::Settings},
};

// The switch has no default, so a compiler that checks enum switches can report a new page without
// a title; the last return covers values outside the enum.
const char* title_key(Page page) {
  switch (page) {
    case Page::Meet: return "nav.meet";
    case Page::Start: return "nav.start";
    case Page::Devices: return "nav.devices";
    case Page::Settings: return "nav.settings";
  }
  return "nav.start";
}

}  // namespace

// Each entry is an invisible button with its fill, marker and icon painted over it through the
// window's draw list. A click sets app.page, which the header and the page column read when they
// are drawn afterwards.
void nav_sidebar(App& app) {
  const Theme t = current_theme();
  const float width = ImGui::GetWindowWidth();
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // 1. Logo, made once per run.
  if (!app.logo_texture) {
    const RgbaPicture logo = load_window_icon();
    app.logo_texture = texture_create(logo.width, logo.height, logo.rgba.data());
  }
  // The column is laid out by hand: exact gaps, whatever the item spacing of the style.
  float y = ImGui::GetCursorPosY();
  // Centred in the window: at a width of 56 the logo starts at x = 11 and the 38 wide buttons
  // below at x = 9.
  ImGui::SetCursorPos(ImVec2((width - 34.0f) * 0.5f, y));
  ImGui::Image(app.logo_texture, ImVec2(34, 34));
  // 2. Space.
  y += 34.0f + 10.0f;

  // 3. Items.
  for (const auto& item : NAV_ITEMS) {
    ImGui::SetCursorPos(ImVec2((width - 38.0f) * 0.5f, y));
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const ImVec2 p1(p0.x + 38.0f, p0.y + 34.0f);
    // All entries use the label "##nav"; without the pushed id they would share one ImGui id and
    // their clicks would collide.
    ImGui::PushID(item.tip);
    const bool clicked = ImGui::InvisibleButton("##nav", ImVec2(38, 34));
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    // Read before the click is handled, so the highlight moves to a clicked entry in the next
    // frame.
    const bool selected = app.page == item.page;
    Rgba tint = t.muted;
    if (selected) {
      dl->AddRectFilled(p0, p1, packed(scaled(t.accent, t.dark ? 0.2f : 0.14f)), 9.0f);
      const float cy = (p0.y + p1.y) * 0.5f;
      // The marker bar stands outside the button, 3 wide and 18 high, with a gap of 4 to the
      // button's left edge.
      dl->AddRectFilled(ImVec2(p0.x - 7.0f, cy - 9.0f), ImVec2(p0.x - 4.0f, cy + 9.0f), packed(t.accent), 2.0f);
      tint = t.accent;
    } else if (hovered) {
      dl->AddRectFilled(p0, p1, packed(t.raised), 9.0f);
      tint = t.text;
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    image_in_rect(p0, p1, icon(item.icon, tint, 19.0f));
    if (hovered) {
      tooltip_text(ui_text(item.tip));
    }
    if (clicked) app.page = item.page;
    y += 34.0f + 4.0f;
  }
}

void header_bar(App& app, bool own_id_known, const std::string& own_id) {
  const Theme t = current_theme();
  const float row_top = ImGui::GetCursorPosY();
  const float row_h = ImGui::GetContentRegionAvail().y;
  // Centres an element of height h in the row; one taller than the row starts at its top. SameLine
  // sets the cursor's height back to the previous line, so this has to be called after it.
  auto centre = [&](float h) { ImGui::SetCursorPosY(row_top + std::max(0.0f, (row_h - h) * 0.5f)); };

  // 1. Page title.
  const std::string_view title = ui_text(title_key(app.page));
  ImFont* tf = font_for(FontFamily::Ui, 16.0f);
  centre(tf ? tf->FontSize : 16.0f);
  ui_label(title, 16.0f, t.text);
  // 2.-3. Space and the search icon.
  ImGui::SameLine(0, 12);
  centre(14);
  draw_icon(icon("search", t.muted, 14));
  // 4. The search field.
  ImGui::SameLine(0, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 4));
  // The field is as high as the font plus twice the vertical padding of 4 pushed above.
  centre(ImGui::GetFontSize() + 8.0f);
  ImGui::SetNextItemWidth(230);
  const std::string hint(ui_text("hdr.search"));
  if (ImGui::InputTextWithHint("##search", hint.c_str(), &app.search_text)) {
    // Typing leads to the Devices page, whose list filters by this same text; emptying the field
    // doesn't change the page.
    if (!app.search_text.empty()) app.page = Page::Devices;
  }
  ImGui::PopStyleVar();
  // 5. The right end.
  ImGui::SameLine();
  // header_status takes the cursor's height as the top of the row, so the offset left by the
  // search field has to go first.
  ImGui::SetCursorPosY(row_top);
  header_status(own_id_known, own_id);
}

// Laid out from the right edge, so the pill keeps its place whether or not a number stands before
// it. With the edge at 1030, a pill 60 wide starts at 970, and a number 80 wide starts at 970 - 8
// - 80 = 882.
void header_status(bool own_id_known, const std::string& own_id) {
  const Theme t = current_theme();
  const std::string_view pill = ui_text(own_id_known ? "st.ready" : "st.connecting");
  ImFont* pf = font_for(FontFamily::Ui, 11.5f);
  ImFont* idf = font_for(FontFamily::Ui, 12.0f);
  // The text's width plus 10 on either side; 40 stands in for the text when there is no font.
  const float pill_w = (pf ? pf->CalcTextSizeA(11.5f, FLT_MAX, 0, pill.data(), pill.data() + pill.size()).x : 40.0f) + 20.0f;
  const float pill_h = 11.5f + 6.0f;
  const std::string grouped = own_id_known ? seam::format_partner_id(own_id) : std::string();
  const float id_w = own_id_known && idf ? idf->CalcTextSizeA(12.0f, FLT_MAX, 0, grouped.c_str()).x : 0.0f;
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float row_h = ImGui::GetContentRegionAvail().y;
  const float row_top = ImGui::GetCursorPosY();
  float x = right - pill_w;
  if (own_id_known) {
    ImGui::SetCursorPos(ImVec2(x - 8.0f - id_w, row_top + (row_h - 12.0f) * 0.5f - 1.0f));
    ui_label(grouped, 12.0f, t.muted);
    ImGui::SameLine(0, 0);
  }
  ImGui::SetCursorPos(ImVec2(x, row_top + (row_h - pill_h) * 0.5f));
  status_pill(own_id_known, pill);
}

void page_frame(App& app) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The column stops growing at 1180 and is centred beyond that: 1300 available gives a left
  // margin of 60, while 1000 gives none.
  const float width = std::min(avail.x, 1180.0f);
  // The margin is rounded to steps of 1/32.
  const float left = std::round(std::max(0.0f, (avail.x - width) * 0.5f) * 32.0f) / 32.0f;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + left);
  // At the smallest window size a page wider than its column scrolls sideways instead of
  // cutting its right-hand part off.
  if (ImGui::BeginChild("##page", ImVec2(width, avail.y), false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_HorizontalScrollbar)) {
    if (app.shot && app.shot->meet_demo && app.shot->draw_demo) app.shot->draw_demo(app, width, avail.y);
    else seam::show_page(app);
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stands outside the condition.
  ImGui::EndChild();
}

}  // namespace qx
