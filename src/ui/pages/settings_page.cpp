// The settings page: tab column, general tab (name, language, installation), access tab
// (switches and permanent passwords), appearance tab and about tab.
#include "core/text.h"
#include "ui/pages/settings_page.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <system_error>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/config.h"
#include "directory/installer.h"
#include "directory/release.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/pages/settings_tabs.h"
#include "ui/seams.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {

constexpr const char* ONLY_ON_WINDOWS = "nur unter Windows";

// Advances the cursor by h, counting the item spacing that follows the Dummy. Values below that
// spacing advance by the spacing itself.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

// The width toggle_row takes for its label.
float toggle_width(std::string_view label) {
  // The font size follows the text scale while the extra 26 stays fixed: at a scale of 1.25 the
  // label is measured at 17.5. The end pointer is passed because a string_view needn't end in a
  // zero byte.
  const float size = 14.0f * text_scale_now();
  return font_for(FontFamily::Ui, size)->CalcTextSizeA(size, FLT_MAX, 0.0f, label.data(), label.data() + label.size()).x + 26.0f;
}

// Lines in the draw list take no room in the layout, so a Dummy one pixel high reserves the space
// and moves the cursor on.
void hline() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = inner_avail_width();
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + w, p.y), packed(current_theme().border), 1.0f);
  ImGui::Dummy(ImVec2(w, 1));
}

void heading(const char* key) { field_label(ui_text(key)); }

void settings_tabs(App& app) {
  const Theme t = current_theme();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const auto& row : SETTINGS_TABS) {
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const ImVec2 p1(p0.x + 166, p0.y + 32);
    // The buttons share the label "##tab"; the row's key keeps their IDs apart.
    ImGui::PushID(row.key);
    const bool clicked = ImGui::InvisibleButton("##tab", ImVec2(166, 32));
    ImGui::PopID();
    // Hover refers to the last item submitted, so it is read here, before the label is drawn and
    // takes that place.
    const bool hovered = ImGui::IsItemHovered();
    const bool selected = app.settings_tab == row.tab;
    if (selected) dl->AddRectFilled(p0, p1, packed(scaled(t.accent, 0.14f)), 7.0f);
    else if (hovered && t.raised.a > 0) dl->AddRectFilled(p0, p1, packed(t.raised), 7.0f);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const float cy = (p0.y + p1.y) * 0.5f;
    paint_icon(icon(row.icon, selected ? t.accent : hovered ? t.text : t.muted, 16), ImVec2(p0.x + 9, cy - 8),
               ImVec2(p0.x + 25, cy + 8));
    ImGui::SetCursorScreenPos(ImVec2(p0.x + 34, cy - 8));
    ui_label(ui_text(row.key), 13.0f, selected || hovered ? t.text : t.muted);
    // Drawing the label moved the cursor, so it goes back to the row's left edge and bottom. The
    // next tab would otherwise start at the wrong spot.
    ImGui::SetCursorScreenPos(ImVec2(p0.x, p1.y));
    // Applied after the row is painted: the highlight moves on the next frame, while the page,
    // drawn after the tab column, changes in this one.
    if (clicked) app.settings_tab = row.tab;
    space(2);
  }
}

// General tab.

void name_language_section(App& app) {
  heading("set.name");
  std::string name = app.shared ? app.shared->device_name.get() : std::string();
  // A blank stored name is replaced by the default on the next frame this section is drawn. The
  // default goes only into the shared state; the file is written when the field is edited.
  if (trim_unicode(name).empty()) {
    name = default_device_name();
    if (app.shared) app.shared->device_name.set(name);
  }
  ImGui::SetNextItemWidth(240);
  const std::string hint(ui_text("set.name_hint"));
  // True on each frame in which the text was edited, so memory and file are both updated while
  // typing, with no separate save step.
  if (ImGui::InputTextWithHint("##devname", hint.c_str(), &name)) {
    // The field shows only what is stored; the stored name alone is cleaned and trimmed.
    const std::string clean = sanitize_device_name(name);
    if (app.shared) app.shared->device_name.set(clean);
    (void)save_device_name(clean);
  }
  space(8);
  heading("set.lang");
  // Edits go to a copy that is compared with the live settings below. Saving only on a difference
  // avoids writing the file and applying the theme on each frame.
  Appearance copy = app.appearance;
  ImGui::SetNextItemWidth(160);
  if (ImGui::BeginCombo("##language", std::string(language_choice_text(copy.lang)).c_str())) {
    if (ImGui::Selectable("Deutsch", copy.lang == "de")) copy.lang = "de";
    if (ImGui::Selectable("English", copy.lang == "en")) copy.lang = "en";
    ImGui::EndCombo();
  }
  if (!(copy == app.appearance)) save_appearance(app, copy);
}

