// The meeting window as a whole: the Meet page that opens it, the pre-join preview, the
// frame controller of a joined meeting, the texture cache and the device scan.
//
//   DeviceLists, DeviceListsSlot       what the device scan delivers
//   MeetPreview                        the pre-join camera picture and microphone level
//   TextureOps, CachedTexture, MeetTextureCache   textures that outlive frames
//   MeetWindowState                    the meeting window's part of the application object
//   meet_page                          the Meet page of the main window
//   open_meeting_window, end_meeting   the window's start and its end
//   show_meet_window                   one frame of the meeting window
//   meet_window_ui                     one frame of a joined meeting
//   refresh_picture_textures           uploads only what changed, frees what left
//   build_meet_view                    the snapshot the screens draw
//   scan_devices_job, camera_name_filter
//   MeetDrawn, drawn_meeting, drawn_prejoin   what the last frame drew from
//   poll_meet_window                   the work between frames; draws only on a change
//   install_meet_window                routes the window's calls here
#ifndef QX_MEETUI_MEET_WINDOW_H
#define QX_MEETUI_MEET_WINDOW_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/locked.h"
#include "directory/meetings.h"
#include "meetui/meet_rooms.h"
#include "meet/audio_engine.h"
#include "meet/camera.h"
#include "meetclient/meet_client.h"
#include "meetui/meet_view.h"
#include "meetui/prejoin_screens.h"
#include "ui/app.h"

namespace qx::meetui {

using Clock = std::chrono::steady_clock;

struct DeviceLists {
  std::vector<std::string> microphones;
  std::vector<std::string> cameras;
  std::vector<std::string> speakers;
};
using DeviceListsSlot = Locked<std::optional<DeviceLists>>;

// An audio engine being started on a worker; the result lands in the slot.
using EngineSlot = Locked<std::optional<Result<AudioEngine>>>;

struct MeetPreview {
  ThreadReaper reaper;  // joins the camera threads the preview lets go of (declared first: goes last)
  std::optional<CameraStart> camera_start;  // opening; polled each frame
  std::optional<MeetCamera> camera;
  std::shared_ptr<EngineSlot> engine_start;  // starting on a worker
  std::optional<AudioEngine> engine;
  std::shared_ptr<const std::vector<std::uint8_t>> picture;
  std::uint32_t picture_width = 0, picture_height = 0;
  std::string status;
  std::optional<std::string> mic_name;
  Clock::time_point next_frame{};
  std::uint64_t version = 0;
  float level = 0;
  bool camera_wanted = false;
  bool mic_wanted = false;
  std::uint64_t generation = 0;
};

// How textures reach the window layer; tests count them.
struct TextureOps {
  std::function<void*(int, int, const std::uint8_t*)> create;
  // New pixels of the same size; `owner` keeps them alive until the next ones.
  std::function<void(void*, int, int, const std::uint8_t*, std::shared_ptr<const void> owner)> update;
  std::function<void(void*)> destroy;
};
TextureOps window_texture_ops();

struct CachedTexture {
  std::uint64_t counter = 0;
  std::shared_ptr<MeetTexture> texture;
};

struct MeetTextureCache {
  std::optional<CachedTexture> own_camera;
  std::optional<CachedTexture> own_screen;
  std::map<std::uint64_t, CachedTexture> cameras;
  std::map<std::uint64_t, CachedTexture> screens;
};

// What a frame of the window was drawn from. A poll between frames compares it with what a
// frame would draw now: the same means the window shows the same (new pixels of a texture
// reach the screen without a frame).
struct TextureKey {
  std::uint64_t id = 0;  // participant; the own camera and screen under the kind alone
  std::uint8_t kind = 0;  // 0 own camera, 1 camera, 2 screen
  const void* handle = nullptr;
  std::uint32_t width = 0, height = 0;
  bool operator==(const TextureKey&) const = default;
};
struct MeetDrawn {
  std::optional<MeetView> view;        // a joined meeting; its info lines only while they are shown
  std::optional<PrejoinView> prejoin;  // the pre-join screen; its level in the meter's steps
  std::vector<TextureKey> textures;
  bool operator==(const MeetDrawn&) const = default;
};
MeetDrawn drawn_meeting(MeetView view, const MeetUiState& ui, const MeetTextures& textures);
MeetDrawn drawn_prejoin(PrejoinView view, const MeetTextureRef& own_camera);
// What the others were told about the user typing in the chat input.
struct TypingSender {
  bool told = false;            // "typing on" is standing
  std::string input;            // the input as last seen, trimmed
  Clock::time_point changed{};  // when it last changed
  Clock::time_point told_at{};  // when "typing on" was last sent
};
inline constexpr auto TYPING_RENEW = std::chrono::seconds(3);
inline constexpr auto TYPING_IDLE = std::chrono::seconds(5);
// The typing message due this frame: on while the input changes (renewed every few seconds),
// off once the input is empty (a message sent empties it) or rested for a few seconds.
std::optional<bool> typing_due(TypingSender& typing, std::string_view input, Clock::time_point now);

struct MeetWindowState {
  // The Meet page.
  std::string meet_title_input;
  bool offer_remote_control = false;
  std::optional<MeetingInfo> created_meeting;
  std::shared_ptr<MeetingListSlots> meetings = std::make_shared<MeetingListSlots>();
  bool meetings_requested = false;
  std::jthread meetings_worker;
  MeetListState list;
  std::string create_failure;  // why the last "Meeting starten" failed, shown on its card

