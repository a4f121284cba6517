// The rollout tab: create one-time setup links, list open and redeemed links, revoke.
#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/config.h"
#include "core/text.h"
#include "directory/partner_ops.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/pages/rollout_tab_model.h"
#include "ui/pages/settings_tabs.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {

using namespace std::chrono_literals;

// Moves the cursor by h in total, the style's item spacing included. With a spacing of 4, space(2)
// still moves by 4, since the height is clamped at 0.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

// Without shared state or a session these two give empty strings, so callers needn't test the
// pointers before starting a request.
std::string relay_of(const App& app) { return app.shared ? app.shared->relay_url : std::string(); }
std::string token_of(const App& app) { return app.account.session ? app.account.session->token : std::string(); }

// Revoke requests that have ended are joined at once; running ones stay owned by the window.
void start_revoke(App& app, const std::string& code) {
  // Relay, token and code are captured by value, so the thread doesn't read App while the window
  // changes it. The result is dropped: the list changes only with a later inbox reply.
  app.revoke_workers.emplace_back([relay = relay_of(app), token = token_of(app), code] {
    (void)setup_revoke_thread(relay, token, code);
  });
}

}  // namespace

// Moves a worker's outcome into App on the thread that draws. The workers are handed only the
// result slot and the busy flag, so the fields below need no locking against them. With no outcome
// waiting, nothing changes. settings_page calls it before drawing the cards, which then show the
// new data in the same frame.
void rollout_apply_result(App& app) {
  auto outcome = app.rollout_result->take();
  if (!outcome) return;
  if (auto* c = std::get_if<RolloutCreated>(&*outcome)) {
    // The web address is preferred; the plain link is used when the reply carries none.
    app.setup_link = c->web.empty() ? c->link : c->web;
    set_clipboard_text(app.setup_link);
    app.rollout_status = std::string(ui_text("dep.copied"));
    // Makes the inbox refresh due at once, so the new link needn't wait out the five-second
    // interval before it is listed.
    app.next_inbox_refresh = AppClock::now();
  } else if (auto* in = std::get_if<RolloutInbox>(&*outcome)) {
    // Has to run before the claimed list is moved into App below, as it reads the ids and names
    // from it.
    const auto names = newly_claimed(in->claimed, app.known_claimed_ids, app.inbox_seen);
    if (!names.empty()) {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      app.status_line = ui_text_fmt("dep.arrived", joined);
      seam::start_account_sync(app, false);
    }
    app.setup_pending = std::move(in->pending);
    app.setup_claimed = std::move(in->claimed);
  } else if (auto* f = std::get_if<RolloutFailed>(&*outcome)) {
    // A failure leaves both lists as they were, so the last good reply stays on screen.
    app.rollout_status = f->text;
  }
}

void rollout_sign_in_card(App& app) {
  ui_label(ui_text("dep.need_login"), 12.0f, current_theme().muted);
  space(8);
  if (action_button(ui_text("dep.to_account"), true)) app.settings_tab = SettingsTab::Account;
}

void rollout_create_card(App& app) {
  const Theme t = current_theme();
  ui_label(ui_text("dep.lead"), 12.0f, t.muted);
  space(8);
  field_label(ui_text("dep.pw"));
  ImGui::SetNextItemWidth(200);
  ImGui::InputText("##setup_pw", &app.setup_password_input);
  ImGui::SameLine();
  if (secondary_button(ui_text("dep.pw_new"))) app.setup_password_input = random_code();
  space(6);
  field_label(ui_text("dep.name_hint"));
  ImGui::SetNextItemWidth(200);
  const std::string hint(ui_text("dep.name_hint_ph"));
  ImGui::InputTextWithHint("##setup_name", hint.c_str(), &app.setup_name_hint_input);
  space(6);
  field_label(ui_text("dep.count"));
  // A count of 0 means unlimited, so the drag field exists only for other values and its lower
  // bound is 1. Dragging down to 0 would otherwise switch the link to unlimited.
  if (app.setup_max_uses != 0) {
    int uses = static_cast<int>(app.setup_max_uses);
    ImGui::SetNextItemWidth(80);
    if (ImGui::DragInt("##setup_uses", &uses, 0.2f, 1, 25, "%d", ImGuiSliderFlags_AlwaysClamp))
      app.setup_max_uses = static_cast<std::uint32_t>(std::clamp(uses, 1, 25));
  } else {
    ui_label("\xE2\x88\x9E", 19.0f, t.accent);
  }
  ImGui::SameLine(0, 6);
  bool unlimited = app.setup_max_uses == 0;
  // Switching unlimited off starts again at 1; an earlier count isn't remembered. A link set to 7
  // uses, then unlimited, then limited again, stands at 1.
  if (toggle_row(unlimited, ui_text("dep.unlimited"))) app.setup_max_uses = unlimited ? 0 : 1;
  if (ImGui::IsItemHovered()) tooltip_text(ui_text("dep.unlimited_tip"));
  space(8);
  const bool busy = app.account.slot->busy.load();
  const std::string password = trim_unicode(app.setup_password_input);
  if (action_button(ui_text(busy ? "dep.making" : "dep.make"), !busy && !password.empty())) {
    // The load above only decides how the button looks. The exchange claims the flag in one step,
    // so a job that took it in between keeps it and no second one starts. The inbox refresh below
    // claims the same flag, so the two don't run at once.
    if (!app.account.slot->busy.exchange(true)) {
      if (app.rollout_worker.joinable()) app.rollout_worker.join();
      // The fields are captured by value as they stand at the click; later typing doesn't reach
      // the running request. The password sent is the trimmed one that was tested for emptiness.
      app.rollout_worker = std::jthread([relay = relay_of(app), token = token_of(app), password,
                                         name = trim_unicode(app.setup_name_hint_input), uses = app.setup_max_uses,
                                         slot = app.rollout_result, account = app.account.slot] {
        setup_create_thread(relay, token, password, name, uses, *slot, account->busy);
      });
    }
  }
  if (!app.rollout_status.empty()) {
    space(6);
    ui_label(app.rollout_status, 12.0f, t.accent);
  }
}

