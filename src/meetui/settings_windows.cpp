// The settings window (devices during a meeting) and the screen picker.
#include <imgui.h>

#include "meetui/meeting_view.h"
#include "meetui/paint.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {

namespace {

// A floating window anchored at the meeting window's centre, 20 px above it. False when
// collapsed (nothing to draw); `open` is cleared when its close button was used.
bool begin_floating(const MeetScreen& screen, const char* title, float width, bool& open, const MeetPalette& pal) {
  // The pivot of 0.5 puts the window's middle on this point, (500, 330) for a meeting window of
  // 1000 x 700 at the origin. It is set in each frame, so the window follows when the meeting
  // window moves or is resized.
  ImGui::SetNextWindowPos(v2(screen.x + screen.width / 2, screen.y + screen.height / 2 - 20), ImGuiCond_Always,
                          v2(0.5f, 0.5f));
  // A height of 0 lets the toolkit fit the window to its contents.
  ImGui::SetNextWindowSize(v2(width, 0), ImGuiCond_Always);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, f4(pal.theme[0]));
  ImGui::PushStyleColor(ImGuiCol_Border, f4(pal.theme[4]));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v2(12, 12));
  // Passing &open gives the title bar its close button. As with begin_panel, the caller must call
  // End whatever this returns.
  const bool shown = ImGui::Begin(title, &open,
                                  ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoCollapse);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  capture_scope_begin();
  return shown;
}

void weak_line(std::string_view text, float size, const MeetPalette& pal) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = paint_text_wrapped(ImGui::GetWindowDrawList(), size, p.x, p.y,
                                     std::max(ImGui::GetContentRegionAvail().x, 40.0f), pal.theme[10], text);
  // The text is painted without moving the layout cursor, so its wrapped height is reserved here.
  ImGui::Dummy(v2(1, h));
}

}  // namespace

// The view is a read-only snapshot: pickers work on local copies of the indices, and a copy that
// differs afterwards becomes an action. The old choice stays in the snapshot until the caller
// passes a new one.
void settings_window(const MeetScreen& screen, const MeetView& view, MeetUiState& ui, const MeetPalette& pal,
                     std::vector<MeetAction>& actions) {
  bool open = true;
  if (begin_floating(screen, "Einstellungen", 340, open, pal)) {
    // Pushed and popped inside the branch, so the style stack stays balanced when the window has
    // nothing to draw.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(6, 6));
    std::uint64_t cam = view.camera_index;
    section_header(pal, "cam", "Kamera");
    device_picker(pal, "set_cam", view.cameras, cam, 300);
    if (cam != view.camera_index) actions.push_back(PickCamera{cam});
    if (!view.camera_info.empty()) weak_line("l\u00e4uft: " + truncate_chars(view.camera_info, 42), 10.5f, pal);

    ImGui::Dummy(v2(0, 6));
    std::uint64_t mic = view.microphone_index;
    section_header(pal, "mic", "Mikrofon");
    device_picker(pal, "set_mic", view.microphones, mic, 300);
    if (mic != view.microphone_index) actions.push_back(PickMicrophone{mic});

    ImGui::Dummy(v2(0, 6));
    std::uint64_t spk = view.speaker_index;
    section_header(pal, "sound", "Lautsprecher");
    device_picker(pal, "set_spk", view.speakers, spk, 300);
    if (spk != view.speaker_index) actions.push_back(PickSpeaker{spk});

    // One known device is enough for the line; the other side of the arrow is then empty.
    if (!view.running_microphone.empty() || !view.running_speaker.empty())
      weak_line("l\u00e4uft: " + truncate_chars(view.running_microphone, 20) + " \u2192 " +
                    truncate_chars(view.running_speaker, 20),
                10.5f, pal);
    ImGui::Dummy(v2(0, 10));
    if (small_button(pal, "rescan", "Ger\u00e4te neu suchen", false)) actions.push_back(RescanDevices{});
    ImGui::SameLine();
    if (small_button(pal, "done", "Fertig", true)) ui.settings_open = false;
    ImGui::Dummy(v2(0, 4));
    weak_line("Beim Wechsel setzt die Echounterdr\u00fcckung kurz aus - das ist normal.", 10, pal);
    ImGui::PopStyleVar();
  }
  ImGui::End();
  // The title bar's button clears just the local flag, so it is carried over here; the Fertig
  // button has cleared ui.settings_open directly.
  if (!open) ui.settings_open = false;
}

