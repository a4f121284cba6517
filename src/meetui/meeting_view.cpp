// One frame of a joined meeting: bars, side panel, notices, windows and the tile area.
#include "meetui/meeting_view.h"
#include "meetui/paint.h"

#include <algorithm>
#include <cfloat>

#include <imgui.h>
#include <imgui_internal.h>

#include "meetui/tiles.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {

namespace {

// Draws one frame of a joined meeting with Dear ImGui and hands back what the user asked for as a
// list of actions. `meeting_view` cuts the screen box into a top bar, a controls bar, an optional
// side panel and the tile area between them, then runs each part in turn. The parts read the const
// `MeetView` and leave it untouched; wishes about the meeting go into the shared `actions` vector,
// while purely visual choices are written straight into `MeetUiState`. Order matters: a flag set
// by an early part is seen by later parts in the same frame, otherwise in the next one.
constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse;

// A fixed panel of the meeting window; false when there is nothing to draw into.
bool begin_panel(const char* id, const Box& b, Rgba fill, ImVec2 padding) {
  // Position and size are forced each frame, so the panels follow the meeting window when it is
  // resized. As usual with ImGui, the caller must call `ImGui::End()` even when this returns
  // false.
  ImGui::SetNextWindowPos(v2(b.x0, b.y0), ImGuiCond_Always);
  // ImGui reads a size of 0 as "fit to content", so an empty box is given at least 1 pixel per
  // axis.
  ImGui::SetNextWindowSize(v2(std::max(b.w(), 1.0f), std::max(b.h(), 1.0f)), ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, f4(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  const bool shown = ImGui::Begin(id, nullptr, PANEL_FLAGS);
  // The window took over its style values in `Begin`, so they are popped at once and do not leak
  // into child windows or popups opened from the panel.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  capture_scope_begin();
  return shown;
}

void separator_line(const Box& b, float y, const MeetPalette& pal) {
  // Draws into the current window, so it must be called between `Begin` and `End`; the coordinates
  // are screen coordinates.
  ImGui::GetWindowDrawList()->AddLine(v2(b.x0, y), v2(b.x1, y), col(pal.theme[5]), 1);
}

void top_bar(const Box& b, const MeetView& view, const MeetPalette& pal, std::vector<MeetAction>& actions) {
  if (begin_panel("##meet_top", b, pal.theme[0], v2(12, 8))) {
    // One pixel above the lower edge, because a line at `y1` itself would fall outside the panel
    // and be clipped.
    separator_line(b, b.y1 - 1, pal);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Rgba accent = pal.theme[6];
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Draw list calls do not move the ImGui cursor. The `Dummy` reserves the 24 x 24 square that
    // the next two lines paint at the position saved before it.
    ImGui::Dummy(v2(24, 24));
    dl->AddRectFilled(p, v2(p.x + 24, p.y + 24), col(scale(accent, 0.16f)), 7);
    paint_icon_in("cam", accent, Box{p.x + 5, p.y + 5, p.x + 19, p.y + 19});
    ImGui::SameLine(0, 2);
    const ImVec2 q = ImGui::GetCursorScreenPos();
    ImFont* strong = font_for(FontFamily::Head, 14);
    const char* product = "Quorvantel";
    draw_text(dl, strong, 14, q.x, q.y + 5, col(pal.theme[11]), product);
    // Reserves the width of the name just painted, measured in the same font; without a loaded
    // heading font the general text measure stands in.
    ImGui::Dummy(v2(strong ? strong->CalcTextSizeA(14, FLT_MAX, 0, product).x : text_width(14, product), 24));
    ImGui::SameLine(0, 6);
    // Chips that do not fit whole before the participant chip (which always stays at the right)
    // are left out, the least telling first (rate, host), then the title is shortened, and then
    // encryption, connection state and invitation go too.
    const std::string people = participant_count_text(view.tiles.size());
    // Measured before the other chips, since the space it needs is taken off their room first.
    const float people_w = status_chip_width(people, true);
    const ImVec2 wmin = ImGui::GetWindowPos();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    // The content region maximum is relative to the window and the cursor is in screen
    // coordinates, hence the added `wmin.x`. With a window at x 0, a content edge at 1188, a 60
    // wide participant chip, a gap of 8 and the cursor at 130, the room is 1188 - 60 - 8 - 130 =
    // 990.
    const float room = wmin.x + ImGui::GetWindowContentRegionMax().x - people_w - gap - ImGui::GetCursorScreenPos().x;
    const char* e2e = view.e2e ? "E2E: an" : "E2E: aus (Server sieht Medien)";
    struct Chip {
      const char* id;
      std::optional<std::string_view> icon;
      std::string text;
      std::uint8_t kind;
      bool shown = true;
    };
    // The array order is the drawing order from left to right, and the drop loops below address
    // the chips by index: 0 invitation, 1 host, 2 path, 3 encryption, 4 rate. Moving or inserting
    // an entry means adapting those indices. The host chip starts hidden for non-hosts, the rate
    // chip while its text is empty.
    Chip chips[] = {{"chip_invite", "link", "Einladung", 0},
                    {"chip_host", "crown", "Gastgeber", 1, view.is_host},
                    {"chip_path", "signal", view.path_text, view.path_kind},
                    {"chip_e2e", "shield", e2e, static_cast<std::uint8_t>(view.e2e ? 1 : 2)},
                    {"chip_rate", std::nullopt, view.bitrate_text, 0, !view.bitrate_text.empty()}};
    std::string title = title_chip_text(view.title, view.room_id);
    // Width of the title plus the chips still shown, each with its leading gap. It captures by
    // reference, so each call measures the current title and flags; the loops below rely on that
    // to stop as soon as everything fits.
    const auto used = [&] {
      float w = status_chip_width(title, false);
      for (const Chip& c : chips)
        if (c.shown) w += gap + status_chip_width(c.text, c.icon.has_value());
      return w;
    };
    for (const std::size_t drop : {4u, 1u})
      if (used() > room) chips[drop].shown = false;
    // Shortens by one character per pass and stops at 12: a title of 15 characters is tried at 14,
    // 13 and 12. A title of 12 or fewer is left as it is.
    for (std::size_t n = char_count(title); n > 12 && used() > room; --n) title = truncate_chars(title, n - 1);
    for (const std::size_t drop : {3u, 2u, 0u})
      if (used() > room) chips[drop].shown = false;
    // If even the shortened title alone is too wide, nothing is drawn here and the bar keeps just
    // the logo, the name and the participant chip.
    if (used() <= room) {
      status_chip(pal, "chip_title", std::nullopt, title, 0, false);
      for (const Chip& c : chips) {
        if (!c.shown) continue;
        ImGui::SameLine();
        const Response r = status_chip(pal, c.id, c.icon, c.text, c.kind, std::string_view(c.id) == "chip_invite");
        if (std::string_view(c.id) == "chip_invite") {
          if (r.hovered) hover_text("Einladung in die Zwischenablage");
          if (r.clicked) actions.push_back(CopyInvitation{});
        } else if (std::string_view(c.id) == "chip_path" && r.hovered) {
          hover_text("Welcher Weg gerade benutzt wird");
        }
      }
    }
    ImGui::SameLine();
    const float right = ImGui::GetWindowContentRegionMax().x;
    // `SetCursorPosX` is relative to the window, unlike the screen coordinates above. The lower
    // bound of 0 keeps the chip from starting left of a very narrow window.
    ImGui::SetCursorPosX(std::max(right - people_w, 0.0f));
    const Response who = status_chip(pal, "chip_people", "people", people, 0, false);
    if (who.hovered) hover_text("Wer gerade im Raum ist");
  }
  ImGui::End();
}

void controls_bar(const Box& b, const MeetView& view, MeetUiState& ui, const MeetPalette& pal,
                  std::vector<MeetAction>& actions) {
  if (begin_panel("##meet_controls", b, pal.theme[0], v2(12, 8))) {
    separator_line(b, b.y0, pal);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(8, 8));
    const bool sharing = !view.sharers.empty();
    const float avail = ImGui::GetContentRegionAvail().x;
    // Must agree with the buttons placed below: nine in any case, two more while a screen is
    // shared and two more for the host. Row length, lead and button width are all derived from it.
    const std::size_t count = control_count(sharing, view.is_host);
    const std::size_t per_row = controls_per_row(avail, count);
    const float lead = controls_lead(avail, count);
    const float bw = control_button_width(avail, count);
    const auto button = [&](std::string_view icon_name, std::string_view label, int style,
                            std::optional<std::uint32_t> badge = std::nullopt) {
      return control_button(pal, icon_name, label, style, badge, bw);
    };
    // The spacer shifts the first row only; later rows start at the left padding.
    if (lead > 0) ImGui::Dummy(v2(lead, 1));
    std::size_t placed = 0;
    // Call it exactly once before each button, as it counts them. With 5 per row, the buttons
    // after the 5th and the 10th start new rows. `per_row` must not be 0, since it is the divisor.
    const auto next = [&] {
      // Without SameLine the next button starts a new row.
      if (placed == 0 ? lead > 0 : placed % per_row != 0) ImGui::SameLine();
      ++placed;
    };
    const auto tip = [](const Response& r, std::string_view text) {
      if (r.hovered) hover_text(text);
    };
    next();
    Response r = button(view.mic_muted ? "mic-off" : "mic", "Mikro", view.mic_muted ? 2 : 0);
    tip(r, view.mic_muted ? "Stummschaltung aufheben" : "Stummschalten");
    // The action carries the wanted state, not a toggle. The button keeps its look until a later
    // view reports the change; the camera, control and hand buttons work the same way.
    if (r.clicked) actions.push_back(MuteMic{!view.mic_muted});
    next();
    if (button(view.camera_on ? "cam" : "cam-off", "Kamera", view.camera_on ? 0 : 2).clicked)
      actions.push_back(CameraOn{!view.camera_on});
    next();
    if (button(view.screen_on ? "screen-off" : "screen", "Bildschirm", view.screen_on ? 1 : 0).clicked) {
      if (view.screen_on) actions.push_back(ShareScreen{false});
      else if (view.monitors.size() > 1) ui.picker_open = true;
      else actions.push_back(ShareMonitor{0});
    }
    next();
    r = button("keyboard", "Steuerung", view.remote_allowed ? 1 : 0);
    tip(r, "Andere d\u00fcrfen diesen PC mit Quorvantel steuern");
    if (r.clicked) actions.push_back(AllowControl{!view.remote_allowed});
    next();
    r = button(ui.pip_open ? "pip" : "pip-off", "Bild im Bild", ui.pip_open ? 1 : 0);
    tip(r, "Kleines Fenster mit den anderen - bleibt sichtbar, wenn du deinen Bildschirm teilst");
    if (r.clicked) ui.pip_open = !ui.pip_open;
    if (sharing) {
      next();
      // The label names the current placement, while a click moves on to the next: right, below,
      // off, then right again.
      const char* strip = ui.camera_strip == CameraStrip::Below ? "Kameras unten"
                          : ui.camera_strip == CameraStrip::Off ? "Kameras aus"
                                                                 : "Kameras rechts";
      r = button("layout", strip, ui.camera_strip == CameraStrip::Off ? 2 : 0);
      tip(r, "Wohin mit den Kameras, w\u00e4hrend ein Bildschirm geteilt wird?");
      if (r.clicked)
        ui.camera_strip = ui.camera_strip == CameraStrip::Right   ? CameraStrip::Below
                          : ui.camera_strip == CameraStrip::Below ? CameraStrip::Off
                                                                  : CameraStrip::Right;
      next();
      r = button(ui.screen_full ? "shrink" : "full", "Vollbild", ui.screen_full ? 1 : 0);
      tip(r, "Geteilten Bildschirm gro\u00df auf die ganze Fl\u00e4che");
      if (r.clicked) ui.screen_full = !ui.screen_full;
    }
    next();
    if (button("hand", "Hand", view.hand_up ? 1 : 0).clicked) actions.push_back(RaiseHand{!view.hand_up});
    next();
    r = button("settings", "Einstellungen", ui.settings_open ? 1 : 0);
    tip(r, "Kamera, Mikrofon und Lautsprecher umstellen");
    if (r.clicked) ui.settings_open = !ui.settings_open;
    next();
    if (button("chat", "Chat", ui.side_open ? 1 : 0, view.unread_chat).clicked) {
      // This toggles the whole panel, so a click while the people tab is open closes it instead of
      // switching tabs. The chat tab is set either way and shows at the next opening.
      ui.side_open = !ui.side_open;
      ui.side_tab = SideTab::Chat;
    }
    if (view.is_host) {
      next();
      r = button("muteall", "Alle stumm", 0);
      tip(r, "Alle Teilnehmer stummschalten");
      if (r.clicked) actions.push_back(MuteAll{});
      next();
      r = button("end", "Beenden", 3);
      tip(r, "Meeting f\u00fcr ALLE beenden");
      if (r.clicked) actions.push_back(EndForAll{});
    }
    next();
    if (button("leave", "Verlassen", 3).clicked) actions.push_back(LeaveMeeting{});
    ImGui::PopStyleVar();
  }
  ImGui::End();
}

void waiting_notice(const MeetScreen& screen, const MeetView& view, MeetUiState& ui, const MeetPalette& pal,
                    std::vector<MeetAction>& actions) {
  // The pivot (0.5, 0) centres the notice on the given x whatever its automatic width. `screen` is
  // already narrowed by the side panel: 1200 wide with a 300 wide panel puts the centre at 450.
  ImGui::SetNextWindowPos(v2(screen.x + screen.width / 2, screen.y + 56), ImGuiCond_Always, v2(0.5f, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, f4(pal.theme[2]));
  ImGui::PushStyleColor(ImGuiCol_Border, f4(pal.theme[6]));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 20);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v2(12, 8));
  const bool shown = ImGui::Begin("##waiting_notice", nullptr,
                                  ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  capture_scope_begin();
  if (shown) {
    // Repeated each frame so that windows raised in the meantime do not cover the notice.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    small_icon("user", pal.theme[6]);
    ImGui::SameLine();
    const std::string text = waiting_notice_text(view.waiting);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    paint_text(ImGui::GetWindowDrawList(), 12.5f, p.x, p.y + 1, pal.theme[11], text);
    ImGui::Dummy(v2(text_width(12.5f, text), 15));
    ImGui::SameLine();
    if (small_button(pal, "notice_admit_all", "Alle einlassen", true)) actions.push_back(AdmitAll{});
    ImGui::SameLine();
    if (small_button(pal, "notice_show", "Ansehen", false)) {
      // The side panel has already had its turn in this frame, so it appears with the next one.
      ui.side_open = true;
      ui.side_tab = SideTab::People;
    }
  }
  ImGui::End();
}

}  // namespace

std::vector<MeetAction> meeting_view(const MeetScreen& screen, const MeetView& view, MeetUiState& ui,
                                     const MeetTextures& textures) {
  std::vector<MeetAction> actions;
  const MeetPalette pal = make_palette(current_theme());
  const Box whole{screen.x, screen.y, screen.x + screen.width, screen.y + screen.height};
  // Returns before any `Begin`, so there is nothing to close and no action to report.
  if (!valid_box(whole)) return actions;
  const float top_h = std::min(TOP_BAR_HEIGHT, whole.h());
  const std::size_t buttons = control_count(!view.sharers.empty(), view.is_host);
  // The 24 is the controls panel's padding of 12 on both sides. `controls_bar` works out its rows
  // from the remaining content width, so changing the padding there without this number could give
  // a bar height for the wrong number of rows.
  const float bar_h = controls_bar_height(buttons, controls_per_row(whole.w() - 24, buttons));
  // When the window is too low for both bars, the top bar keeps its height and the controls get
  // what is left, down to 0.
  const float bottom_h = std::min(bar_h, std::max(whole.h() - top_h, 0.0f));
  const Box top{whole.x0, whole.y0, whole.x1, whole.y0 + top_h};
  const Box bottom{whole.x0, whole.y1 - bottom_h, whole.x1, whole.y1};
  top_bar(top, view, pal, actions);
  // Runs before the side panel, the settings, the picker and the tiles, so its buttons take effect
  // on them in the same frame.
  controls_bar(bottom, view, ui, pal, actions);
  float right = whole.x1;
  if (ui.side_open) {
    const float w = side_panel_width(screen.width);
    const Box side{whole.x1 - w, top.y1, whole.x1, bottom.y0};
    right = side.x0;
    if (begin_panel("##meet_side", side, pal.theme[0], v2(0, 0))) {
      ImGui::GetWindowDrawList()->AddLine(v2(side.x0, side.y0), v2(side.x0, side.y1), col(pal.theme[5]), 1);
      side_panel(view, ui, pal, actions);
    }
    ImGui::End();
  }
  // The banner sits over the tile area, clear of the side panel and its tabs.
  if (!view.waiting.empty()) waiting_notice(MeetScreen{screen.x, screen.y, right - screen.x, screen.height}, view, ui, pal, actions);
  if (ui.settings_open) settings_window(screen, view, ui, pal, actions);
  if (ui.picker_open) screen_picker(screen, view, ui, pal, actions);
  // Needs the complete list, so it follows the parts that queue actions. It comes before
  // `confirm_window`, so that what that window adds does not pass through the hold again in this
  // frame.
  hold_for_confirmation(view, ui, actions);
  if (ui.confirm) confirm_window(screen, ui, pal, actions);
  // What the bars and the side panel leave over. In a very small window this can be empty, and the
  // tiles are then skipped.
  const Box centre{whole.x0, top.y1, right, bottom.y0};
  if (valid_box(centre)) {
    if (begin_panel("##meet_tiles", centre, pal.theme[0], v2(0, 0))) {
      // The tile area lies behind every other part of the window.
      ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
      meeting_layout(view, ui, textures, pal);
    }
    ImGui::End();
  }
  return actions;
}

}  // namespace qx::meetui
