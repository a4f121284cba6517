// The page controller and the Start page: the share card, the control card, the recent
// connections, and the two operations that start a viewer session from the window.
#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/config.h"
#include "core/text.h"
#include "directory/partner_ops.h"
#include "session/viewer.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/pages/devices_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/start_page_model.h"
#include "ui/seams.h"
#include "ui/session/session_end.h"
#include "ui/session/session_screens.h"
#include "ui/window/fonts.h"

namespace qx {

namespace {

using namespace std::chrono_literals;

void column_heading(std::string_view key) {
  ImGui::PushFont(font_for(FontFamily::Head, 15.5f));
  ui_label(ui_text(key), 15.5f, current_theme().text);
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 3));
}

// The text as it stands when it fits `width` points at `size`, else cut at a character border
// with "…" appended.
std::string fitted_text(const std::string& text, float size, float width) {
  ImFont* font = font_for(FontFamily::Ui, size);
  // The end pointer is passed explicitly because a string_view need not be null-terminated;
  // FLT_MAX turns wrapping off.
  auto width_of = [&](std::string_view s) { return font->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x; };
  if (width_of(text) <= width) return text;
  std::string cut = text;
  while (!cut.empty()) {
    // UTF-8 continuation bytes have the form 10xxxxxx. For "Mü" (4D C3 BC) `end` starts on BC,
    // steps back to C3, and the resize leaves "M".
    std::size_t end = cut.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;  // whole characters only
    cut.resize(end);
    if (width_of(cut + "…") <= width) break;
  }
  // When not even one character fits, or the width is negative, the result is the ellipsis alone.
  return cut + "…";
}

constexpr float TIP_BUTTON_W = 28.0f;  // icon_tip_button's width

void share_card(App& app, const std::string& own_id, const std::string& host_status, const std::string& session_line) {
  const Theme t = current_theme();
  const Card card = card_begin();
  field_label(ui_text("start.your_id"));
  ImGui::PushFont(font_for(FontFamily::Ui, 26.0f));
  ui_label(shown_own_id(own_id), 26.0f, t.text);
  ImGui::PopFont();
  // Without a number there is nothing to copy, so the button is left out.
  if (!own_id.empty()) {
    same_line_at_right(TIP_BUTTON_W);
    // Both copy buttons of this card have the same icon and tooltip; the pushed IDs keep ImGui
    // from taking them for one widget.
    ImGui::PushID("copy_id");
    if (icon_tip_button("copy", ui_text("start.copy"))) {
      set_clipboard_text(grouped_partner_id(own_id));
      app.status_line = std::string(ui_text("start.copy"));
    }
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 8));
  field_label(ui_text("start.password"));
  // A copy for this frame: a code made by the refresh button below shows from the next frame on.
  const std::string password = app.shared->session_password.get();
  ImGui::PushFont(font_for(FontFamily::Mono, 20.0f));
  ui_label(password, 20.0f, t.text);
  ImGui::PopFont();
  // Room for two buttons and the gap between them: with a spacing of 8 that is 2 * 28 + 8 = 64
  // points.
  same_line_at_right(2 * TIP_BUTTON_W + ImGui::GetStyle().ItemSpacing.x);
  ImGui::PushID("copy_pw");
  if (icon_tip_button("copy", ui_text("start.copy"))) set_clipboard_text(password);
  ImGui::PopID();
  ImGui::SameLine();
  if (icon_tip_button("refresh", ui_text("start.new_pw"))) {
    std::string fresh = random_code();
    app.shared->session_password.set(fresh);
    // The new code already applies at this point; a failed store is ignored and does not take it
    // back.
    if (app.keep_password) (void)store_kept_password(fresh);
  }
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_avail_width());
  ui_label(ui_text("start.pw_random"), 11.0f, t.muted);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + card.width - 20, p.y), packed(t.border), 1.0f);
    ImGui::Dummy(ImVec2(0, 1));
    ImGui::Dummy(ImVec2(0, 6));
  }
  status_dot(!own_id.empty());
  ImGui::SameLine();
  ui_label(host_status, 12.0f, t.muted);
  if (show_session_line(session_line)) ui_label(session_line, 12.0f, t.muted);
  card_end(card);
}

