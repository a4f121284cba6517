#include "ui/seams.h"

#include <imgui.h>

#include "ui/texts.h"
#include "ui/widgets.h"
#include "ui/window/toolkit.h"

namespace qx::seam {

std::string format_partner_id(std::string_view id) {
  if (id.size() == 9)
    return std::string(id.substr(0, 3)) + " " + std::string(id.substr(3, 3)) + " " + std::string(id.substr(6, 3));
  if (id.size() == 10)
    return std::string(id.substr(0, 1)) + " " + std::string(id.substr(1, 3)) + " " + std::string(id.substr(4, 3)) + " " +
           std::string(id.substr(7, 3));
  return std::string(id);
}


bool account_signed_in(const App& app) { return app.account.session.has_value(); }
void account_status_poll(App& app) {
  qx::account_status_poll(app.account, app.book, app.shared ? app.shared->relay_url : std::string());
  app.sync_deadline = app.account.sync_deadline;
}
void start_account_sync(App& app, bool manual) {
  qx::start_account_sync(app.account, app.book, app.shared ? app.shared->relay_url : std::string(), manual);
  app.sync_deadline = app.account.sync_deadline;
}

std::optional<AppLink> parse_link(std::string_view) { return std::nullopt; }
void write_inbox_link(std::string_view) {}
std::optional<PendingSetupLink> setup_link_from_executable() { return std::nullopt; }
void start_update_checker(const SharedHandle&) {}

void open_meeting_window(App&, const std::string&, const std::string&) {}

void show_meet_window(App&, FrameContext&) {}
void end_meeting(App& app) { app.meet_window_open = false; }

}  // namespace qx::seam
