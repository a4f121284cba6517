// The session toolbar: disconnect, mode, monitor, resolution, sound, files, keys, full screen,
// statistics and the grab state. It records choices; the session window carries them out.
#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/row_fit.h"
#include "ui/session_screens.h"
#include "ui/texts.h"
#include "ui/widgets.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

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

namespace {

// The toolbar's controls in the row's order. The row shows what fits its width; the rest stands
// in the overflow menu at the row's end, so that every control stays within reach.
enum class Tool { Grip, Disconnect, Mode, Monitors, Resolution, Sound, Files, Keys, Screen, Stats, Escape, Grab };

// How a control is drawn: in the row, in the row in its short form, or as a line of the menu.
enum class Form { Row, Short, Menu };

constexpr float SEPARATOR = 13.0f;  // a separator with its spacing on both sides
constexpr float ROW_ICON = 16.0f;

// What one frame of the toolbar reads, copied once.
struct Bar {
  App& app;
  SharedState& shared;
  ToolbarActions& actions;
  bool floating;
  Theme t;
  SessionStats stats;
  std::vector<MonitorEntry> monitors;
  std::pair<std::uint32_t, std::uint32_t> screen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> host_sizes;
  bool game;
  std::uint8_t monitor;
  std::string path;
  bool grabbed;
};

float text_width(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }
float button_width(std::string_view text) { return text_width(text) + 2 * ImGui::GetStyle().FramePadding.x; }
float label_width(std::string_view text, float size) {
  return font_for(FontFamily::Ui, size)->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}
float grab_text_size() { return 14.0f * text_scale_now(); }

std::string_view grab_text(const Bar& b) { return ui_text(b.grabbed ? "sess.grabbed" : "sess.not_grabbed"); }
Rgba grab_colour(const Bar& b) { return b.grabbed ? b.t.ok : Rgba{230, 190, 90, 255}; }

std::string monitor_text(const Bar& b) {
  return monitor_closed_label(b.monitor, b.monitors, b.floating, std::string(ui_text("sess.screen")));
}
float monitor_width(const Bar& b, const std::string& closed) { return combo_width(closed, b.floating ? 140.0f : 220.0f); }

bool any_choice(const ToolbarActions& a) {
  return a.chosen_resolution || a.chosen_mode || a.chosen_monitor || a.chosen_special || a.disconnect_clicked ||
         a.send_files_clicked || a.open_folder_clicked || a.fullscreen_toggled || a.pin_toggled;
}

// The controls of this frame with their widths and how readily they give way. Short forms are
// taken figures first, then the mode caption, then the grab state; into the menu go the key
// hint, the figures, the resolution and monitor lists, the key and file menus, the sound
// switches, full screen and last the mode buttons. Disconnect and the grab state always stay.
std::vector<std::pair<Tool, RowItem>> row_tools(const Bar& b) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  std::vector<std::pair<Tool, RowItem>> tools;
  auto add = [&tools](Tool tool, float width, int priority, bool movable = true, float short_width = -1, int short_priority = 0) {
    tools.push_back({tool, RowItem{width, short_width, priority, short_priority, movable}});
  };
  constexpr int STAYS = 100;
  if (b.floating) add(Tool::Grip, 16 + 2, STAYS, false);
  add(Tool::Disconnect, button_width(ui_text("sess.disconnect")), STAYS, false);
  const float mode = SEPARATOR + button_width(ui_text("sess.mode_admin")) + gap + button_width(ui_text("sess.mode_game"));
  if (b.floating) add(Tool::Mode, mode, 9);
  else add(Tool::Mode, mode + text_width(ui_text("sess.mode")) + gap, 9, true, mode, 1);
  if (b.monitors.size() >= 2) add(Tool::Monitors, SEPARATOR + monitor_width(b, monitor_text(b)), 3);
  add(Tool::Resolution, SEPARATOR + combo_width(resolution_label(b.screen), 110.0f), 2);
  add(Tool::Sound, SEPARATOR + 2 * (ROW_ICON + 14) + gap, 6);
  add(Tool::Files, SEPARATOR + button_width(ui_text("sess.files")), 5);
  add(Tool::Keys, SEPARATOR + button_width(ui_text("sess.keys")), 4);
  add(Tool::Screen, SEPARATOR + ROW_ICON + 14 + (b.app.session_fullscreen ? gap + 15 + 14 : 0.0f), 7);
  const float stats = SEPARATOR + text_width(stats_label(b.floating, b.stats, b.screen, b.path));
  if (b.floating) add(Tool::Stats, stats, 1);
  else add(Tool::Stats, stats, 1, true, SEPARATOR + text_width(stats_label(true, b.stats, b.screen, b.path)), 0);
  if (!b.floating && !b.game) add(Tool::Escape, SEPARATOR + label_width(ui_text("sess.escape"), 11.0f), 0);
  if (b.game) add(Tool::Grab, SEPARATOR + label_width(grab_text(b), grab_text_size()), STAYS, false, SEPARATOR + ROW_ICON, 2);
  return tools;
}