// True in the frame the field is left with Return (or the keypad's Enter).
bool text_field(const char* id, std::string& value, float width, const char* hint, bool masked, float text_size) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 4));
  ImGui::PushFont(font_for(FontFamily::Ui, text_size));
  ImGui::SetNextItemWidth(width);
  const ImGuiInputTextFlags flags =
      ImGuiInputTextFlags_EnterReturnsTrue | (masked ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None);
  // EnterReturnsTrue affects only the return value: `value` still follows the typing, so the
  // connect button sees the current text without Return having been pressed.
  const bool entered = hint ? ImGui::InputTextWithHint(id, hint, &value, flags) : ImGui::InputText(id, &value, flags);
  ImGui::PopFont();
  ImGui::PopStyleVar();
  return entered;
}

void control_card(App& app, bool viewer_running) {
  const Theme t = current_theme();
  const Card card = card_begin();
  field_label(ui_text("start.partner"));
  // Return in either field connects, as "Verbinden" does.
  bool entered = text_field("##partner", app.target_id_input, 190, nullptr, false, 17.0f);
  const std::vector<Partner> partners = connected_partners(visible_partners(app.book.entries));
  if (!partners.empty()) {
    const std::string recent(ui_text("start.recent_short"));
    same_line_if_fits(combo_width(recent, 86));
    ImGui::SetNextItemWidth(combo_width(recent, 86));
    if (ImGui::BeginCombo("##recent", recent.c_str())) {
      for (std::size_t k = 0; k < partners.size() && k < RECENT_MENU_MAX; ++k) {
        const Partner& p = partners[k];
        const std::string label = trim(p.name).empty() ? grouped_partner_id(p.id) : p.name;
        ImGui::PushID(static_cast<int>(k));
        if (ImGui::Selectable(label.c_str(), false)) {
          // Picking an entry fills the fields but does not connect. A partner without a stored
          // password empties the password field, so that a password left from another partner is
          // not used for this one.
          app.target_id_input = p.id;
          app.password_input = partner_password(app.book.entries, p.id).value_or("");
        }
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  }
  ImGui::Dummy(ImVec2(0, 6));
  field_label(ui_text("start.password"));
  const std::string hint(ui_text("start.pw_hint"));
  // The field stands left of the || on purpose: the other way round, Return in the partner field
  // would short-circuit and the password field would be missing for that frame.
  entered = text_field("##password", app.password_input, 190, hint.c_str(), true, 14.0f) || entered;
  ImGui::Dummy(ImVec2(0, 6));
  const bool enabled = !viewer_running;
  // The button comes first in the condition so that it is drawn even in the frame of a Return.
  // `enabled` is tested again because the text fields still accept Return while a viewer runs.
  if ((action_button(ui_text("start.connect"), enabled) || entered) && enabled) connect_by_id(app);
  auto width_at = [](std::string_view text, float size) {
    return font_for(FontFamily::Ui, size)->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
  };
  const float pad = 2 * ImGui::GetStyle().FramePadding.x;
  same_line_if_fits(std::max(120.0f, width_at(ui_text("start.ask"), 13.5f) + pad));
  if (outline_button(ui_text("start.ask"), 120, 30, enabled) && enabled) ask_by_id(app);
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("start.ask_tip"));
  ImGui::Dummy(ImVec2(0, 6));
  toggle_row(app.session_ui.remember_password, ui_text("start.remember"));
  same_line_if_fits(width_at(ui_text("start.game"), 14.0f * text_scale_now()) + 26.0f);
  // The toggle works on a local copy, and session_set_mode is called only when the user flips it;
  // the next frame reads the shared value again.
  bool game = app.shared->game_mode.load();
  if (toggle_row(game, ui_text("start.game"))) session_set_mode(app, game ? 1 : 0);
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("start.game_tip"));
  // The viewer's state ("Verbinde mit ...", "Getrennt", a wrong number, a failure): without it
  // the user would not learn why nothing happened.
  const std::string viewer_status = app.shared->viewer_status.get();
  if (!viewer_status.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    ui_label(viewer_status, 12.0f, t.muted);
  }
  card_end(card);
}

