// The session toolbar: disconnect, mode, monitor, resolution, sound, files, keys, full screen,
// statistics and the grab state. It records choices; the session window carries them out.
#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/session_screens.h"
#include "ui/texts.h"
#include "ui/widgets.h"
#include "ui/window/fonts.h"

namespace qx {

namespace {

ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

void separator() {
  ImGui::SameLine(0, 6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 2), ImVec2(p.x, p.y + h - 2), packed(current_theme().border));
  ImGui::Dummy(ImVec2(1, h));
  ImGui::SameLine(0, 6);
}

void hand_on_hover() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

void weak_hint(std::string_view text) { ui_label(text, 11.0f, current_theme().muted); }

// Text as it stands (never a format) in a selectable of the toolkit.
bool selectable(const std::string& text, bool selected, int id) {
  ImGui::PushID(id);
  const bool clicked = ImGui::Selectable(text.c_str(), selected);
  ImGui::PopID();
  return clicked;
}

}  // namespace

bool icon_toggle(std::string_view icon_name, bool selected, std::string_view tooltip, float icon_size) {
  const Theme t = current_theme();
  ImGui::PushID(icon_name.data(), icon_name.data() + icon_name.size());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  ImGui::PushStyleColor(ImGuiCol_Button, selected ? vec(scaled(t.accent, 0.16f)) : ImVec4(0, 0, 0, 0));
  const ImVec2 size(icon_size + 14, icon_size + 11);
  const bool clicked = ImGui::Button("##toggle", size);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 pad((size.x - icon_size) / 2, (size.y - icon_size) / 2);
  paint_icon(icon(icon_name, selected ? t.accent : t.muted, icon_size), ImVec2(min.x + pad.x, min.y + pad.y),
             ImVec2(min.x + pad.x + icon_size, min.y + pad.y + icon_size));
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopID();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    tooltip_text(tooltip);
  }
  return clicked;
}

void audio_toggles(SharedState& shared, float icon_size) {
  AudioControl& audio = *shared.audio_control;
  const bool mic = audio.mic_on.load();
  if (icon_toggle(mic ? "mic" : "mic-off", mic, ui_text(mic ? "sess.mic_on" : "sess.mic_off"), icon_size))
    audio.mic_on.store(!mic);
  ImGui::SameLine();
  const bool sound = audio.sound_on.load();
  if (icon_toggle(sound ? "sound" : "sound-off", sound, ui_text(sound ? "sess.snd_on" : "sess.snd_off"), icon_size))
    audio.sound_on.store(!sound);
}