void rollout_status_card(App& app) {
  const Theme t = current_theme();
  const auto now = AppClock::now();
  // While another job holds the flag the due time isn't moved, so the refresh runs on the first
  // free frame. Once started, the next one is due five seconds later. Polling happens only while
  // this card is drawn.
  if (now >= app.next_inbox_refresh && !app.account.slot->busy.load()) {
    app.next_inbox_refresh = now + 5s;
    if (!app.account.slot->busy.exchange(true)) {
      if (app.rollout_worker.joinable()) app.rollout_worker.join();
      app.rollout_worker = std::jthread([relay = relay_of(app), token = token_of(app), slot = app.rollout_result,
                                         account = app.account.slot] {
        setup_inbox_thread(relay, token, *slot, account->busy);
      });
    }
  }
  if (app.setup_pending.empty() && app.setup_claimed.empty()) ui_label(ui_text("dep.none"), 12.0f, t.muted);
  // The loop only notes a click; the request starts after the rows are drawn. The code is copied,
  // so it doesn't depend on the list entry.
  std::optional<std::string> revoke;
  bool copied = false;
  for (const auto& p : app.setup_pending) {
    // The code sets the ID scope, as the buttons have the same icon and tip in each row.
    ImGui::PushID(p.code.c_str());
    const float top = ImGui::GetCursorPosY();
    draw_icon(icon("refresh", t.muted, 14));
    ImGui::SameLine(0, 6);
    ui_label(pending_row_label(p), 12.0f, t.muted);
    const float right = ImGui::GetContentRegionMax().x;
    ImGui::SetCursorPos(ImVec2(right - 28, top - 3));
    if (icon_tip_button("trash", ui_text("dep.revoke_tip"))) revoke = p.code;
    ImGui::SetCursorPos(ImVec2(right - 60, top - 3));
    const std::string link = setup_web_link(p.code);
    if (icon_tip_button("copy", ui_text("dep.copy"))) {
      set_clipboard_text(link);
      copied = true;
    }
    // The buttons were placed by absolute position at the right edge, so the cursor is put back
    // for the link line, 18 below the row's top. Without this the link would follow the buttons.
    ImGui::SetCursorPosY(top + 18);
    ui_label(link, 11.5f, t.accent);
    ImGui::PopID();
    space(6);
  }
  for (const auto& c : app.setup_claimed) {
    ImGui::PushID(c.id.c_str());
    status_dot(true);
    ImGui::SameLine(0, 6);
    ui_label(c.name + "  " + format_partner_id(c.id) + "  -  " + std::string(ui_text("dep.done_row")), 12.0f, t.text);
    ImGui::SameLine(0, 8);
    // The password is handed to the clipboard only; it is never shown in the window.
    if (icon_tip_button("copy", ui_text("dep.copy"))) set_clipboard_text(c.password);
    ImGui::PopID();
    space(2);
  }
  // The message is drawn by rollout_create_card, which ran earlier in the frame, so it appears on
  // the next one.
  if (copied) app.rollout_status = std::string(ui_text("dep.copied"));
  if (revoke) {
    start_revoke(app, *revoke);
    // The row isn't removed here. It disappears when an inbox reply no longer contains the link.
    app.next_inbox_refresh = now;
  }
}

}  // namespace qx
