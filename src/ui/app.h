// The application object of the main window and the operations the toolkit calls on it.
//
//   Page                   the page of the central area
//   App                    everything the window's pages, dialogs and windows read and write
//   AppStart               what the main function hands to the creator
//   create_app, app_new, setup_fonts_and_language
//   app_update             one frame (frame.cpp)
//   input_grabbed          the session window's input grab, one process-wide flag
#ifndef QX_UI_APP_H
#define QX_UI_APP_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shared.h"
#include "directory/address_book.h"
#include "directory/presence.h"
#include "session/hostside.h"
#include "ui/session_ui_state.h"
#include "ui/theme.h"
#include "ui/window/toolkit.h"

namespace qx {

enum class Page : std::uint8_t { Meet = 0, Start = 1, Devices = 2, Settings = 3 };

using AppClock = std::chrono::steady_clock;

// The setup code and device name found in the executable, handed to the window.
using PendingSetupLink = std::pair<std::string, std::string>;

struct AppStart {
  SharedHandle shared;
  bool start_hidden = false;
  std::optional<PendingSetupLink> pending_setup_link;
};

extern std::atomic<bool> input_grabbed;

struct App {
  // Handles and shared records.
  SharedHandle shared;
  std::shared_ptr<PresenceState> presence;
  Book book;  // the address book, loaded at creation
  std::unique_ptr<PresenceThread> presence_thread;  // stops and joins when the App goes

  // Inputs and texts several pages and dialogs share.
  std::string target_id_input;
  std::string password_input;
  std::string status_line;
  std::string search_text;
  std::optional<std::string> selected_device;
  std::optional<std::pair<std::string, AppClock::time_point>> session_partner;
  std::string meet_room_input;
  std::string meet_password_input;

  // Settings loaded at creation.
  Appearance appearance;
  std::vector<PermanentPassword> perm_passwords;
  bool keep_password = false;
  std::string setup_password_input;
  AppClock::time_point sync_deadline;

  // Dialog states.
  std::optional<std::string> password_prompt_id;
  bool uninstall_open = false;
  bool add_device_open = false;
  bool autostart_state = false;
  bool service_state = false;
  std::optional<PendingSetupLink> pending_setup_link;

  // Remote picture and session window.
  void* remote_texture = nullptr;
  int remote_width = 0, remote_height = 0;
  std::uint64_t shown_frame_seq = 0;
  std::optional<AppClock::time_point> last_picture_at;
  std::optional<AppClock::time_point> notice_until;
  bool session_fullscreen = false;
  bool meet_window_open = false;

  // Start and timers.
  Page page = Page::Start;
  bool start_hidden = false;
  bool first_frame = true;
  AppClock::time_point flags_reset_at;
  AppClock::time_point inbox_checked_at;

  // Logo texture, made on the first frame.
  void* logo_texture = nullptr;

  // The viewer session started from this window and its session window.
  SessionUiState session_ui;
};

// Fonts come from the window layer; this loads the appearance, sets the language and theme.
void setup_fonts_and_language();
std::unique_ptr<App> app_new(SharedHandle shared, bool start_hidden, std::optional<PendingSetupLink> pending_setup_link);
// The creator the toolkit calls once the main window exists.
std::unique_ptr<AppObject> create_app(AppStart start);

// One frame of the main window (and of the further windows it opens).
void app_update(App& app, FrameContext& frame);

// The main window's panels: sidebar, header and the page column (nav.cpp).
void nav_sidebar(App& app);
void header_bar(App& app, bool own_id_known, const std::string& own_id);
void header_status(bool own_id_known, const std::string& own_id);
void page_frame(App& app);

// Step timing of the frame update: more than `seconds` since `since` (a future instant counts
// as no time passed).
bool more_than_passed(AppClock::time_point since, AppClock::time_point now, std::chrono::nanoseconds span);

}  // namespace qx

#endif
