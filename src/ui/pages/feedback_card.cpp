// The feedback card of the settings page: kind, text, contact and the send row.
#include <imgui.h>
#include <imgui_stdlib.h>

#include "directory/feedback.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/pages/settings_tabs.h"

namespace qx {

namespace {
// Dummy adds the style's ItemSpacing.y below itself, so that amount is taken off first and the
// cursor moves by exactly h: with a spacing of 4, space(6) places an item 2 high and 2 + 4 = 6. An
// h below the spacing still moves by the full spacing.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }
}  // namespace

// A true result means only that the request was started. How it ended shows up later in
// feedback_state(), which feedback_card polls while feedback_sent_pending is set. When
// start_feedback refuses, the flag stays as it was.
bool send_feedback_report(App& app) {
  const std::string own_id = app.shared ? app.shared->own_id.get() : std::string();
  const std::string device = app.shared ? app.shared->device_name.get() : std::string();
  const std::string body = feedback_body(app.feedback_kind, app.feedback_text, app.feedback_contact, own_id, device);
  if (!start_feedback(feedback_url_from_env(app.shared ? app.shared->relay_url : std::string()), body)) return false;
  app.feedback_sent_pending = true;
  return true;
}

void feedback_card(App& app) {
  const Theme t = current_theme();
  ui_label(ui_text("fb.intro"), 11.5f, t.muted);
  space(6);
  if (icon_button("shield", ui_text("fb.bug"), app.feedback_kind)) app.feedback_kind = true;
  ImGui::SameLine();
  if (icon_button("star", ui_text("fb.idea"), !app.feedback_kind)) app.feedback_kind = false;
  space(6);
  const std::string hint(ui_text("fb.hint"));
  const float width = std::min(inner_avail_width(), 430.0f);
  // Emptiness and position are read before the field is drawn, because the field can change the
  // text and moves the cursor. The hint needs the field's top left corner.
  const bool empty = app.feedback_text.empty();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  wrapped_text_field("##fb_text", app.feedback_text, ImVec2(width, ImGui::GetTextLineHeight() * 4 + 8));
  // The multi-line field has no hint of its own: the hint is drawn behind the empty field.
  if (empty) ImGui::GetWindowDrawList()->AddText(ImVec2(p.x + 6, p.y + 4), packed(scaled(t.muted, 0.8f)), hint.c_str());
  space(4);
  ImGui::SetNextItemWidth(260);
  const std::string contact_hint(ui_text("fb.contact"));
  ImGui::InputTextWithHint("##fb_contact", contact_hint.c_str(), &app.feedback_contact);
  space(6);

  const std::uint8_t state = feedback_state().load();
  const bool can_send = state != FEEDBACK_SENDING && !trim_feedback_text(app.feedback_text).empty();
  if (action_button(ui_text("fb.send"), can_send) && can_send) send_feedback_report(app);
  // The pending flag makes the text clear once per send. Without it, a state that still reads
  // FEEDBACK_SENT would wipe whatever is typed next. After a failure the text stays for another
  // try; the contact is kept in both cases.
  if (app.feedback_sent_pending && feedback_state().load() == FEEDBACK_SENT) {
    app.feedback_text.clear();
    app.feedback_sent_pending = false;
  } else if (app.feedback_sent_pending && feedback_state().load() == FEEDBACK_FAILED) {
    app.feedback_sent_pending = false;
  }
  const std::string status = feedback_status().get();
  if (!status.empty()) {
    ImGui::SameLine(0, 8);
    ui_label(status, 11.5f, feedback_state().load() == FEEDBACK_FAILED ? t.muted : t.ok);
  }
}

}  // namespace qx