void session_toolbar(App& app, ToolbarActions& actions, bool floating) {
  if (!app.shared) return;
  SharedState& shared = *app.shared;
  const Theme t = current_theme();
  const SessionStats stats = shared.session_stats.get();
  const std::vector<MonitorEntry> monitors = shared.remote_monitors.get();
  const auto screen = bounded_screen(shared.remote_screen.get());
  const auto host_sizes = shared.remote_resolutions.get();
  const bool game = shared.game_mode.load();
  const std::uint8_t monitor = shared.monitor_index.load();
  const bool direct = shared.direct_path.load();

  // 1. Grip (floating form).
  if (floating) {
    ImGui::InvisibleButton("##grip", ImVec2(16, 22));
    const ImVec2 min = ImGui::GetItemRectMin();
    paint_icon(icon("grip", t.muted, 14), ImVec2(min.x + 1, min.y + 4), ImVec2(min.x + 15, min.y + 18));
    if (ImGui::IsItemActive()) actions.bar_drag += ImGui::GetIO().MouseDelta.x;
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
      if (!ImGui::IsItemActive()) tooltip_text(ui_text("sess.move_bar"));
    }
    ImGui::SameLine(0, 2);
  }

  // 2. Disconnect.
  if (ImGui::Button((std::string(ui_text("sess.disconnect")) + "###disconnect").c_str())) actions.disconnect_clicked = true;
  hand_on_hover();
  separator();

  // How tight the row was in the last frame: 0 shows everything; 1 leaves out the mode caption
  // and shows the short figures; 2 also leaves out the key hint and shortens the grab state.
  // A new window width starts from 0 again.
  int tight = 0;
  if (!floating) {
    ImGuiWindow* row = ImGui::GetCurrentWindow();
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID tight_key = ImGui::GetID("##row_tight");
    const ImGuiID width_key = ImGui::GetID("##row_width");
    const float room = row->Size.x - 2 * row->WindowPadding.x;
    tight = memory->GetInt(tight_key, 0);
    if (memory->GetFloat(width_key, -1.0f) != room) tight = 0;
    else if (row->ContentSize.x > room + 0.5f && tight < 2) ++tight;
    memory->SetInt(tight_key, tight);
    memory->SetFloat(width_key, room);
  }

  // 4.-6. Mode.
  if (!floating && tight < 1) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(ui_text("sess.mode").data(), ui_text("sess.mode").data() + ui_text("sess.mode").size());
    ImGui::SameLine();
  }
  {
    const std::string admin = std::string(ui_text("sess.mode_admin")) + "###mode_admin";
    ImGui::PushStyleColor(ImGuiCol_Button, !game ? vec(scaled(t.accent, 0.35f)) : vec(t.raised));
    if (ImGui::Button(admin.c_str()) && game) actions.chosen_mode = 0;
    ImGui::PopStyleColor();
    hand_on_hover();
    if (ImGui::IsItemHovered()) tooltip_text(ui_text("sess.mode_admin_tip"));
    ImGui::SameLine();
    const std::string play = std::string(ui_text("sess.mode_game")) + "###mode_game";
    ImGui::PushStyleColor(ImGuiCol_Button, game ? vec(scaled(t.accent, 0.35f)) : vec(t.raised));
    if (ImGui::Button(play.c_str()) && !game) actions.chosen_mode = 1;
    ImGui::PopStyleColor();
    hand_on_hover();
    if (ImGui::IsItemHovered()) tooltip_text(ui_text("sess.mode_game_tip"));
  }

  // 7. Monitors.
  if (monitors.size() >= 2) {
    separator();
    const std::string closed = monitor_closed_label(monitor, monitors, floating, std::string(ui_text("sess.screen")));
    ImGui::SetNextItemWidth(combo_width(closed, floating ? 140.0f : 220.0f));
    if (ImGui::BeginCombo("##monitor", closed.c_str())) {
      for (std::size_t k = 0; k < monitors.size(); ++k)
        if (selectable(monitor_label(k, monitors[k], floating), k == monitor, static_cast<int>(k)))
          actions.chosen_monitor = static_cast<std::uint8_t>(k);
      ImGui::EndCombo();
    }
  }

  // 8. Resolution.
  separator();
  const std::string shown_size = resolution_label(screen);
  ImGui::SetNextItemWidth(combo_width(shown_size, 110.0f));
  if (ImGui::BeginCombo("##resolution", shown_size.c_str())) {
    const auto entries = resolution_entries(host_sizes);
    for (std::size_t k = 0; k < entries.size(); ++k)
      if (selectable(resolution_label(entries[k]), entries[k] == screen, static_cast<int>(k)))
        actions.chosen_resolution = entries[k];
    ImGui::EndCombo();
  }

  // 9. Sound.
  separator();
  audio_toggles(shared, 16.0f);

  // 10. Files.
  separator();
  const std::string files = std::string(ui_text("sess.files")) + "###files";
  if (ImGui::Button(files.c_str())) ImGui::OpenPopup("##files_menu");
  hand_on_hover();
  if (begin_menu_popup("##files_menu")) {
    if (ImGui::Button((std::string(ui_text("sess.send_file")) + "###send_file").c_str())) {
      actions.send_files_clicked = true;
      ImGui::CloseCurrentPopup();
    }
    if (ImGui::Button((std::string(ui_text("sess.open_dir")) + "###open_dir").c_str())) {
      actions.open_folder_clicked = true;
      ImGui::CloseCurrentPopup();
    }
    weak_hint(ui_text("sess.drop_tip"));
    end_menu_popup();
  }

  // 11. Keys.
  ImGui::SameLine();
  separator();
  const std::string keys = std::string(ui_text("sess.keys")) + "###keys";
  if (ImGui::Button(keys.c_str())) ImGui::OpenPopup("##keys_menu");
  hand_on_hover();
  if (begin_menu_popup("##keys_menu")) {
    for (const auto& entry : KEY_MENU) {
      if (ImGui::Button(entry.label)) {
        actions.chosen_special = entry.code;
        ImGui::CloseCurrentPopup();
      }
    }
    end_menu_popup();
  }

  // 12.-13. Full screen and pin.
  ImGui::SameLine();
  separator();
  if (icon_toggle(app.session_fullscreen ? "shrink" : "expand", false,
                  ui_text(app.session_fullscreen ? "sess.full_off" : "sess.full_on"), 16.0f))
    actions.fullscreen_toggled = true;
  if (app.session_fullscreen) {
    ImGui::SameLine();
    if (icon_toggle("pin", app.session_ui.window.bar_pinned, ui_text("sess.pin"), 15.0f)) actions.pin_toggled = true;
  }

  // 14. Statistics.
  separator();
  const std::string path = std::string(ui_text(direct ? "sess.direct" : "sess.via_relay"));
  ImGui::AlignTextToFramePadding();
  std::string label = stats_label(floating, stats, screen, path);
  if (!floating) {
    // The row keeps room for what follows (the key hint, or the grab state in game mode); when
    // the long figures do not fit beside it, the short ones stand here and the tooltip has all.
    auto width_at = [](std::string_view text, float size) {
      return font_for(FontFamily::Ui, size)->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
    };
    const float grab_w = std::max(width_at(ui_text("sess.grabbed"), 14.0f * text_scale_now()),
                                  width_at(ui_text("sess.not_grabbed"), 14.0f * text_scale_now()));
    const float after = 13.0f + (game ? grab_w : width_at(ui_text("sess.escape"), 11.0f));
    if (tight >= 1 || ImGui::CalcTextSize(label.c_str()).x > ImGui::GetContentRegionAvail().x - after)
      label = stats_label(true, stats, screen, path);
  }
  ImGui::TextUnformatted(label.c_str());
  if (ImGui::IsItemHovered()) tooltip_text(stats_tooltip(stats, screen, path));

  // 15. Escape hint. In game mode the grab state below names the same key and takes its place:
  // the row has no room for both.
  if (!floating && !game && tight < 2) {
    separator();
    ImGui::AlignTextToFramePadding();
    weak_hint(ui_text("sess.escape"));
    if (ImGui::IsItemHovered()) tooltip_text(ui_text("sess.escape_tip"));
  }

  // 16. Grab state in game mode.
  if (game) {
    separator();
    ImGui::AlignTextToFramePadding();
    // Short form: the state without its key hint (the text before " – ").
    auto shown = [tight](std::string_view text) {
      const std::size_t dash = text.find(" \u2013 ");
      return tight >= 2 && dash != std::string_view::npos ? text.substr(0, dash) : text;
    };
    if (input_grabbed.load()) colored_label(t.ok, shown(ui_text("sess.grabbed")));
    else colored_label(Rgba{230, 190, 90, 255}, shown(ui_text("sess.not_grabbed")));
  }
}

}  // namespace qx