void installation_section(App& app) {
  const Theme t = current_theme();
  // This platform has no installed copy: the program always runs as it was unpacked.
  status_dot(false);
  ImGui::SameLine(0, 6);
  ui_label(ui_text("set.install_portable"), 12.5f, t.text);
  space(6);
  ui_label(ui_text("set.install_note"), 11.5f, t.muted);
  space(8);
  if (secondary_button(ui_text("set.install_do"))) app.status_line = ONLY_ON_WINDOWS;
  // Passes the full width of the switch, label included, so that it can move to a line of its own
  // in a narrow window.
  same_line_if_fits(toggle_width(ui_text("set.install_with_service")));
  toggle_row(app.install_with_service, ui_text("set.install_with_service"));
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("set.service_tip"));
}

// Access tab.

void access_switches(App& app) {
  // The switch works on a local copy that is then dropped. A click therefore only sets the status
  // line, and the switch goes on showing app.autostart_state. The service switch below works the
  // same way.
  bool autostart = app.autostart_state;
  if (toggle_row(autostart, ui_text("set.autostart"))) app.status_line = "Autostart gibt es nur unter Windows";
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("set.autostart_tip"));
  space(4);
  bool service = app.service_state;
  if (toggle_row(service, ui_text("set.service"))) app.status_line = ONLY_ON_WINDOWS;
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("set.service_tip"));
  space(4);
  // Without shared state the switch shows on. A click updates the running flag and the marker
  // together, so both hold the same choice.
  bool clip = app.shared ? app.shared->clipboard_sharing.load() : true;
  if (toggle_row(clip, ui_text("set.clip"))) {
    if (app.shared) app.shared->clipboard_sharing.store(clip);
    set_clipboard_marker(clip);
  }
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("set.clip_tip"));
  space(4);
  // The switch changes the App field directly, so the new value decides here: on stores the
  // current session password, off passes nullopt.
  if (toggle_row(app.keep_password, ui_text("start.keep_pw"))) {
    const std::string pw = app.shared ? app.shared->session_password.get() : std::string();
    (void)store_kept_password(app.keep_password ? std::optional<std::string>(pw) : std::nullopt);
  }
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("start.keep_pw_tip"));
}

