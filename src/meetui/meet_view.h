// What every meeting screen reads and returns.
//
//   MeetTile, MeetChatLine, MeetView   the snapshot one frame is drawn from
//   SideTab, CameraStrip, MeetUiState  the meeting window's own view state and its reset
//   MeetTexture, MeetTextures          the textures one frame draws with
//   MeetAction                         what the user asked for in a frame
//   MEET_CHAT_KEEP, keep_recent_chat   the bound of the kept chat log
#ifndef QX_MEETUI_MEET_VIEW_H
#define QX_MEETUI_MEET_VIEW_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qx::meetui {

struct MeetTile {
  std::string name;
  std::string qxid;  // the device number the server reported; empty for the own tile
  std::uint64_t id = 0;
  bool mic_off = false;
  bool camera_off = false;
  bool hand_up = false;
  bool is_host = false;
  bool is_self = false;
  bool speaking = false;
  bool operator==(const MeetTile&) const = default;
};

struct MeetChatLine {
  std::string name;       // sender's display name; empty for a notice
  std::string text;
  std::uint64_t from = 0; // 0: a notice the client wrote itself
  bool mine = false;
  bool operator==(const MeetChatLine&) const = default;
};

struct WaitingEntry {
  std::uint64_t id = 0;
  std::string name;
  bool operator==(const WaitingEntry&) const = default;
};

struct SharerEntry {
  std::uint64_t id = 0;
  std::string name;
  bool operator==(const SharerEntry&) const = default;
};

struct MonitorChoice {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorChoice&) const = default;
};

struct Point2 {
  float x = 0, y = 0;
  bool operator==(const Point2&) const = default;
};

// x, y, w, h in fractions of a whole screen.
struct FracRect {
  float x = 0, y = 0, w = 1, h = 1;
  bool operator==(const FracRect&) const = default;
};

struct MeetView {
  std::string room_id;
  std::string title;
  std::string path_text;
  std::string bitrate_text;
  std::vector<MeetTile> tiles;          // the user first
  std::vector<WaitingEntry> waiting;
  std::vector<MeetChatLine> chat;       // oldest first
  std::vector<std::string> info_lines;
  std::vector<SharerEntry> sharers;
  std::vector<std::string> typing;
  std::string waiting_text;
  std::vector<std::string> cameras;
  std::vector<std::string> microphones;
  std::vector<std::string> speakers;
  std::string camera_info;
  std::string running_microphone;
  std::string running_speaker;
  std::vector<MonitorChoice> monitors;
  std::uint64_t camera_index = 0;       // 0 = system default, n = entry n - 1
  std::uint64_t microphone_index = 0;
  std::uint64_t speaker_index = 0;
  std::optional<Point2> pointer;        // the shown sharer's pointer, fractions of its screen
  std::optional<FracRect> sharp_region; // what the sharer sends at full sharpness
  std::uint32_t unread_chat = 0;
  bool is_host = false;
  bool e2e = false;
  bool lobby_on = false;
  bool mic_muted = false;
  bool camera_on = false;
  bool screen_on = false;
  bool hand_up = false;
  bool remote_allowed = false;
  bool in_waiting_room = false;
  bool sharp_capable = false;
  std::uint8_t path_kind = 2;           // chip kind: 1 media connected, 2 otherwise
  bool operator==(const MeetView&) const = default;
};

enum class SideTab : std::uint8_t { Chat = 0, People = 1, Info = 2 };
enum class CameraStrip : std::uint8_t { Right = 0, Below = 1, Off = 2 };

// A host action waiting for its confirmation: ending the meeting for everyone (id 0) or taking
// one person out of it.
struct ConfirmAsk {
  std::uint64_t remove_id = 0;
  std::string name;
};

struct MeetUiState {
  std::optional<ConfirmAsk> confirm;
  std::string chat_input;
  Point2 zoom_centre{0.5f, 0.5f};
  FracRect zoom_view{0, 0, 1, 1};
  float zoom = 1.0f;
  bool side_open = false;
  bool screen_full = false;
  bool pip_open = false;
  bool typing_sent = false;
  bool settings_open = false;
  bool picker_open = false;
  bool pip_show_self = true;
  bool sharp_wanted = true;
  SideTab side_tab = SideTab::Chat;
  CameraStrip camera_strip = CameraStrip::Right;
  std::uint8_t pointer_mode = 0;  // 0 own pointer, 1 sharer's pointer, 2 fixed
};

// The state after a meeting ends (and of a fresh window).
inline MeetUiState reset_ui_state() { return MeetUiState{}; }

// A texture the window layer drew into; its owner (the texture cache) outlives the frame.
struct MeetTexture {
  void* handle = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using MeetTextureRef = std::shared_ptr<const MeetTexture>;

struct MeetTextures {
  MeetTextureRef own_camera;
  std::map<std::uint64_t, MeetTextureRef> cameras;
  std::map<std::uint64_t, MeetTextureRef> screens;  // the own share under the own id
};

// ---- Actions, in tag order ----
struct MuteMic { bool muted = false; };
struct CameraOn { bool on = false; };
struct ShareScreen { bool on = false; };
struct RaiseHand { bool up = false; };
struct AllowControl { bool allowed = false; };
struct LeaveMeeting {};
struct EndForAll {};
struct MuteAll {};
struct SendMessage { std::string text; };
struct TypingOn { bool on = false; };
struct AdmitPeer { std::uint64_t id = 0; };
struct DenyPeer { std::uint64_t id = 0; };
struct AdmitAll {};
struct WaitingRoomOn { bool on = false; };
struct MutePeer { std::uint64_t id = 0; };
struct RemovePeer { std::uint64_t id = 0; };
struct ControlPeer { std::string qxid; std::string name; };
struct CopyInvitation {};
struct PickCamera { std::uint64_t index = 0; };
struct PickMicrophone { std::uint64_t index = 0; };
struct PickSpeaker { std::uint64_t index = 0; };
struct RescanDevices {};
struct ShareMonitor { std::uint64_t index = 0; };

using MeetAction = std::variant<MuteMic, CameraOn, ShareScreen, RaiseHand, AllowControl, LeaveMeeting, EndForAll,
                                MuteAll, SendMessage, TypingOn, AdmitPeer, DenyPeer, AdmitAll, WaitingRoomOn, MutePeer,
                                RemovePeer, ControlPeer, CopyInvitation, PickCamera, PickMicrophone, PickSpeaker,
                                RescanDevices, ShareMonitor>;

// A long meeting keeps only its most recent chat lines: every frame copies the log into the
// view, so an unbounded log would slow every frame down.
inline constexpr std::size_t MEET_CHAT_KEEP = 2000;
// Drops the oldest entries beyond `keep`; true when any was dropped. For the view's lines and
// for a client's own log alike.
template <class Line>
bool keep_recent_chat(std::vector<Line>& log, std::size_t keep = MEET_CHAT_KEEP) {
  if (log.size() <= keep) return false;
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - keep));
  return true;
}

}  // namespace qx::meetui

#endif
