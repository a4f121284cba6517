/*
 * Builds the main window's App from the stored settings and passes it to the toolkit behind the
 * AppObject interface. create_app sets language and theme first; app_new then loads its own copy
 * of the appearance and starts the presence thread. The holder forwards frame, picture and poll
 * calls to functions that take the App, and on destruction ends the session before releasing it.
 */
#include "ui/app.h"

#include <thread>

#include "core/config.h"
#include "directory/presence.h"
#include "ui/common/texts.h"
#include "ui/seams.h"
#include "ui/session/session_end.h"

namespace qx {

std::atomic<bool> input_grabbed{false};

void setup_fonts_and_language() {
  // The DejaVu faces are baked by the window layer (fonts.h): "ui" regular, "head" bold.
  const Appearance appearance = load_appearance();
  ui_language.store(language_from_lang(appearance.lang));
  apply_theme_preset(appearance);
}

std::unique_ptr<App> app_new(SharedHandle shared, bool start_hidden, std::optional<PendingSetupLink> pending_setup_link) {
  auto app = std::make_unique<App>();
  app->keep_password = load_kept_password().has_value();
  const auto created = AppClock::now();
  app->appearance = load_appearance();
  app->perm_passwords = load_password_list();
  app->book = load_partners();
  // The Start page's recent devices are asked for in the first poll, before any page is drawn.
  app->presence = std::make_shared<PresenceState>(shared ? shared->relay_url : std::string());
  set_presence_ids(*app->presence, recent_card_ids(app->book.entries));
  app->presence_thread = start_presence_thread(app->presence);
  app->account.session = load_account();
  app->next_inbox_refresh = AppClock::now();
  app->setup_password_input = random_code();
  // Moved only after the relay URL was read above; from here on the parameter is empty and
  // app->shared must be used.
  app->shared = std::move(shared);
  // A new remote picture wakes the window's event loop at once, not at its next redraw.
  if (app->shared) app->shared->remote_frame_listener = &wake_for_picture;
  app->page = Page::Start;
  app->first_frame = true;
  app->start_hidden = start_hidden;
  app->pending_setup_link = std::move(pending_setup_link);
  app->flags_reset_at = created;
  // Backdated, so at creation two seconds already count as passed since the last check.
  app->inbox_checked_at = created - std::chrono::seconds(2);
  app->sync_deadline = created;
  return app;
}

namespace seam {

// Blocks the calling thread, polling every 10 ms until poll_session_end reports true; without
// shared state it returns at once.
void end_session_for_exit(App& app) {
  if (!app.shared) return;
  // An unfinished session task counts as live even while both viewer flags are still false.
  const bool live = app.shared->viewer_running.load() || app.shared->viewer_connected.load() ||
                    (app.session_ui.session_task && !app.session_ui.session_task.done());
  if (live) disconnect_session(app);
  while (!poll_session_end(*app.shared, app.session_ui.ending, std::chrono::steady_clock::now()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace seam

namespace {

class AppHolder final : public AppObject {
 public:
  explicit AppHolder(std::unique_ptr<App> app) : app_(std::move(app)) {}
  // The body runs before app_ is destroyed, so the App is still whole while its session ends.
  ~AppHolder() override { seam::end_session_for_exit(*app_); }
  void update(FrameContext& frame) override { app_update(*app_, frame); }
  bool take_pictures() override { return app_take_pictures(*app_); }
  bool poll() override { return seam::poll_meet_window(*app_); }

 private:
  std::unique_ptr<App> app_;
};

}  // namespace

std::unique_ptr<AppObject> app_object(std::unique_ptr<App> app) { return std::make_unique<AppHolder>(std::move(app)); }

std::unique_ptr<AppObject> create_app(AppStart start) {
  setup_fonts_and_language();
  return app_object(app_new(std::move(start.shared), start.start_hidden, std::move(start.pending_setup_link)));
}

// Strictly more: from 10 s to 12 s with a span of 2 s gives false.
bool more_than_passed(AppClock::time_point since, AppClock::time_point now, std::chrono::nanoseconds span) {
  if (now <= since) return false;
  return now - since > span;
}

}  // namespace qx