void permanent_passwords_section(App& app) {
  const Theme t = current_theme();
  ui_label(ui_text("set.pw_perm_tip"), 11.5f, t.muted);
  space(8);
  bool changed = false;
  // Deletion waits until the loop is over. Erasing inside it would shift the later entries and
  // leave the reference e pointing at the wrong one or past the end.
  std::optional<std::size_t> delete_at;
  if (app.perm_passwords.empty()) ui_label(ui_text("set.pw_empty"), 12.0f, t.muted);
  const std::string label_hint(ui_text("set.pw_label_hint"));
  for (std::size_t i = 0; i < app.perm_passwords.size(); ++i) {
    auto& e = app.perm_passwords[i];
    ImGui::PushID(static_cast<int>(i));
    const float row_top = ImGui::GetCursorPosY();
    ImGui::SetNextItemWidth(118);
    if (ImGui::InputTextWithHint("##label", label_hint.c_str(), &e.label)) changed = true;
    ImGui::SameLine(0, 8);
    // The revealed row is held as an index, so at most one password is readable at a time. An
    // empty optional equals no index, which leaves all rows as bullets. Only the revealed row can
    // be edited.
    if (app.revealed_password == i) {
      ImGui::SetNextItemWidth(160);
      if (ImGui::InputText("##pw", &e.password)) changed = true;
    } else {
      ui_label(password_bullets(e.password), 16.0f, t.text);
    }
    const float right = ImGui::GetContentRegionMax().x;
    ImGui::SetCursorPos(ImVec2(right - 28, row_top));
    if (icon_tip_button("trash", ui_text("set.pw_del"))) delete_at = i;
    ImGui::SetCursorPos(ImVec2(right - 60, row_top));
    if (icon_tip_button("eye", ui_text(app.revealed_password == i ? "set.pw_hide" : "set.pw_show")))
      app.revealed_password = app.revealed_password == i ? std::nullopt : std::optional<std::size_t>(i);
    ImGui::SetCursorPos(ImVec2(right - 92, row_top));
    if (icon_tip_button("copy", ui_text("start.copy"))) set_clipboard_text(e.password);
    ImGui::PopID();
    space(4);
  }
  if (delete_at) {
    app.perm_passwords.erase(app.perm_passwords.begin() + static_cast<std::ptrdiff_t>(*delete_at));
    // Indices shift after an erase, so the reveal is dropped. With three entries, entry 2 revealed
    // and entry 0 deleted, the old index would point past the end; in other cases it could uncover
    // a different password.
    app.revealed_password.reset();
    changed = true;
  }
  space(8);
  hline();
  space(9);
  ImGui::SetNextItemWidth(118);
  ImGui::InputTextWithHint("##new_label", label_hint.c_str(), &app.new_perm_label);
  ImGui::SameLine(0, 8);
  ImGui::SetNextItemWidth(160);
  const std::string value_hint(ui_text("set.pw_value"));
  ImGui::InputTextWithHint("##new_pw", value_hint.c_str(), &app.new_perm_password, ImGuiInputTextFlags_Password);
  // Must follow the password field directly, as it asks about the last item. Leaving the field by
  // a click also deactivates it, so the key test is what tells Enter apart from that.
  const bool entered = ImGui::IsItemDeactivated() &&
                       (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
  ImGui::SameLine(0, 8);
  const bool add = icon_tip_button("plus", ui_text("set.pw_add"));
  if (add || entered) {
    // A returned value is the text key of the refusal and goes to the status line; the list is
    // then not marked as changed. No value means the entry was accepted.
    if (auto refusal = submit_permanent_password(app.perm_passwords, app.new_perm_label, app.new_perm_password))
      app.status_line = std::string(ui_text(*refusal));
    else
      changed = true;
  }
  // One save covers all edits of the frame: label, password, deletion and new entry. A failed save
  // is reported, while the list in memory keeps the change.
  if (changed) {
    if (auto saved = save_password_list(app.perm_passwords); !saved) app.status_line = saved.error();
  }
}

// Appearance tab.

void preset_picker(Appearance& copy) {
  const Theme t = current_theme();
  const float avail = inner_avail_width();
  // x is the width already used in the current row, 146 per tile: 140 plus a gap of 6. With 430
  // available, the second tile fits (146 + 140 = 286), but the third would need 292 + 140 = 432,
  // so it starts a new row and x begins again at 0.
  float x = 0;
  for (const auto& p : THEME_PRESETS) {
    if (x > 0 && x + 140 <= avail) ImGui::SameLine(0, 6);
    else x = 0;
    x += 146;
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ImGui::PushID(p.id.data(), p.id.data() + p.id.size());
    const bool clicked = ImGui::InvisibleButton("##tile", ImVec2(140, 74));
    ImGui::PopID();
    const bool selected = copy.preset == p.id;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Offsets count from the tile's top left corner. The inside is painted in the preset's own
    // colours as a preview; only the border uses the current theme, so the selection mark matches
    // the rest of the page.
    auto at = [&](float dx, float dy) { return ImVec2(o.x + dx, o.y + dy); };
    dl->AddRectFilled(o, at(140, 74), packed(p.theme.bg), 8);
    dl->AddRectFilled(at(9, 9), at(131, 27), packed(p.theme.card), 5);
    dl->AddRectFilled(at(9, 33), at(63, 43), packed(p.theme.accent), 4);
    dl->AddRectFilled(at(68, 33), at(106, 43), packed(p.theme.raised), 4);
    draw_text(dl, font_for(FontFamily::Ui, 12.0f), 12.0f, o.x + 10, o.y + 50, packed(p.theme.text), p.name);
    dl->AddRect(o, at(140, 74), packed(selected ? t.accent : t.border), 8, 0, selected ? 2.0f : 1.0f);
    // Only the preset id changes. An accent chosen by the user stays set and goes on overriding
    // the preset's.
    if (clicked) copy.preset = std::string(p.id);
  }
}

void accent_row(Appearance& copy) {
  const Theme t = current_theme();
  // Ticked means that no own accent is set. The box is worked out anew on each frame, so unticking
  // it has no lasting effect; it clears when a swatch or the picker sets a colour.
  bool same = !copy.accent.has_value();
  if (ImGui::Checkbox(std::string(ui_text("set.accent_preset")).c_str(), &same)) copy.accent.reset();
  ImGui::SameLine(0, 6);
  for (const auto& a : ACCENT_PRESETS) {
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ImGui::PushID(a.name.data(), a.name.data() + a.name.size());
    if (ImGui::InvisibleButton("##swatch", ImVec2(22, 22))) copy.accent = std::array<std::uint8_t, 3>{a.colour.r, a.colour.g, a.colour.b};
    if (ImGui::IsItemHovered()) tooltip_text(a.name);
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(o, ImVec2(o.x + 22, o.y + 22), packed(a.colour), 11);
    // Compares the colour itself, not which swatch was clicked, so a colour mixed in the picker
    // gets the ring too when it equals a swatch. The ring lies 2 outside the circle.
    if (copy.accent && (*copy.accent)[0] == a.colour.r && (*copy.accent)[1] == a.colour.g && (*copy.accent)[2] == a.colour.b)
      dl->AddRect(ImVec2(o.x - 2, o.y - 2), ImVec2(o.x + 24, o.y + 24), packed(t.text), 13, 0, 2);
    ImGui::SameLine(0, 4);
  }
  ImGui::SameLine(0, 6);
  // Without an own accent the picker starts from the theme's colour. That colour is only shown; it
  // is stored once the user edits it.
  const Rgba shown = copy.accent ? Rgba{(*copy.accent)[0], (*copy.accent)[1], (*copy.accent)[2], 255} : t.accent;
  float rgb[3] = {shown.r / 255.0f, shown.g / 255.0f, shown.b / 255.0f};
  if (ImGui::ColorEdit3("##accent", rgb, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) {
    // Rounds instead of cutting off, so a channel shown as n / 255 comes back as n despite float
    // error. For example, 0.5 gives 127.5 and is stored as 128.
    auto to8 = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    copy.accent = std::array<std::uint8_t, 3>{to8(rgb[0]), to8(rgb[1]), to8(rgb[2])};
  }
}

bool slider_row(const char* key, float& value, float lo, float hi, const std::string& value_text) {
  const Theme t = current_theme();
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + 3);
  picker_label(ui_text(key), t.muted);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorStartPos().x + 108, top));
  // Leaves 66 for the value text beside the slider: with 400 available the slider is 334 wide. The
  // clamp keeps it between 90 and 460, so in a very narrow window it no longer shrinks.
  const float w = std::clamp(inner_avail_width() - 66, 90.0f, 460.0f);
  ImGui::SetNextItemWidth(w);
  // The empty format hides the slider's own number, since the value is drawn beside it. The caller
  // builds that text before the slider moves, so it trails a drag by one frame.
  const bool changed = ImGui::SliderFloat((std::string("##") + key).c_str(), &value, lo, hi, "");
  const float frame_h = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  // The value stands on the slider's middle line, not at its top edge.
  const float text_h = font_for(FontFamily::Ui, 12.5f)->CalcTextSizeA(12.5f, FLT_MAX, 0.0f, value_text.c_str()).y;
  // Half the height difference centres the text: a slider 24 high and text 14 high give an offset
  // of 5. Text taller than the slider stays at the top.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (frame_h - text_h) * 0.5f));
  ui_label(value_text, 12.5f, t.text);
  return changed;
}

