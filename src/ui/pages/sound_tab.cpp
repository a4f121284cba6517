// The sound tab: how the sound of a session starts, the running session's switches and
// levels, and the microphone and playback devices.
#include <algorithm>

#include <imgui.h>

#include "platform/audio_device.h"
#include "platform/pulse_audio.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/pages/settings_tabs.h"
#include "ui/session/session_screens.h"

namespace qx {

namespace {

// ImGui adds ItemSpacing.y after the Dummy, so that much is taken off first: with a spacing of 4,
// space(6) reserves 2 and the cursor moves 6 in total. A gap below the spacing cannot be reached,
// as the height stops at 0.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

void hline() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = inner_avail_width();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + w, p.y), packed(current_theme().border), 1.0f);
  ImGui::Dummy(ImVec2(w, 1));
}

// A failed listing gives an empty list, and null devices or ones without a readable name are
// skipped.
std::vector<std::string> names_of(Result<AudioDeviceList> devices) {
  std::vector<std::string> names;
  if (!devices) return names;
  for (const auto& d : *devices) {
    if (!d) continue;
    if (auto n = d->name()) names.push_back(std::move(*n));
  }
  // std::unique drops only neighbouring repeats, so the names must be sorted first. Devices
  // sharing a name become one entry, since a choice is held by name alone.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string name_or_dash(const std::shared_ptr<AudioDevice>& device) {
  if (!device) return "-";
  auto n = device->name();
  return n && !n->empty() ? *n : std::string("-");
}

void level_bar(std::uint32_t level, Rgba colour) {
  const Theme t = current_theme();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + 44, p.y + 6), packed(t.raised), 3);
  // Levels above 100 are capped, so the bar never outgrows its track; level 50 fills 22 of the 44
  // points.
  const float w = 44.0f * static_cast<float>(std::min<std::uint32_t>(level, 100)) / 100.0f;
  if (w > 0.5f) dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 6), packed(colour), 3);
  ImGui::Dummy(ImVec2(44, 6));
}

// The picker's row; true with `choice` changed when the user picked something.
bool device_picker_row(const char* id, const char* label_key, std::optional<std::string>& choice,
                       const std::string& default_name, const std::vector<std::string>& names) {
  const Theme t = current_theme();
  const std::string default_text = std::string(ui_text("set.dev_default")) + " (" + default_name + ")";
  // No choice means the system default, which is shown with its current name in brackets.
  const std::string shown = choice ? *choice : default_text;
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + 3);
  picker_label(ui_text(label_key), t.muted);
  ImGui::SameLine(0, 0);
  // Back to the row's top, since the label was set 3 points lower; the fixed offset of 108 lines
  // up the combos of both rows.
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorStartPos().x + 108, top));
  ImGui::SetNextItemWidth(std::clamp(inner_avail_width() - 8, 160.0f, 420.0f));
  bool changed = false;
  if (ImGui::BeginCombo(id, shown.c_str())) {
    if (ImGui::Selectable(default_text.c_str(), !choice)) {
      choice.reset();
      changed = true;
    }
    if (ImGui::IsItemHovered()) tooltip_text(ui_text("set.dev_default_tip"));
    for (const auto& n : names) {
      if (ImGui::Selectable(n.c_str(), choice && *choice == n)) {
        choice = n;
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  // A chosen device that is absent stays chosen and is only marked. The list is also empty before
  // a scan has finished, and without the empty check each stored choice would then be reported as
  // gone.
  if (choice && !names.empty() && std::find(names.begin(), names.end(), *choice) == names.end())
    ui_label(*choice + " - " + std::string(ui_text("set.dev_gone")), 11.0f, t.accent2);
  return changed;
}

}  // namespace

SoundDeviceLists scan_sound_devices() {
  SoundDeviceLists lists;
  auto host = default_audio_host();
  // An empty result still counts as a finished scan: sound_card keeps it and does not scan again
  // until a refresh.
  if (!host) return lists;
  lists.mics = names_of(host->input_devices());
  lists.speakers = names_of(host->output_devices());
  lists.default_mic = name_or_dash(host->default_input_device());
  lists.default_speaker = name_or_dash(host->default_output_device());
  return lists;
}

void sound_card(App& app, Appearance& copy) {
  const Theme t = current_theme();
  // The device lists: read once on a worker, never on the window thread or every frame.
  if (auto done = app.sound_scan->take()) {
    app.sound_devices = std::move(*done);
    app.sound_scan_running = false;
  }
  if (!app.sound_devices && !app.sound_scan_running) {
    app.sound_scan_running = true;
    // The running flag is cleared once the earlier worker's result is taken, so this join waits
    // just for a thread that has already delivered.
    if (app.sound_scan_worker.joinable()) app.sound_scan_worker.join();
    // The worker gets its own copy of the slot handle and does not touch app.
    app.sound_scan_worker = std::jthread([slot = app.sound_scan] { slot->set(scan_sound_devices()); });
  }
  static const SoundDeviceLists none;
  const SoundDeviceLists& lists = app.sound_devices ? *app.sound_devices : none;

  field_label(ui_text("set.audio_default"));
  toggle_row(copy.mic_on, ui_text("set.mic_default"));
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("set.mic_default_tip"));
  toggle_row(copy.snd_on, ui_text("set.snd_default"));
  space(6);
  hline();
  space(6);
  field_label(ui_text("set.audio_now"));
  if (app.shared) {
    audio_toggles(*app.shared, 18);
    ImGui::SameLine(0, 8);
    const float y = ImGui::GetCursorPosY();
    // Both bars are placed from the same saved y, which keeps them level with each other beside
    // the taller toggles.
    ImGui::SetCursorPosY(y + 8);
    level_bar(app.shared->audio_control->mic_level.load(), t.accent);
    ImGui::SameLine(0, 4);
    ImGui::SetCursorPosY(y + 8);
    level_bar(app.shared->audio_control->speaker_level.load(), t.ok);
  }
  space(6);
  ui_label(ui_text("set.audio_note"), 11.5f, t.muted);
  space(6);
  hline();
  space(6);
  field_label(ui_text("set.dev_pick"));
  device_picker_row("##qx_mic_dev", "set.mic_dev", copy.mic_dev, lists.default_mic, lists.mics);
  space(4);
  device_picker_row("##qx_spk_dev", "set.spk_dev", copy.spk_dev, lists.default_speaker, lists.speakers);
  space(6);
  // Emptying the lists makes the next frame start a new scan. It has to stay behind the pickers:
  // `lists` may refer into app.sound_devices and would dangle after the reset.
  if (secondary_button(ui_text("set.dev_refresh")) && !app.sound_scan_running) app.sound_devices.reset();
}

}  // namespace qx
