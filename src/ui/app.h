// The application object of the main window and the operations the toolkit calls on it.
//
//   Page                   the page of the central area
//   App                    everything the window's pages, dialogs and windows read and write
//   AppStart               what the main function hands to the creator
//   create_app, app_new, setup_fonts_and_language
//   app_update             one frame (frame.cpp)
//   app_take_pictures      a new remote picture between frames (frame.cpp)
//   input_grabbed          the session window's input grab, one process-wide flag
#ifndef QX_UI_APP_H
#define QX_UI_APP_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core/shared.h"
#include "directory/account.h"
#include "directory/address_book.h"
#include "directory/presence.h"
#include "directory/setup_links.h"
#include "session/hostside.h"
#include "ui/common/theme.h"
#include "ui/pages/devices_page_model.h"
#include "ui/pages/settings_page_model.h"
#include "ui/pages/start_page_model.h"
#include "ui/session/session_ui_state.h"
#include "ui/window/toolkit.h"

namespace qx {

namespace meetui { struct MeetWindowState; }

// The sound devices the sound tab offers, and the system's default names ("-" when unknown).
struct SoundDeviceLists {
  std::vector<std::string> mics;
  std::vector<std::string> speakers;
  std::string default_mic = "-";
  std::string default_speaker = "-";
};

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

struct App;

// The screenshot mode's state: the window draws for a number of frames, asks for its picture
// and ends the process once it is written. Absent in every other mode.
struct ShotState {
  std::string path;
  std::uint32_t counter = 0;
  std::uint32_t target = 6;
  std::uint32_t join_frame = 0;  // 0: no meeting join started yet
  bool real_meeting_requested = false;
  std::optional<std::uint32_t> meet_demo;  // a meeting screen drawn in place of the page
  // Set by the mode: the meeting demo drawn in the page column, and the step at the end of
  // every frame.
  std::function<void(App&, float width, float height)> draw_demo;
  std::function<void(App&, FrameContext&)> step;
};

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
  StatusLinePlace status_place;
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
  // The meeting window's own state (made on first use; leaves a joined meeting when released).
  std::shared_ptr<meetui::MeetWindowState> meet;

  // Start and timers.
  Page page = Page::Start;
  bool start_hidden = false;
  bool first_frame = true;
  AppClock::time_point flags_reset_at;
  AppClock::time_point inbox_checked_at;

  // The address book and the Devices page.
  std::string selected_folder;
  std::optional<DeviceEditForm> device_edit;
  std::optional<AddDeviceDialog> add_device;

  // The settings page.
  SettingsTab settings_tab = SettingsTab::General;
  bool install_with_service = true;
  std::string new_perm_label;
  std::string new_perm_password;
  std::optional<std::size_t> revealed_password;

  // The account and the rollout tab.
  AccountState account;
  std::string account_password_input;
  std::string setup_name_hint_input;
  std::uint32_t setup_max_uses = 1;
  std::string setup_link;
  std::string rollout_status;
  RolloutSlot rollout_result = std::make_shared<Locked<std::optional<RolloutOutcome>>>();
  std::vector<SetupPending> setup_pending;
  std::vector<SetupClaimed> setup_claimed;
  std::set<std::string> known_claimed_ids;
  bool inbox_seen = false;
  AppClock::time_point next_inbox_refresh;
  std::jthread rollout_worker;                // create or inbox request (one at a time, by the busy flag)
  std::vector<std::jthread> revoke_workers;  // joined when the window closes

  // The setup-link dialog. The claim's slot outlives the dialog: a result that arrives after
  // the dialog was closed is still taken over.
  struct SetupDialog {
    std::string code;
    std::string name;
    std::string status;
    std::string owner;
  };
  std::optional<SetupDialog> setup_dialog;
  bool setup_auto = false;
  bool setup_done = false;
  std::shared_ptr<ClaimSlot> setup_claim = std::make_shared<ClaimSlot>();
  std::string setup_claim_name;  // the name the running or last claim sent
  std::jthread setup_claim_worker;

  // The feedback card.
  bool feedback_kind = true;  // bug report; false: idea
  std::string feedback_text;
  std::string feedback_contact;
  bool feedback_sent_pending = false;  // a send of this window waits for its outcome

  // The sound tab's device lists: read once on a worker (again after "set.dev_refresh").
  std::optional<SoundDeviceLists> sound_devices;
  std::shared_ptr<Locked<std::optional<SoundDeviceLists>>> sound_scan =
      std::make_shared<Locked<std::optional<SoundDeviceLists>>>();
  bool sound_scan_running = false;
  std::jthread sound_scan_worker;

  // Update checks and installs started from the about tab (stopped and joined with the window).
  std::vector<std::jthread> update_jobs;

  // The screenshot mode ("--shot").
  std::shared_ptr<ShotState> shot;

  // Logo texture, made on the first frame.
  void* logo_texture = nullptr;

  // The viewer session started from this window and its session window.
  SessionUiState session_ui;
};

// Fonts come from the window layer; this loads the appearance, sets the language and theme.
void setup_fonts_and_language();
std::unique_ptr<App> app_new(SharedHandle shared, bool start_hidden, std::optional<PendingSetupLink> pending_setup_link);
// The App as the toolkit's application object (its update is app_update).
std::unique_ptr<AppObject> app_object(std::unique_ptr<App> app);
// The creator the toolkit calls once the main window exists.
std::unique_ptr<AppObject> create_app(AppStart start);

// One frame of the main window (and of the further windows it opens).
void app_update(App& app, FrameContext& frame);
// The native windows' titles and sizes (each opens cut to the work area of its screen where
// the screen is smaller). The main window's icon is the caller's.
WindowSpec main_window_spec(bool visible);
WindowSpec session_window_spec(const App& app);
// The meeting window's native window: its title, sizes, and its pictures shown as tiles.
WindowSpec meet_window_spec();
// A new remote picture taken between frames (frame.cpp): false when a frame must take it.
bool app_take_pictures(App& app);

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