void size_and_corners_card(Appearance& copy) {
  slider_row("set.size", copy.scale, 0.85f, 1.35f, std::to_string(std::lround(copy.scale * 100)) + " %");
  space(6);
  // The slider needs a float, but the radius is stored as a whole number, so a local carries the
  // value: 7.6 is stored as 8. The range of 0 to 16 fits the 8-bit field.
  float radius = copy.radius;
  if (slider_row("set.radius", radius, 0, 16, std::to_string(std::lround(radius)) + " px"))
    copy.radius = static_cast<std::uint8_t>(std::lround(radius));
  space(6);
  if (secondary_button(ui_text("set.reset"))) {
    // The defaults replace the whole struct, preset and accent included. The language is saved
    // first and put back, so a reset of the look doesn't change the language of the window.
    const std::string lang = copy.lang;
    copy = default_appearance();
    copy.lang = lang;
  }
}

// About tab.

// "upd.check": one check on a worker; its outcome goes into the update status line.
void about_update_row(App& app) {
  if (icon_button("refresh", ui_text("upd.check"), false)) start_update_check(app);
  same_line_if_fits(toggle_width(ui_text("upd.auto")));
  // Needs app.shared to be set, as it is used without a test; about_card calls this row only
  // inside its own check.
  bool autoupdate = app.shared->auto_update.load();
  if (toggle_row(autoupdate, ui_text("upd.auto"))) {
    app.shared->auto_update.store(autoupdate);
    std::error_code ec;
    // The file's presence stands for updates being off: switching on removes it, switching off
    // creates it. It is created only when the config folder already exists. With the error code, a
    // file that is already gone doesn't throw.
    const auto marker = config_dir() / "noupdate";
    if (autoupdate) std::filesystem::remove(marker, ec);
    else if (std::filesystem::is_directory(config_dir(), ec)) std::ofstream(marker, std::ios::binary) << "1";
  }
}

