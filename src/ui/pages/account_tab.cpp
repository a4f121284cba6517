// The account tab: the sign-in form, or the signed-in account with sync and sign-out.
#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/text.h"
#include "directory/partner_ops.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/pages/devices_page_model.h"
#include "ui/pages/settings_tabs.h"
#include "ui/seams.h"
#include "ui/window/fonts.h"

namespace qx {

namespace {
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }
}  // namespace

// With a key, the text becomes the argument of the keyed sentence; without one it is shown as it
// is.
std::string account_status_text(const AccountStatus& status) {
  if (status.key.empty()) return status.text;
  return ui_text_fmt(status.key, status.text);
}

// The session decides the view: without one the sign-in form is drawn and the function returns
// early, so the code after that return can rely on a session.
void account_card(App& app) {
  const Theme t = current_theme();
  const std::string relay = app.shared ? app.shared->relay_url : std::string();
  if (!app.account.session) {
    ui_label(ui_text("acc.why"), 12.0f, t.muted);
    space(8);
    field_label(ui_text("acc.user"));
    // Return in either field (or the keypad's Enter) signs in, as the button does.
    ImGui::SetNextItemWidth(240);
    bool entered = ImGui::InputText("##acc_user", &app.account.user_input, ImGuiInputTextFlags_EnterReturnsTrue);
    space(6);
    field_label(ui_text("acc.pass"));
    ImGui::SetNextItemWidth(240);
    // The field has to stand left of the ||. With `entered` first, Enter in the user field would
    // skip the call and leave the password field undrawn for that frame.
    entered = ImGui::InputText("##acc_pass", &app.account_password_input,
                               ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue) ||
              entered;
    space(8);
    const bool clicked = action_button(ui_text("acc.login"), true);
    if (clicked || entered) {
      const std::string user = trim_unicode(app.account.user_input);
      // The password leaves the input field on each attempt, even one refused for a missing user
      // name. The clear is needed because a moved-from string has no guaranteed content.
      std::string password = std::move(app.account_password_input);
      app.account_password_input.clear();
      // The user name is trimmed but the password is not, so spaces count as a password.
      if (user.empty() || password.empty()) {
        app.account.status = AccountStatus{"acc.need_both", {}};
      } else {
        app.account.status = AccountStatus{"acc.logging_in", {}};
        start_login(app.account, relay, user, std::move(password));
      }
    }
    return;
  }
  draw_icon(icon("user", t.accent, 16));
  ImGui::SameLine(0, 4);
  ImGui::PushFont(font_for(FontFamily::Head, 15.0f));
  ui_heading(app.account.session->user, 15.0f, t.text);
  ImGui::PopFont();
  space(2);
  const std::uint64_t synced = app.account.session->synced;
  // Zero stands for an account that has not been synced yet, so it must not be formatted as a
  // time.
  const std::string when = synced == 0 ? std::string(ui_text("acc.never")) : last_connection_text(synced, unix_now());
  ui_label(std::string(ui_text("acc.last_sync")) + ": " + when, 12.0f, t.muted);
  space(10);
  if (action_button(ui_text("acc.sync_now"), !app.account.slot->busy.load())) seam::start_account_sync(app, true);
  ImGui::SameLine();
  if (secondary_button(ui_text("acc.logout"))) {
    // The stored account goes before the one in memory. From the reset on, the rest of this frame
    // must not read the session; the count below comes from the address book.
    delete_account();
    app.account.session.reset();
    app.account.status = AccountStatus{"acc.logged_out", {}};
  }
  space(6);
  // Counts the visible partners, the same selection the Devices page lists, not all entries of the
  // book.
  ui_label(ui_count_text("acc.count", visible_partners(app.book.entries).size()), 12.0f, t.muted);
}

void account_privacy_card() { ui_label(ui_text("acc.privacy"), 12.0f, current_theme().muted); }

}  // namespace qx
