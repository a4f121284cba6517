// The access request dialog of a host and the password prompt of a viewer.
#include <imgui.h>
#include <imgui_stdlib.h>

#include "directory/partner_ops.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/seams.h"
#include "ui/session/access_dialog_model.h"
#include "ui/session/password_prompt_model.h"
#include "ui/session/session_screens.h"
#include "ui/window/fonts.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {

// The window takes its size from its content, so the dialogs set their width with invisible items
// and wrap positions.
constexpr ImGuiWindowFlags MODAL = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;

// The name of the live address-book entry of a device.
std::optional<std::string> book_name(App& app, const std::string& id) {
  const Partner* p = find_partner(app.book.entries, id);
  // An entry marked as deleted can still be in the list; it counts as unknown, so the title falls
  // back to the number.
  if (!p || p->deleted) return std::nullopt;
  return p->name;
}

}  // namespace

}  // namespace qx

namespace qx::seam {

// Runs once per frame and draws for as long as the shared state holds a pending request. It works
// on a copy, so the name, code and time stay consistent within the frame even if the request is
// replaced meanwhile. The buttons only record an answer; the dialog goes away when the pending
// request is cleared elsewhere.
void incoming_request_dialog(App& app) {
  if (!app.shared) return;
  const std::optional<PendingRequest> request = app.shared->pending_request.get();
  if (!request) return;
  // The request shows where the person looks: in front of a meeting window, too.
  if (app.session_ui.raised_for_request != request->time) {
    // The arrival time identifies the request. Remembering it raises the window once per request;
    // otherwise it would take the focus again in every frame.
    app.session_ui.raised_for_request = request->time;
    root_set_visible(true);
    root_focus();
  }
  const auto left = request_seconds_left(request->time, std::chrono::steady_clock::now());
  const Theme t = current_theme();
  push_modal_look();
  // ImGui builds the window's identity only from the part after "###", so the visible title can
  // change without making a new window.
  const std::string title = std::string(ACCESS_DIALOG_TITLE) + "###access_request";
  if (ImGui::Begin(title.c_str(), nullptr, MODAL)) {
    capture_scope_begin();
    ImGui::Dummy(ImVec2(340, 0));
    ImGui::PushFont(font_for(FontFamily::Head, 16.0f));
    ui_label(request_headline(request->name), 16.0f, t.text);
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 6));
    field_label(ACCESS_CODE_LABEL);
    ImGui::SameLine();
    ImGui::PushFont(font_for(FontFamily::Head, 22.0f));
    ui_label(request->code, 22.0f, t.accent);
    ImGui::PopFont();
    // The wrap position matches the 340 wide item above. Without a fixed limit the long note would
    // stretch the auto-sized window instead of breaking into lines.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 340);
    ui_label(ACCESS_CODE_NOTE, 11.5f, t.muted);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 6));
    if (action_button(ACCESS_ALLOW, true)) answer_request(*app.shared, RequestAnswer::Accept);
    ImGui::SameLine();
    if (outline_button(ACCESS_DECLINE, 110, 34)) answer_request(*app.shared, RequestAnswer::Decline);
    ImGui::SameLine();
    ui_label(request_countdown(left), 11.5f, t.muted);
  }
  ImGui::End();
  pop_modal_look();
}

void control_from_meeting(App& app, const std::string& device_id) {
  app.page = Page::Start;
  // Emptied before the connection attempt, so a text found afterwards comes from connect_from_list
  // and must not be overwritten.
  app.status_line.clear();
  connect_from_list(app, device_id);
  const std::string shown = format_partner_id(device_id);
  // A prompt open for this very device means that a password is still needed; a prompt for another
  // device does not count.
  if (app.password_prompt_id == device_id) {
    app.status_line = ui_text_fmt("link.control_pw", shown);
  } else if (app.status_line.empty()) {  // no refusal (own number, a session running)
    app.status_line = ui_text_fmt("link.control_pw_known", shown);
  }
  // The prompt, the connection's outcome and any refusal show in the main window: bring it in
  // front of the meeting window.
  root_set_visible(true);
  root_focus();
}

// The prompt is open exactly while password_prompt_id has a value. Widgets first collect their
// clicks, and the answer is carried out only after the window is finished, so no action runs in
// the middle of drawing.
void password_prompt_dialog(App& app) {
  if (!app.password_prompt_id) return;
  const std::string id = *app.password_prompt_id;
  const Theme t = current_theme();
  const std::string title = ui_text_fmt("pwask.title", prompt_name(book_name(app, id), id)) + "###password_prompt";
  bool open = true;
  PromptClicks clicks;
  push_modal_look();
  if (ImGui::Begin(title.c_str(), &open, MODAL)) {
    capture_scope_begin();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
    ui_label(ui_text("pwask.note"), 12.0f, t.muted);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(320, 8));
    field_label(ui_text("pwask.pw"));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 4));
    ImGui::SetNextItemWidth(220);
    // Typing goes into the field as soon as the prompt shows.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    // Return or the keypad's Enter in the field.
    clicks.enter = ImGui::InputText("##prompt_password", &app.password_input,
                                    ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopStyleVar();
    ImGui::Dummy(ImVec2(0, 10));
    const bool enabled = prompt_connect_enabled(app.password_input);
    // The check uses the text as the field left it in this frame, and a click counts only while
    // the button is enabled.
    clicks.connect = action_button(ui_text("start.connect"), enabled) && enabled;
    ImGui::SameLine();
    clicks.ask = secondary_button(ui_text("pwask.ask"));
    ImGui::SameLine();
    clicks.cancel = secondary_button(ui_text("setup.cancel"));
  }
  // ImGui needs End after every Begin, even when Begin returned false and the content was skipped.
  ImGui::End();
  pop_modal_look();
  // Begin clears open when the close button is clicked; Escape counts the same.
  clicks.closed = !open || escape_for_dialog();
  switch (prompt_result(clicks, app.password_input)) {
    case PromptResult::Connect:
      // The id is cleared before the call, so one that the call itself might set is not lost. The
      // same order holds for asking.
      app.password_prompt_id.reset();
      connect_by_id(app);
      break;
    case PromptResult::Ask:
      app.password_prompt_id.reset();
      ask_by_id(app);
      break;
    case PromptResult::Cancel: app.password_prompt_id.reset(); break;
    case PromptResult::Open: break;
  }
}

}  // namespace qx::seam