// Text at a size of its own, centred on the height of the row's controls.
void row_text(std::string_view text, float size, Rgba colour) {
  ImFont* font = font_for(FontFamily::Ui, size);
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  ImGui::Dummy(ImVec2(extent.x, std::max(h, extent.y)));
  draw_text(ImGui::GetWindowDrawList(), font, size, at.x, at.y + std::max(0.0f, (h - extent.y) / 2), packed(colour), text);
}

// A menu button and its menu: a label, and the menu's entries drawn by `entries`.
template <typename Entries>
void menu_button(const char* text_key, const char* button_id, const char* menu_id, Entries entries) {
  const std::string label = std::string(ui_text(text_key)) + button_id;
  if (ImGui::Button(label.c_str())) ImGui::OpenPopup(menu_id);
  hand_on_hover();
  if (begin_menu_popup(menu_id)) {
    entries();
    end_menu_popup();
  }
}

void draw_tool(Bar& b, Tool tool, Form form) {
  ToolbarActions& actions = b.actions;
  const bool row = form != Form::Menu;
  switch (tool) {
    case Tool::Grip: {
      ImGui::InvisibleButton("##grip", ImVec2(16, 22));
      const ImVec2 min = ImGui::GetItemRectMin();
      paint_icon(icon("grip", b.t.muted, 14), ImVec2(min.x + 1, min.y + 4), ImVec2(min.x + 15, min.y + 18));
      if (ImGui::IsItemActive()) actions.bar_drag += ImGui::GetIO().MouseDelta.x;
      if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
        if (!ImGui::IsItemActive()) tooltip_text(ui_text("sess.move_bar"));
      }
      ImGui::SameLine(0, 2);
      break;
    }
    case Tool::Disconnect:
      if (ImGui::Button((std::string(ui_text("sess.disconnect")) + "###disconnect").c_str())) actions.disconnect_clicked = true;
      hand_on_hover();
      break;
    case Tool::Mode: {
      // The caption stands in the normal form's full row and in the menu.
      if (form == Form::Menu || (form == Form::Row && !b.floating)) {
        ImGui::AlignTextToFramePadding();
        const std::string_view caption = ui_text("sess.mode");
        ImGui::TextUnformatted(caption.data(), caption.data() + caption.size());
        ImGui::SameLine();
      }
      const std::string admin = std::string(ui_text("sess.mode_admin")) + "###mode_admin";
      ImGui::PushStyleColor(ImGuiCol_Button, !b.game ? vec(scaled(b.t.accent, 0.35f)) : vec(b.t.raised));
      if (ImGui::Button(admin.c_str()) && b.game) actions.chosen_mode = 0;
      ImGui::PopStyleColor();
      hand_on_hover();
      if (ImGui::IsItemHovered()) tooltip_text(ui_text("sess.mode_admin_tip"));
      ImGui::SameLine();
      const std::string play = std::string(ui_text("sess.mode_game")) + "###mode_game";
      ImGui::PushStyleColor(ImGuiCol_Button, b.game ? vec(scaled(b.t.accent, 0.35f)) : vec(b.t.raised));
      if (ImGui::Button(play.c_str()) && !b.game) actions.chosen_mode = 1;
      ImGui::PopStyleColor();
      hand_on_hover();
      if (ImGui::IsItemHovered()) tooltip_text(ui_text("sess.mode_game_tip"));
      break;
    }
    case Tool::Monitors: {
      const std::string closed = monitor_text(b);
      ImGui::SetNextItemWidth(monitor_width(b, closed));
      if (ImGui::BeginCombo("##monitor", closed.c_str())) {
        for (std::size_t k = 0; k < b.monitors.size(); ++k)
          if (selectable(monitor_label(k, b.monitors[k], b.floating), k == b.monitor, static_cast<int>(k)))
            actions.chosen_monitor = static_cast<std::uint8_t>(k);
        ImGui::EndCombo();
      }
      break;
    }
    case Tool::Resolution: {
      const std::string shown_size = resolution_label(b.screen);
      ImGui::SetNextItemWidth(combo_width(shown_size, 110.0f));
      if (ImGui::BeginCombo("##resolution", shown_size.c_str())) {
        // A host that offers no sizes cannot change its own (this platform's hosts never do):
        // the list says so instead of offering choices that change nothing.
        if (b.host_sizes.empty()) {
          const std::string_view fixed = ui_text("sess.res_fixed");
          ImGui::TextDisabled("%.*s", static_cast<int>(fixed.size()), fixed.data());
        }
        const auto entries = b.host_sizes;
        for (std::size_t k = 0; k < entries.size(); ++k)
          if (selectable(resolution_label(entries[k]), entries[k] == b.screen, static_cast<int>(k)))
            actions.chosen_resolution = entries[k];
        ImGui::EndCombo();
      }
      break;
    }
    case Tool::Sound: audio_toggles(b.shared, ROW_ICON); break;
    case Tool::Files:
      menu_button("sess.files", "###files", "##files_menu", [&actions] {
        if (ImGui::Button((std::string(ui_text("sess.send_file")) + "###send_file").c_str())) {
          actions.send_files_clicked = true;
          ImGui::CloseCurrentPopup();
        }
        if (ImGui::Button((std::string(ui_text("sess.open_dir")) + "###open_dir").c_str())) {
          actions.open_folder_clicked = true;
          ImGui::CloseCurrentPopup();
        }
        weak_hint(ui_text("sess.drop_tip"));
      });
      break;
    case Tool::Keys:
      menu_button("sess.keys", "###keys", "##keys_menu", [&actions] {
        for (const auto& entry : KEY_MENU) {
          if (ImGui::Button(entry.label)) {
            actions.chosen_special = entry.code;
            ImGui::CloseCurrentPopup();
          }
        }
      });
      break;
    case Tool::Screen: {
      const bool full = b.app.session_fullscreen;
      const std::string_view tip = ui_text(full ? "sess.full_off" : "sess.full_on");
      if (row) {
        if (icon_toggle(full ? "shrink" : "expand", false, tip, ROW_ICON)) actions.fullscreen_toggled = true;
      } else if (ImGui::Button((std::string(tip) + "###screen").c_str())) {
        actions.fullscreen_toggled = true;
      }
      if (full) {
        ImGui::SameLine();
        if (icon_toggle("pin", b.app.session_ui.window.bar_pinned, ui_text("sess.pin"), 15.0f)) actions.pin_toggled = true;
      }
      break;
    }
    case Tool::Stats: {
      ImGui::AlignTextToFramePadding();
      // The short figures stand in the floating form and in a narrow row; the tooltip has all.
      const std::string label = stats_label(b.floating || form == Form::Short, b.stats, b.screen, b.path);
      ImGui::TextUnformatted(label.c_str());
      if (ImGui::IsItemHovered()) tooltip_text(stats_tooltip(b.stats, b.screen, b.path));
      break;
    }
    case Tool::Escape:
      row_text(ui_text("sess.escape"), 11.0f, b.t.muted);
      if (ImGui::IsItemHovered()) tooltip_text(ui_text("sess.escape_tip"));
      break;
    case Tool::Grab:
      if (form == Form::Short) {
        // The state as a coloured icon; its text in the tooltip.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float h = ImGui::GetFrameHeight();
        ImGui::Dummy(ImVec2(ROW_ICON, h));
        const float y = at.y + (h - ROW_ICON) / 2;
        paint_icon(icon("gamepad", grab_colour(b), ROW_ICON), ImVec2(at.x, y), ImVec2(at.x + ROW_ICON, y + ROW_ICON));
        if (ImGui::IsItemHovered()) tooltip_text(grab_text(b));
      } else {
        row_text(grab_text(b), grab_text_size(), grab_colour(b));
      }
      break;
  }
}

}  // namespace