void about_card(App& app) {
  const Theme t = current_theme();
  encryption_line();
  space(6);
  hline();
  space(6);
  label_value_row(ui_text("set.version"), PROGRAM_VERSION);
  label_value_row(ui_text("set.relay"), app.shared ? app.shared->relay_url : std::string());
  space(3);
  ui_label(ui_text("set.e2e_note"), 11.0f, t.muted);
  label_value_row(ui_text("set.config"), config_dir().string());
  space(6);
  if (app.shared) {
    // Works on its own copy, since a check running on a worker can replace the shared value while
    // the card is drawn.
    const std::optional<ReleaseInfo> pending = app.shared->release_info.get();
    about_update_row(app);
    if (pending) {
      space(4);
      if (secondary_button("Update " + pending->version + " installieren")) start_update_install(app, *pending);
    }
    const std::string status = app.shared->update_status.get();
    if (!status.empty()) {
      space(2);
      ui_label(status, 11.5f, t.muted);
    }
  }
}

void settings_page(App& app) {
  const Theme t = current_theme();
  switch (app.settings_tab) {
    case SettingsTab::General: {
      Card c = card_begin(true);
      name_language_section(app);
      card_end(c);
      space(10);
      heading("set.install");
      c = card_begin(true);
      installation_section(app);
      card_end(c);
      break;
    }
    case SettingsTab::Access: {
      Card c = card_begin(true);
      access_switches(app);
      card_end(c);
      space(10);
      heading("set.pw_perm");
      c = card_begin(true);
      permanent_passwords_section(app);
      card_end(c);
      break;
    }
    case SettingsTab::Look: {
      Appearance copy = app.appearance;
      heading("set.template");
      Card c = card_begin(true);
      preset_picker(copy);
      card_end(c);
      space(8);
      heading("set.accent");
      c = card_begin(true);
      accent_row(copy);
      card_end(c);
      space(8);
      c = card_begin(true);
      size_and_corners_card(copy);
      card_end(c);
      // One comparison after all three cards, so changes made in different cards during a frame
      // are saved together.
      if (!(copy == app.appearance)) save_appearance(app, copy);
      break;
    }
    case SettingsTab::Account: {
      // Polled before the cards are drawn, so that they and the status line below show the newest
      // state.
      seam::account_status_poll(app);
      heading("acc.title");
      Card c = card_begin(true);
      account_card(app);
      card_end(c);
      const std::string status = account_status_text(app.account.status);
      if (!status.empty()) {
        space(8);
        ui_label(status, 12.0f, t.accent);
      }
      space(10);
      heading("acc.privacy_head");
      c = card_begin(true);
      account_privacy_card();
      card_end(c);
      break;
    }
    case SettingsTab::Deploy: {
      rollout_apply_result(app);
      heading("dep.title");
      Card c = card_begin(true);
      // Without a session only the sign-in card appears. The branch ends its own card before
      // leaving, as each card_begin needs its card_end. The status card isn't reached, so no inbox
      // request is started.
      if (!app.account.session) {
        rollout_sign_in_card(app);
        card_end(c);
        break;
      }
      rollout_create_card(app);
      card_end(c);
      space(10);
      heading("dep.status");
      c = card_begin(true);
      rollout_status_card(app);
      card_end(c);
      break;
    }
    case SettingsTab::Sound: {
      Appearance copy = app.appearance;
      Card c = card_begin(true);
      sound_card(app, copy);
      card_end(c);
      if (!(copy == app.appearance)) save_appearance(app, copy);
      break;
    }
    case SettingsTab::Feedback: {
      Card c = card_begin(true);
      feedback_card(app);
      card_end(c);
      break;
    }
    case SettingsTab::About: {
      Card c = card_begin(true);
      about_card(app);
      card_end(c);
      break;
    }
    default: {
      Card c = card_begin(true);
      // Uses the tab's enum value as an index, which holds only while SETTINGS_TABS lists the tabs
      // in enum order.
      ui_label(ui_text(SETTINGS_TABS[static_cast<int>(app.settings_tab)].key), 13.0f, t.muted);
      card_end(c);
      break;
    }
  }
}

}  // namespace