  // The window.
  bool meet_joined = false;
  std::optional<MeetingInfo> meet_pending;
  std::string meet_display_name;
  std::vector<MonitorChoice> meet_monitors;
  std::shared_ptr<DeviceListsSlot> device_lists_slot = std::make_shared<DeviceListsSlot>();
  bool device_scan_started = false;
  bool device_lists_taken = false;
  DeviceLists lists;
  std::uint64_t microphone_index = 0, camera_index = 0, speaker_index = 0;
  bool join_muted = false;
  bool camera_off_at_join = false;
  bool join_requested = false;
  std::optional<std::pair<std::string, Clock::time_point>> toast;
  // Why the last meeting ended or was refused; the pre-join screen shows it until the next join.
  std::string join_notice;
  // The meeting ended without the user's choice: the preview camera stays off until the user
  // joins again (or switches the camera), the camera then starts as chosen.
  bool camera_held = false;

  // A joined meeting.
  std::optional<MeetClient> client;
  std::optional<Clock::time_point> camera_start_at;
  std::uint64_t seen_chat = 0;
  MeetUiState ui;
  MeetTextureCache textures;
  TextureOps texture_ops = window_texture_ops();
  MeetPreview preview;
  std::string sharing_monitor_note;
  MeetDrawn drawn;  // of the last frame
  TypingSender typing;

  // Workers owned by the window: device scans and audio engine starts.
  std::vector<std::jthread> workers;

  MeetWindowState() = default;
  MeetWindowState(const MeetWindowState&) = delete;
  MeetWindowState& operator=(const MeetWindowState&) = delete;
  // Leaves a joined meeting, then stops the workers.
  ~MeetWindowState();
};

// The state in the application object, made on first use.
MeetWindowState& meet_state(App& app);

void meet_page(App& app);
void open_meeting_window(App& app, const MeetingInfo& meeting);
void end_meeting(App& app);
void show_meet_window(App& app, FrameContext& ctx);
void meet_window_ui(App& app, FrameContext& ctx, const MeetingInfo& meeting);
// Parts of a frame that the polls between frames run too: the device lists' take-over (true
// when they arrived), the pre-join preview's camera, microphone, level and texture, and the
// pre-join screen's view.
bool take_device_lists(MeetWindowState& s);
void prejoin_update(MeetWindowState& s);
PrejoinView prejoin_view(const MeetWindowState& s, const MeetingInfo& meeting);
// Between frames, at the pace the window asked for (request_poll_after): the client's poll,
// the preview's camera and level, the textures. True when the window must draw a frame: what
// it shows changed beyond the pixels of its pictures.
bool poll_meet_window(App& app);

// Leaves and releases the client (leave sent, its threads joined); empties the participant
// textures. False when there was no client.
bool leave_and_drop(MeetWindowState& s);
// The meeting is over (refused, ended, lost): the client goes, the window returns to its
// pre-join screen with `notice` shown there.
void leave_after_meeting(MeetWindowState& s, std::string notice);

// One kind of incoming picture: a texture per participant, uploaded only when its counter
// moved; participants no longer in `pictures` lose theirs. Returns the number of uploads.
std::size_t refresh_picture_textures(std::map<std::uint64_t, CachedTexture>& cache, const IncomingVideo& video,
                                     const TextureOps& ops);
// The own camera or screen: none releases the texture. Returns true on an upload.
bool refresh_own_texture(std::optional<CachedTexture>& slot, const SharedPicture& picture, std::uint64_t version,
                         const TextureOps& ops);

MeetView build_meet_view(const MeetWindowState& s, const MeetClient& c, const meet::Zustand& z,
                         const meet::RtcStats& stats, std::uint64_t& seen_chat);

// The text without white space at both ends.
std::string trim_blank(std::string_view text);
// Entry index - 1 of a device list; none (the system default) for 0 or beyond the list.
std::optional<std::string> device_name_for(const std::vector<std::string>& list, std::uint64_t index);
// The sharer whose screen is shown: the first that is not the user, else the user's own share.
std::optional<std::uint64_t> shown_sharer(const std::vector<SharerEntry>& sharers, std::uint64_t own_id);

// The waiting screen's title: the room's title as the server sends it, else the title the
// meeting was opened with; empty when neither knows one (the screen then asks to wait).
std::string waiting_title(const std::string& server_title, const std::optional<MeetingInfo>& opened);

// How long a sharer may take to answer its first region request before the view calls it
// unable to send a sharp part.
inline constexpr auto kSharpAnswerWait = std::chrono::seconds(4);

// The viewer's request for the shown screen's sharp part: the zoomed view (or the whole
// picture), when it moved enough since the last request, went to another sharer, or the
// 3 s repeat is due; none otherwise.
std::optional<RegionRequestOut> region_request_due(const MeetUiState& ui, std::uint64_t shown,
                                                   const std::optional<RegionRequestOut>& last,
                                                   Clock::time_point repeat_at, Clock::time_point now);

void scan_devices_job(const std::shared_ptr<DeviceListsSlot>& slot);
std::vector<std::string> camera_name_filter(std::string_view report);

// Routes the main window's meeting calls to this module.
void install_meet_window();

}  // namespace qx::meetui

#endif
