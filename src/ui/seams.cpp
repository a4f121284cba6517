#include "ui/seams.h"

#include <imgui.h>

#include "directory/app_links.h"
#include "directory/partner_ops.h"
#include "directory/update_thread.h"

#include "ui/texts.h"
#include "ui/widgets.h"
#include "ui/window/toolkit.h"

namespace qx::seam {

std::string format_partner_id(std::string_view id) { return qx::format_partner_id(id); }


bool account_signed_in(const App&) { return false; }
void account_status_poll(App&) {}
void start_account_sync(App& app, bool) { app.sync_deadline = AppClock::now() + std::chrono::seconds(120); }

std::optional<AppLink> parse_link(std::string_view text) {
  auto link = qx::parse_link(text);
  if (!link) return std::nullopt;
  if (auto* c = std::get_if<ControlLink>(&*link)) return AppLink{AppLink::Kind::Control, c->id, {}};
  if (auto* s = std::get_if<SetupLink>(&*link)) return AppLink{AppLink::Kind::Setup, s->code, {}};
  const auto& m = std::get<MeetLink>(*link);
  return AppLink{AppLink::Kind::Meeting, m.room, m.pass};
}
void write_inbox_link(std::string_view text) { qx::write_inbox_link(text); }
std::optional<PendingSetupLink> setup_link_from_executable() { return qx::setup_link_from_executable(); }
void start_update_checker(const SharedHandle& shared) {
  // Runs for the life of the process: the handle is never released.
  static UpdateChecker* checker = qx::start_update_checker(shared).release();
  (void)checker;
}

void show_page(App& app) {
  const Theme t = current_theme();
  const char* key = "nav.start";
  switch (app.page) {
    case Page::Meet: key = "nav.meet"; break;
    case Page::Start: key = "nav.start"; break;
    case Page::Devices: key = "nav.devices"; break;
    case Page::Settings: key = "nav.settings"; break;
  }
  ui_heading(ui_text(key), 20.0f * current_text_scale(), t.text);
}

void incoming_request_dialog(App&) {}
void password_prompt_dialog(App& app) { app.password_prompt_id.reset(); }
void setup_dialog_step(App&) {}
void open_setup_dialog(App&, const std::string&, bool) {}
void connect_from_list(App& app, const std::string& device_id) { app.target_id_input = device_id; }
void open_meeting_window(App&, const std::string&, const std::string&) {}
void handle_dropped_files(App&, std::vector<std::string>) {}
void transfer_panel(App&, const std::vector<TransferEntry>&) {}
void record_session_time(App& app) { app.session_partner.reset(); }
void disconnect_session(App&) {}
void add_device_dialog(App& app) { app.add_device_open = false; }

void show_session_window(App& app, FrameContext&) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(18, 18, 18, 255));
  ImGui::Begin("##session", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  capture_scope_begin();
  if (!app.remote_texture) {
    ui_label(ui_text("sess.waiting"), 14.0f, current_theme().muted);
  } else if (app.remote_width > 0 && app.remote_height > 0) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    float s = std::max(std::min(avail.x / app.remote_width, avail.y / app.remote_height), 0.05f);
    ImGui::Image(app.remote_texture, ImVec2(s * app.remote_width, s * app.remote_height));
  }
  ImGui::End();
  ImGui::PopStyleColor();
}

void show_meet_window(App&, FrameContext&) {}
void end_meeting(App& app) { app.meet_window_open = false; }

}  // namespace qx::seam