// Runs the check on a worker that reports through the shared state, which about_card reads on each
// frame. The lambda copies the shared handle and doesn't touch App.
void start_update_check(App& app) {
  if (!app.shared) return;
  set_update_status(*app.shared, std::string(ui_text("upd.checking")));
  app.update_jobs.emplace_back([shared = app.shared](std::stop_token stop) {
    std::atomic<bool> cancel{false};
    // Passes a stop request on to the plain flag that release_check watches. The callback is
    // declared after the flag and is therefore destroyed first, so it can't write to a flag that
    // is gone.
    std::stop_callback on_stop(stop, [&] { cancel = true; });
    auto found = release_check(&cancel);
    if (!found) {
      set_update_status(*shared, std::string(ui_text("upd.failed")) + ": " + found.error());
    } else if (version_newer(found->version)) {
      set_update_status(*shared, std::string(ui_text("upd.found")) + " " + found->version);
      // Storing the release is what makes the install button appear in about_card. A failed check
      // or a current version leaves an earlier find in place.
      shared->release_info.set(*found);
    } else {
      set_update_status(*shared, std::string(ui_text("upd.current")) + " (v" + PROGRAM_VERSION + ")");
    }
  });
}

void start_update_install(App& app, const ReleaseInfo& release) {
  if (!app.shared) return;
  set_update_status(*app.shared, "Installiere " + release.version + " ...");
  // The release is captured by value, because the caller passes a reference to a local that ends
  // with its frame while the job is still running.
  app.update_jobs.emplace_back([shared = app.shared, release](std::stop_token stop) {
    std::atomic<bool> cancel{false};
    std::stop_callback on_stop(stop, [&] { cancel = true; });
    const std::string failure = install_update(release, &cancel);
    set_update_status(*shared, "Update fehlgeschlagen: " + failure);
  });
}

// The one path by which these pages change the look: file, live settings, language and theme are
// updated together. The result of writing the file is ignored, so the new look applies for this
// run even if it couldn't be saved.
void save_appearance(App& app, const Appearance& appearance) {
  (void)save_appearance_file(appearance);
  app.appearance = appearance;
  ui_language.store(language_from_lang(appearance.lang));
  apply_theme_preset(appearance);
}

void settings_layout(App& app) {
  const float height = ImGui::GetContentRegionAvail().y;
  // EndChild is called whether or not BeginChild returned true, as ImGui requires; the result only
  // decides if the content is drawn. Both columns leave 28 free at the bottom.
  if (ImGui::BeginChild("##settings_tabs", ImVec2(178, height - 28), false, ImGuiWindowFlags_NoBackground)) settings_tabs(app);
  ImGui::EndChild();
  ImGui::SameLine(0, 14);
  if (ImGui::BeginChild("##settings_page", ImVec2(0, height - 28), false, ImGuiWindowFlags_NoBackground))
    settings_page(app);
  ImGui::EndChild();
}

}  // namespace qx