void session_toolbar(App& app, ToolbarActions& actions, bool floating) {
  if (!app.shared) return;
  SharedState& shared = *app.shared;
  Bar b{app,
        shared,
        actions,
        floating,
        current_theme(),
        shared.session_stats.get(),
        shared.remote_monitors.get(),
        bounded_screen(shared.remote_screen.get()),
        shared.remote_resolutions.get(),
        shared.game_mode.load(),
        shared.monitor_index.load(),
        std::string(ui_text(shared.direct_path.load() ? "sess.direct" : "sess.via_relay")),
        input_grabbed.load()};

  // The floating bar sizes itself to its content and stands inside the window with its margins.
  const float room = floating ? ImGui::GetIO().DisplaySize.x - 2 * (8 + 1) - 4 : ImGui::GetContentRegionAvail().x;
  const auto tools = row_tools(b);
  std::vector<RowItem> items;
  for (const auto& entry : tools) items.push_back(entry.second);
  const RowFit fit = fit_row(items, room, SEPARATOR + ROW_ICON + 14);

  bool first = true;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (fit.places[i] == RowPlace::Overflow) continue;
    const Tool tool = tools[i].first;
    if (!first && tool != Tool::Disconnect) separator();
    if (tool != Tool::Grip) first = false;
    draw_tool(b, tool, fit.places[i] == RowPlace::Short ? Form::Short : Form::Row);
  }
  if (!fit.overflow) return;

  separator();
  if (toolbar_icon_button("dots", ROW_ICON, b.t.muted, ImGui::IsPopupOpen("##more_menu"))) ImGui::OpenPopup("##more_menu");
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("sess.more"));
  if (begin_menu_popup("##more_menu")) {
    for (std::size_t i = 0; i < tools.size(); ++i)
      if (fit.places[i] == RowPlace::Overflow) draw_tool(b, tools[i].first, Form::Menu);
    // A choice made here ends the menu, as it ends the toolbar's own menus.
    if (any_choice(actions)) ImGui::CloseCurrentPopup();
    end_menu_popup();
  }
}

}  // namespace qx