void recent_card(App& app, const std::vector<Partner>& partners) {
  // The rows' presence is asked for while the page shows them (the Devices page, when drawn,
  // asks for its own list instead).
  if (app.presence) set_presence_ids(*app.presence, recent_card_ids(app.book.entries));
  const Theme t = current_theme();
  const Card card = card_begin();
  for (std::size_t k = 0; k < partners.size() && k < RECENT_CARD_MAX; ++k) {
    const Partner& p = partners[k];
    // A device with no presence known, or with no presence service at all, is shown as offline.
    const auto presence = app.presence ? presence_of(*app.presence, p.id) : std::nullopt;
    const bool online = presence && presence->online;
    const std::string label = trim(p.name).empty() ? grouped_partner_id(p.id) : p.name;
    ImGui::PushID(static_cast<int>(k));
    draw_icon(icon(device_icon_name(label), online ? t.ok : scaled(t.muted, 0.55f), 15));
    ImGui::SameLine();
    const std::string_view pill = ui_text(online ? "st.online" : "st.offline");
    const float pill_w = font_for(FontFamily::Ui, 11.5f)->CalcTextSizeA(11.5f, FLT_MAX, 0.0f, pill.data(), pill.data() + pill.size()).x + 20.0f;
    // The name gets what the controls leave over: with 300 points available, a spacing of 8 and a
    // pill of 60, the controls take 28 + 8 + 60 = 96 and the name 300 - 96 - 8 = 196.
    const float controls_w = TIP_BUTTON_W + ImGui::GetStyle().ItemSpacing.x + pill_w;
    // A long name is shortened with "…" so that the controls keep their place in the card.
    ui_label(fitted_text(label, 12.5f, inner_avail_width() - controls_w - ImGui::GetStyle().ItemSpacing.x), 12.5f,
             online ? t.text : scaled(t.muted, 0.75f));
    same_line_at_right(controls_w);
    // A click is only noted in recent_connect; start_page acts on it after the table is closed.
    connect_and_status(p.id, online, app.session_ui.recent_connect);
    ImGui::PopID();
  }
  card_end(card);
}

void start_page(App& app, const std::string& own_id, const std::string& host_status, const std::string& session_line,
                bool viewer_running) {
  if (ImGui::BeginTable("##start_columns", 2, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    column_heading("start.share");
    share_card(app, own_id, host_status, session_line);
    ImGui::TableSetColumnIndex(1);
    column_heading("start.control");
    control_card(app, viewer_running);
    // Built again rather than passed on from control_card, which keeps its own list for the menu.
    const std::vector<Partner> partners = connected_partners(visible_partners(app.book.entries));
    if (!partners.empty()) {
      ImGui::Dummy(ImVec2(0, 8));
      column_heading("start.recent");
      recent_card(app, partners);
    }
    ImGui::EndTable();
  }
  // Moving from an optional leaves it engaged with a moved-from string. Without the reset below,
  // the next frame would find a value again and start another connect.
  if (auto id = std::move(app.session_ui.recent_connect)) {
    app.session_ui.recent_connect.reset();
    seam::connect_from_list(app, *id);
  }
}

void start_session(App& app, const ConnectPlan& plan) {
  const auto now = std::chrono::steady_clock::now();
  // The picture of an earlier session never reappears: texture and slot are cleared.
  app.shown_frame_seq = 0;
  app.remote_width = 0;
  app.remote_height = 0;
  app.shared->remote_frame.set(nullptr);
  // The notice deadline and the time of the last picture are set from the same `now`, so nothing
  // left over from an earlier session counts towards this one.
  app.session_partner = std::make_pair(plan.number, now);
  app.notice_until = now + 8s;
  app.last_picture_at = now;
  // Each session starts with game mode off, whatever the switch showed before.
  app.shared->game_mode = false;
  app.session_ui.window.keys = SessionKeys{};
  // The attempt carries the typed password and the remember decision, apart from the password
  // handed to the viewer, which is absent when the host's user is to be asked.
  app.session_ui.attempt = PendingConnection{plan.number, plan.recorded_password, plan.remember};
  // Started last: a picture arriving before the clearing above would be wiped by it.
  app.session_ui.session_task = start_viewer_session(app.shared, plan.number, plan.password);
}

// Shared path of connecting and asking: collects the window's state into a ConnectInput, lets
// plan_connect decide, then either reports the refusal or starts the session. The two differ only
// in `ask`.
void connect_with(App& app, bool ask) {
  if (!app.shared) return;
  // Kept in a local because input.own_id is a string_view; a view of the temporary returned by
  // get() would dangle before plan_connect reads it.
  const std::string own = app.shared->own_id.get();
  ConnectInput input;
  input.own_id = own;
  input.target = app.target_id_input;
  input.password = app.password_input;
  input.ask = ask;
  input.remember = app.session_ui.remember_password;
  // Looked up by digits alone, so a number typed as "123 456 789" finds the entry stored as
  // 123456789.
  input.stored_password = partner_password(app.book.entries, digits_only_of(app.target_id_input));
  // The running flag alone is not enough: a task that has started but not finished and a session
  // still being wound up also block a new one.
  input.session_busy = app.shared->viewer_running.load() || app.session_ui.ending.active ||
                       (app.session_ui.session_task && !app.session_ui.session_task.done());
  auto result = plan_connect(input);
  // A bad number is reported in the viewer status, which the control card shows below its
  // switches; the other two refusals go to the status line under the page.
  if (auto* refusal = std::get_if<ConnectRefusal>(&result)) {
    switch (*refusal) {
      case ConnectRefusal::OwnId: app.status_line = std::string(ui_text("start.self")); break;
      case ConnectRefusal::BadId: set_viewer_status(*app.shared, std::string(ui_text("start.bad_id"))); break;
      case ConnectRefusal::Busy: app.status_line = SESSION_BUSY_TEXT; break;
    }
    return;
  }
  start_session(app, std::get<ConnectPlan>(result));
}

}  // namespace

