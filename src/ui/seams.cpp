/*
 * Passes calls from the window code on to the directory services and to the meeting window. The
 * account calls take the account, the address book and the relay address out of the App and
 * afterwards copy the sync deadline back into it. The meeting calls go through a table of function
 * pointers that is empty until install_meet_window_hooks fills it, so each one tests its pointer
 * before calling.
 */
#include "ui/seams.h"

#include <imgui.h>

#include "directory/app_links.h"
#include "directory/partner_ops.h"
#include "directory/update_thread.h"

#include "ui/common/texts.h"
#include "ui/common/widgets.h"
#include "ui/window/toolkit.h"

namespace qx::seam {

std::string format_partner_id(std::string_view id) { return qx::format_partner_id(id); }


bool account_signed_in(const App& app) { return app.account.session.has_value(); }
void account_status_poll(App& app) {
  qx::account_status_poll(app.account, app.book, app.shared ? app.shared->relay_url : std::string());
  // The App keeps its own copy of the deadline, so it is refreshed after the call, which may have
  // changed it.
  app.sync_deadline = app.account.sync_deadline;
}
void start_account_sync(App& app, bool manual) {
  qx::start_account_sync(app.account, app.book, app.shared ? app.shared->relay_url : std::string(), manual);
  app.sync_deadline = app.account.sync_deadline;
}

std::optional<AppLink> parse_link(std::string_view text) {
  auto link = qx::parse_link(text);
  if (!link) return std::nullopt;
  if (auto* c = std::get_if<ControlLink>(&*link)) return AppLink{AppLink::Kind::Control, c->id, {}};
  if (auto* s = std::get_if<SetupLink>(&*link)) return AppLink{AppLink::Kind::Setup, s->code, {}};
  // std::get throws when the link holds another type, so a further link type needs its own test
  // above this line.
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

namespace {
MeetWindowHooks meet_hooks;  // set once at start, before the window runs
}

void install_meet_window_hooks(const MeetWindowHooks& hooks) { meet_hooks = hooks; }

void open_meeting_window(App& app, const std::string& room, const std::string& password) {
  if (meet_hooks.open) meet_hooks.open(app, room, password);
}
void show_meet_window(App& app, FrameContext& frame) {
  if (meet_hooks.show) meet_hooks.show(app, frame);
}
bool poll_meet_window(App& app) {
  // The hook is not called while the window is closed; without a hook the answer is false.
  return app.meet_window_open && meet_hooks.poll && meet_hooks.poll(app);
}
void end_meeting(App& app) {
  if (meet_hooks.end) meet_hooks.end(app);
  // Cleared after the hook has run, so the hook still sees the flag as it was; it is cleared
  // without a hook too.
  app.meet_window_open = false;
}
void meet_page(App& app) {
  if (meet_hooks.page) meet_hooks.page(app);
}

}  // namespace qx::seam
