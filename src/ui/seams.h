// Where the window calls into the directory services and into screens that later work adds.
// The link, inbox, setup-marker, update-checker and number-grouping calls already go to the
// directory services; account and sync, the pages, the dialogs, the transfer list and the
// session and meeting window contents do the least that keeps the window sound (nothing, or
// an empty result) until the piece behind them exists. Callers already run them in their
// final place and order.
#ifndef QX_UI_SEAMS_H
#define QX_UI_SEAMS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"
#include "ui/app.h"

namespace qx::seam {

// Device numbers grouped in threes (the address book's rule).
std::string format_partner_id(std::string_view id);

// Loaders of the records the App keeps; defaults until the directory services exist.
bool account_signed_in(const App& app);
void account_status_poll(App& app);
void start_account_sync(App& app, bool manual);

// An application link handed over through "inbox.txt" or the command line.
struct AppLink {
  enum class Kind { Control, Setup, Meeting } kind = Kind::Control;
  std::string id;        // device number or setup code or room
  std::string password;  // meeting password
};
std::optional<AppLink> parse_link(std::string_view text);
void write_inbox_link(std::string_view text);
std::optional<PendingSetupLink> setup_link_from_executable();
void start_update_checker(const SharedHandle& shared);

// Screens and dialogs of later work.
void show_page(App& app);
void incoming_request_dialog(App& app);
void password_prompt_dialog(App& app);
void setup_dialog_step(App& app);
// `name`: the setup marker's device name (automatic dialogs); blank: the default name.
void open_setup_dialog(App& app, const std::string& code, bool automatic, const std::string& name = {});
void connect_from_list(App& app, const std::string& device_id);
// Remote control offered from inside a meeting: the main window comes to the front with the
// password prompt (or the connection), and its status line says what happens.
void control_from_meeting(App& app, const std::string& device_id);
void open_meeting_window(App& app, const std::string& room, const std::string& password);
void handle_dropped_files(App& app, std::vector<std::string> files);
void transfer_panel(App& app, const std::vector<TransferEntry>& list);
void record_session_time(App& app);
void disconnect_session(App& app);
// The window is going: a viewer session still running or ending is ended the way the
// disconnect button ends it (time recorded, open transfers closed and marked), waiting at
// most the orderly and the cancelled end times.
void end_session_for_exit(App& app);
void add_device_dialog(App& app);
void show_session_window(App& app, FrameContext& frame);
void show_meet_window(App& app, FrameContext& frame);
// Between frames: the meeting window's work at its own pace; true when it must draw.
bool poll_meet_window(App& app);
void end_meeting(App& app);
void meet_page(App& app);

// The meeting window lives in a module above this one; it installs its entry points here.
struct MeetWindowHooks {
  void (*page)(App&) = nullptr;
  void (*open)(App&, const std::string& room, const std::string& password) = nullptr;
  void (*show)(App&, FrameContext&) = nullptr;
  void (*end)(App&) = nullptr;
  bool (*poll)(App&) = nullptr;
};
void install_meet_window_hooks(const MeetWindowHooks& hooks);

}  // namespace qx::seam

#endif