void connect_by_id(App& app) { connect_with(app, false); }
void ask_by_id(App& app) { connect_with(app, true); }

void record_partner_seconds(App& app, const std::string& device_id, std::uint64_t seconds) {
  // The time is added to the partner's total, and the book is saved on every call.
  upsert_partner(app.book, device_id).seconds += seconds;
  save_partners(app.book);
}

}  // namespace qx

namespace qx::seam {

void show_page(App& app) {
  // Runs whichever page is open, so the end of a session is noticed on the Devices or Settings
  // page too.
  poll_window_session_end(app);
  const Theme t = current_theme();
  // One number for page and settings tab: a page with value 3 and tab 5 gives 305. The places stay
  // distinct as long as there are fewer than 100 tabs.
  const int here = static_cast<int>(app.page) * 100 + (app.page == Page::Settings ? static_cast<int>(app.settings_tab) : 0);
  // Has to come before the page is drawn: a message the page sets in this frame is then placed
  // here by the next call, not cleared at once.
  settle_status_line(app.status_line, app.status_place, here);
  if (app.page == Page::Start && app.shared) {
    const std::string own_id = app.shared->own_id.get();
    const std::string host_status = app.shared->host_status.get();
    const std::string session_line = app.shared->session_line.get();
    const bool running = app.shared->viewer_running.load();
    start_page(app, own_id, host_status, session_line, running);
  } else if (app.page == Page::Devices) {
    devices_page_controller(app);
  } else if (app.page == Page::Settings) {
    settings_layout(app);
  } else if (app.page == Page::Meet) {
    meet_page(app);
  } else {
    // Also reached for the Start page while app.shared is null; only the heading is drawn then.
    const char* key = "nav.start";
    switch (app.page) {
      case Page::Meet: key = "nav.meet"; break;
      case Page::Start: key = "nav.start"; break;
      case Page::Devices: key = "nav.devices"; break;
      case Page::Settings: key = "nav.settings"; break;
    }
    ui_heading(ui_text(key), 20.0f * current_text_scale(), t.text);
  }
  // The Devices page shows the line in its list column.
  if (app.page != Page::Devices && !app.status_line.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    ui_label(app.status_line, 12.0f, t.accent);
  }
}

}  // namespace qx::seam
