// The session window without drawing: the toolbar's action record, the geometry of picture,
// floating bar and remote pointer, the notices' timing, the toolbar's labels, the session
// mode switch and the order in which a frame's actions are carried out.
//
//   ToolbarActions              what the toolbar recorded during one frame
//   SessionWindowState          the window's own fields (bar, modifiers, picture times)
//   fit_picture                 the picture scaled into the free area, centred
//   floating_bar_x, apply_bar_drag, bar_visible, stall_notice_due, notice_expired
//   remote_pointer_arrow        the arrow drawn for the host's pointer in game mode
//   bounded_screen, bounded_cursor, valid_monitor   host values made safe before use
//   monitor_label, resolution_label, stats_label, stats_tooltip   toolbar texts
//   set_session_mode            remote maintenance or game mode
//   SessionActionTarget, apply_toolbar_actions      the frame's actions, in their order
#ifndef QX_UI_SESSION_SESSION_WINDOW_MODEL_H
#define QX_UI_SESSION_SESSION_WINDOW_MODEL_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/session_msg.h"
#include "core/shared.h"
#include "ui/session/session_input.h"

namespace qx {

using SessionClock = std::chrono::steady_clock;

struct ToolbarActions {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> chosen_resolution;
  float bar_drag = 0;
  std::optional<std::uint8_t> chosen_mode;
  std::optional<std::uint8_t> chosen_monitor;
  std::optional<std::uint8_t> chosen_special;
  bool disconnect_clicked = false;
  bool send_files_clicked = false;
  bool open_folder_clicked = false;
  bool fullscreen_toggled = false;
  bool pin_toggled = false;
};

struct SessionWindowState {
  bool bar_pinned = true;
  SessionClock::time_point bar_activity_at{};
  float bar_position = 0.5f;
  float bar_width = 700.0f;
  SessionKeys keys;            // what the host holds for this window's keys
  HotKeyCounter hot_key;       // right Ctrl presses
  bool was_focused = false;    // the window had the input focus in the last frame with input
  std::uint64_t answers_seen = 0;        // the host's keep-alive answers counted so far
  SessionClock::time_point heard_at{};   // when the last new one came
};

inline constexpr float BAR_MIN_WIDTH = 120.0f;
inline constexpr std::chrono::milliseconds BAR_HIDE_AFTER{2500};
inline constexpr std::chrono::seconds STALL_AFTER{4};
inline constexpr std::uint32_t HOST_SCREEN_MAX = 16384;
inline constexpr std::uint32_t POINTER_SCALE = 10000;

// The picture of w × h pixels in the free area, scaled by max(min(aw / w, ah / h), 0.05) and
// centred. An empty or degenerate picture gives an empty rectangle.
PictureRect fit_picture(const PictureRect& area, std::uint32_t w, std::uint32_t h);

// Left edge of the floating bar: left + max(0, width − max(bar width, 120)) × position.
float floating_bar_x(float left, float content_width, float bar_width, float position);

// The bar's share after a drag of `drag` points, clamped to 0..1.
float apply_bar_drag(float position, float drag, float content_width, float bar_width);

// The floating bar shows while pinned or for 2.5 s after the last activity (a clock reading
// before the activity counts as no time passed).
bool bar_visible(bool pinned, SessionClock::time_point activity_at, SessionClock::time_point now);

// More than 4 s since the last new picture and the last keep-alive answer of the host: a host
// whose screen does not change sends no pictures, but it answers.
bool stall_notice_due(SessionClock::time_point last_picture_at, SessionClock::time_point heard_at,
                      SessionClock::time_point now);

// The notice's end has come.
bool notice_expired(const std::optional<SessionClock::time_point>& notice_until, SessionClock::time_point now);

// Points of the pointer arrow (P, P + (0, 17), P + (4.5, 12.5), P + (10.5, 12)), P on the
// picture at the cursor's share of each side, clamped to the picture.
std::array<std::pair<float, float>, 4> remote_pointer_arrow(const PictureRect& picture, const CursorState& cursor);

// The host's screen size with each side within 0..16384.
std::pair<std::uint32_t, std::uint32_t> bounded_screen(std::pair<std::uint32_t, std::uint32_t> size);
// The host's pointer with each coordinate within 0..10000.
CursorState bounded_cursor(CursorState cursor);
// The index when it names one of `count` monitors.
std::optional<std::size_t> valid_monitor(std::uint8_t index, std::size_t count);

// Toolbar texts. The monitor list's closed text uses `fallback` for an index outside the list.
std::string monitor_label(std::size_t index, const MonitorEntry& monitor, bool floating);
std::string monitor_closed_label(std::uint8_t index, const std::vector<MonitorEntry>& monitors, bool floating,
                                 const std::string& fallback);
std::string resolution_label(std::pair<std::uint32_t, std::uint32_t> size);
std::string stats_label(bool floating, const SessionStats& stats, std::pair<std::uint32_t, std::uint32_t> screen,
                        const std::string& path_text);
std::string stats_tooltip(const SessionStats& stats, std::pair<std::uint32_t, std::uint32_t> screen,
                          const std::string& path_text);

// The key menu: labels and SpecialAction codes.
struct KeyMenuEntry {
  const char* label;
  std::uint8_t code;
};
inline constexpr std::array<KeyMenuEntry, 5> KEY_MENU{{{"Strg+Alt+Entf", 1},
                                                       {"Task-Manager (Strg+Shift+Esc)", 2},
                                                       {"Windows-Taste", 3},
                                                       {"Alt+Tab", 4},
                                                       {"Sperren (Win+L)", 5}}};

inline constexpr const char* GAME_MODE_TEXT =
    "Spielmodus: Maus + Tastatur werden komplett uebertragen. Rechte Strg = freigeben.";
inline constexpr const char* MAINTENANCE_MODE_TEXT = "Fernwartung: scharfes Bild, absolute Maus.";
inline constexpr const char* SEND_FILES_TITLE = "Datei(en) an die Gegenstelle senden";
inline constexpr const char* NO_SESSION_TEXT = "Keine aktive Sitzung";

// Game mode (1) or remote maintenance (any other value): the flag, SetMode, the grab and the
// status text. Leaving game mode releases the grab (SpecialAction 6 once).
void set_session_mode(std::atomic<bool>& game_mode, std::atomic<bool>& grabbed, std::uint8_t mode,
                      const PostMessage& post, std::string& status_line);

// What carrying out the actions does outside the window's own fields.
class SessionActionTarget {
 public:
  virtual ~SessionActionTarget() = default;
  virtual void set_fullscreen(bool on) = 0;
  virtual void set_mode(std::uint8_t mode) = 0;
  virtual void select_monitor(std::uint8_t index) = 0;  // monitor_index, SelectMonitor, picture dropped
  virtual void post(SessionMsg message) = 0;
  virtual void send_files() = 0;
  virtual void open_download_folder() = 0;
  virtual void disconnect() = 0;
};

// The actions in their order: full screen, pin, mode, monitor, resolution, key, files, folder,
// disconnect (which first leaves full screen).
void apply_toolbar_actions(const ToolbarActions& actions, SessionWindowState& state, bool& fullscreen,
                           SessionClock::time_point now, SessionActionTarget& target);

}  // namespace qx

#endif
