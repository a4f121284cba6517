/*
 * Takes a one-time setup link from its dialog to the saved result. In each frame setup_dialog_step
 * first takes over a finished claim, then draws the done view, the automatic view or the name
 * form, and after the window has ended starts a claim if one is due. The claim runs on a worker
 * thread that reports through the slot app.setup_claim, so the drawing doesn't wait for it. Name,
 * result and done flag live in App rather than in the dialog, which lets a claim finish after its
 * dialog has gone.
 */
#include "ui/dialogs/setup_dialog.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/config.h"
#include "core/text.h"
#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/seams.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace {

constexpr const char* ONLY_ON_WINDOWS = "nur unter Windows";

// Moves the cursor on by h in total: ImGui adds the item spacing after the dummy, so that part is
// taken off first. With a spacing of 4, h = 10 gives a dummy of 6; an h below the spacing still
// moves by the spacing.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

void spinner() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float r = 7.0f;
  // The start angle grows by 6 radians a second, about one turn; the arc of 4.2 radians covers two
  // thirds of the circle.
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImGui::GetWindowDrawList()->PathArcTo(ImVec2(p.x + r, p.y + r + 1), r, t, t + 4.2f, 16);
  ImGui::GetWindowDrawList()->PathStroke(packed(current_theme().accent), 0, 2.0f);
  ImGui::Dummy(ImVec2(2 * r, 2 * r + 2));
}

}  // namespace

void apply_setup_claim(App& app) {
  auto result = app.setup_claim->result.take();
  if (!result) return;
  if (!*result) {
    // In automatic mode this text also ends the attempts, because setup_dialog_step submits by
    // itself only while the status is empty.
    if (app.setup_dialog) app.setup_dialog->status = result->error();
    return;
  }
  const SetupClaimReply& reply = **result;
  // The name the claim was started with, not the dialog's field, which may have been edited since
  // or be gone.
  const std::string name = sanitize_device_name(app.setup_claim_name);
  if (app.shared) app.shared->device_name.set(name);
  (void)save_device_name(name);
  // A reply without a password leaves the session password and the stored one as they are.
  if (!reply.password.empty()) {
    if (app.shared) app.shared->session_password.set(reply.password);
    (void)store_kept_password(reply.password);
    app.keep_password = true;
  }
  app.setup_done = true;
  if (app.setup_dialog) {
    app.setup_dialog->owner = reply.owner.empty() ? reply.name_hint : reply.owner;
    app.setup_dialog->status = ONLY_ON_WINDOWS;
  }
}

bool submit_setup_claim(App& app) {
  if (!app.setup_dialog) return false;
  // A missing app.shared gives an empty id too, so the return below also guards the access to
  // relay_url further down.
  const std::string own_id = app.shared ? app.shared->own_id.get() : std::string();
  if (own_id.empty()) {
    app.setup_dialog->status = SETUP_NO_OWN_ID;
    return false;
  }
  // Test and set in one step: a second call while a claim is under way finds the flag set and
  // starts nothing.
  if (app.setup_claim->working.exchange(true)) return false;
  if (app.setup_claim_worker.joinable()) app.setup_claim_worker.join();
  app.setup_claim_name = sanitize_device_name(app.setup_dialog->name);
  // The job works on its own copies of code, name and id, so closing or editing the dialog doesn't
  // change a running claim.
  app.setup_claim_worker = std::jthread([relay = app.shared->relay_url, code = app.setup_dialog->code,
                                         name = app.setup_claim_name, own_id, slot = app.setup_claim] {
    claim_setup_job(relay, code, own_id, name, *slot);
  });
  return true;
}

}  // namespace qx

namespace qx::seam {

void open_setup_dialog(App& app, const std::string& code, bool automatic, const std::string& name) {
  App::SetupDialog d;
  d.code = code;
  // A given name counts only for an automatic opening and only if it isn't blank; otherwise the
  // form starts with the device's default name.
  d.name = automatic && !trim_unicode(name).empty() ? name : default_device_name();
  app.setup_dialog = std::move(d);
  app.setup_auto = automatic;
  // The flag outlives the dialog, so a link opened after an earlier success would show the done
  // view without this.
  app.setup_done = false;
}

void setup_dialog_step(App& app) {
  // 1. A finished claim, whether or not its dialog is still open.
  apply_setup_claim(app);
  if (!app.setup_dialog) return;
  auto& d = *app.setup_dialog;
  const bool working = app.setup_claim->working.load();
  // The automatic mode starts its claim in the first frame that has no status, no running claim
  // and no success; an error text then keeps it from trying again each frame.
  bool submit = app.setup_auto && !app.setup_done && d.status.empty() && !working;
  bool close = false;
  const Theme t = current_theme();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowContentSize(ImVec2(360, 0));
  bool open = true;
  const std::string title = std::string(ui_text("setup.title")) + "##setup_dialog";
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize)) {
    capture_scope_begin();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360);
    if (app.setup_done) {
      ui_label(ui_text_fmt("setup.done", d.owner), 13.5f, t.text);
      if (!d.status.empty()) {
        space(4);
        ui_label(d.status, 12.0f, t.muted);
      }
      space(10);
      if (action_button("OK", true)) close = true;
    } else if (app.setup_auto) {
      spinner();
      ImGui::SameLine(0, 6);
      ui_label(ui_text("setup.auto"), 13.0f, t.text);
      if (!d.status.empty()) {
        space(6);
        ui_label(d.status, 12.0f, t.muted);
      }
    } else {
      ui_label(ui_text("setup.lead"), 12.0f, t.muted);
      space(8);
      field_label(ui_text("setup.name"));
      ImGui::SetNextItemWidth(240);
      const bool entered = ImGui::InputText("##setup_name", &d.name, ImGuiInputTextFlags_EnterReturnsTrue);
      if (!d.status.empty()) {
        space(4);
        ui_label(d.status, 12.0f, t.muted);
      }
      space(10);
      const bool clicked = action_button(ui_text(working ? "setup.working" : "setup.ok"), !working);
      // Enter in the field bypasses the disabled button, so it needs its own check for a running
      // claim.
      if (clicked || (entered && !working)) {
        if (trim_unicode(d.name).empty()) {
          d.status = std::string(ui_text("setup.noname"));
        } else {
          d.status.clear();
          submit = true;
        }
      }
      ImGui::SameLine();
      if (secondary_button(ui_text("setup.cancel"))) close = true;
    }
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
  if (submit) submit_setup_claim(app);
  // Drops the dialog but not a running claim, whose result is still taken over in a later frame.
  // The reference d is invalid from here on.
  if (close || !open || escape_for_dialog()) app.setup_dialog.reset();
}

}  // namespace qx::seam