void screen_picker(const MeetScreen& screen, const MeetView& view, MeetUiState& ui, const MeetPalette& pal,
                   std::vector<MeetAction>& actions) {
  bool open = true;
  if (begin_floating(screen, "Welchen Bildschirm teilen?", 330, open, pal)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(6, 8));
    // With no monitors the loop adds nothing and just the cancel button remains.
    for (std::size_t i = 0; i < view.monitors.size(); ++i) {
      const MonitorChoice& m = view.monitors[i];
      const std::string text = truncate_chars(m.name, 26) + "  \u00b7  " + std::to_string(m.width) + "\u00d7" +
                               std::to_string(m.height);
      // The index in the id keeps two monitors of equal name and size apart. The same index goes
      // into the action, so it refers to the order of view.monitors in this snapshot.
      if (small_button(pal, "monitor" + std::to_string(i), text, i == 0)) {
        actions.push_back(ShareMonitor{i});
        ui.picker_open = false;
      }
    }
    ImGui::Dummy(v2(0, 4));
    if (small_button(pal, "picker_cancel", "Abbrechen", false)) ui.picker_open = false;
    ImGui::PopStyleVar();
  }
  ImGui::End();
  if (!open) ui.picker_open = false;
}

// Must see the actions before confirm_window adds its own: run after it on the same list, it would
// turn the confirmed action back into a question. Other actions keep their order, and of several
// held in one frame the last one becomes the question.
void hold_for_confirmation(const MeetView& view, MeetUiState& ui, std::vector<MeetAction>& actions) {
  std::erase_if(actions, [&](const MeetAction& a) {
    if (std::holds_alternative<EndForAll>(a)) {
      ui.confirm = ConfirmAsk{};
      return true;
    }
    if (const auto* r = std::get_if<RemovePeer>(&a)) {
      ConfirmAsk ask{r->id, {}};
      // The name is copied into the question now, so it is still there if the person's tile goes
      // while the question is open. Without a matching tile it stays empty, and confirm_window
      // writes "Diese Person".
      for (const MeetTile& t : view.tiles)
        if (t.id == r->id) ask.name = t.name;
      ui.confirm = std::move(ask);
      return true;
    }
    return false;
  });
}

void confirm_window(const MeetScreen& screen, MeetUiState& ui, const MeetPalette& pal, std::vector<MeetAction>& actions) {
  if (!ui.confirm) return;
  // A copy, because the buttons below reset ui.confirm while this call is still running.
  const ConfirmAsk ask = *ui.confirm;
  // An id of 0 stands for ending the meeting; other ids name the person to take out.
  const bool end_all = ask.remove_id == 0;
  bool open = true;
  // The toolkit takes the window's id from ### onwards, so both titles belong to the same window.
  const char* title = end_all ? "Meeting f\u00fcr alle beenden?###meet_confirm" : "Teilnehmer entfernen?###meet_confirm";
  if (begin_floating(screen, title, 330, open, pal)) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v2(6, 8));
    const std::string who = ask.name.empty() ? std::string("Diese Person") : truncate_chars(ask.name, 40);
    weak_line(end_all ? "Das Meeting endet f\u00fcr alle Teilnehmer, auch f\u00fcr dich."
                      : who + " wird aus dem Meeting genommen.",
              12, pal);
    ImGui::Dummy(v2(0, 4));
    // Yes adds the real action to the list and closes the question in the same step, so it is
    // given once.
    if (small_button(pal, "confirm_yes", end_all ? "F\u00fcr alle beenden" : "Entfernen", true)) {
      if (end_all) actions.push_back(EndForAll{});
      else actions.push_back(RemovePeer{ask.remove_id});
      ui.confirm.reset();
    }
    ImGui::SameLine();
    if (small_button(pal, "confirm_no", "Abbrechen", false)) ui.confirm.reset();
    ImGui::PopStyleVar();
  }
  ImGui::End();
  // Closing the window or pressing Escape counts as no. An action already added by yes in this
  // frame stays in the list.
  if (!open || escape_for_dialog()) ui.confirm.reset();
}

}  // namespace qx::meetui
