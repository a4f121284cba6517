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

void setup_dialog_step(App&) {}
void open_setup_dialog(App&, const std::string&, bool) {}
void connect_from_list(App& app, const std::string& device_id) { app.target_id_input = device_id; }
void open_meeting_window(App&, const std::string&, const std::string&) {}
void add_device_dialog(App& app) { app.add_device_open = false; }

void show_meet_window(App&, FrameContext&) {}
void end_meeting(App& app) { app.meet_window_open = false; }

}  // namespace qx::seam
