// The meeting client: the one record that owns a joined meeting's engine (signalling,
// media thread, audio engine, own camera and screen capture) and its codec threads, and the
// operations that start and stop things. Everything here runs on the thread that owns the
// client (the window thread, or a test mode's main thread) and never waits for a thread:
// captures start in the background, H.264 work runs on the client's codec threads.
//
//   MeetClient              the record
//   join_meeting            signalling, media session and audio engine, bundled
//   leave_meeting           stop flags, "screen" off, "leave"
//   drop_meet_client        release in field order
//   restart_meet_audio      other microphone or speaker
//   set_camera, set_screen_share, try_share_screen, set_remote_control
//   poll_meeting            once per frame: events, media, pictures, levels, rates
//   add_chat_line, chat_sender_name   the chat log's lines, counted, and their senders' names
//   send_rtc_*              plain sends to the media thread for the test modes
//   take_pending_answer, drain_rtc_output, rtc_stats_snapshot, record_track, peer_display_name
#ifndef QX_MEETCLIENT_MEET_CLIENT_H
#define QX_MEETCLIENT_MEET_CLIENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "media/h264_coder.h"
#include "meet/audio_engine.h"
#include "meet/camera.h"
#include "meet/capture_slots.h"
#include "meet/media_session.h"
#include "meet/screen_capture.h"
#include "meet/signalling_client.h"
#include "meetclient/video_workers.h"

namespace qx {

using MeetClock = std::chrono::steady_clock;
using MeetTime = MeetClock::time_point;

struct RegionRequestOut {
  std::uint64_t peer = 0;
  float x = 0, y = 0, w = 0, h = 0;
};

// Incoming pictures of one kind (cameras or screens), per participant.
struct IncomingVideo {
  std::map<std::uint64_t, SharedPicture> pictures;
  std::map<std::uint64_t, std::uint64_t> versions;  // grows with each new picture of a participant
  std::uint64_t total_decoded = 0;
  std::string last_error;
};

// The chat log (notices included) keeps the newest lines: at most this many, and no more text
// than this (the newest line always stays). The window shows the log as it is.
inline constexpr std::size_t MEET_CHAT_LINES_MAX = 2000;
inline constexpr std::size_t MEET_CHAT_BYTES_MAX = 4 * 1024 * 1024;
void trim_chat_log(std::vector<std::pair<std::uint64_t, std::string>>& log);

struct MeetClient;
// Every line of the chat log (notices with sender 0) comes in here: the count of lines
// received grows with each, whatever the log keeps.
void add_chat_line(MeetClient& client, std::uint64_t from, std::string text);
// The name the client saw for a sender: someone in the room, or a departed participant whose
// lines the log still holds. Nothing for an id never named.
std::optional<std::string> chat_sender_name(const MeetClient& client, std::uint64_t id);

// How the client starts captures; tests replace them.
struct MeetCaptureStarts {
  std::function<CameraStart(std::optional<std::string>)> camera;
  std::function<ScreenCaptureStart(unsigned)> screen;
};
MeetCaptureStarts default_capture_starts();

struct MeetClient {
  std::optional<RegionRequestOut> last_region_request;
  MeetTime region_first_at{};  // the first request to the sharer of last_region_request
  std::optional<std::uint64_t> active_speaker;
  meet::SignalHandle signal;
  std::unique_ptr<meet::RtcHandle> rtc;
  std::optional<AudioEngine> audio;
  std::vector<std::pair<std::uint64_t, std::string>> chat_log;
  std::uint64_t chat_received = 0;  // lines added since the join; the log keeps only the newest
  std::string chat_out;
  std::string status;
  std::string room;
  std::string last_codec;
  IncomingVideo camera_video;
  IncomingVideo screen_video;
  std::optional<MeetCamera> camera;
  std::optional<H264Encoder> camera_encoder;
  std::optional<std::string> camera_choice;
  std::optional<std::string> mic_choice;
  std::optional<std::string> speaker_choice;
  std::string camera_status;
  SharedPicture own_camera;
  std::uint32_t own_camera_width = 0, own_camera_height = 0;
  std::optional<MeetScreenCapture> screen;
  std::optional<H264Encoder> screen_encoder;
  std::string screen_status;
  SharedPicture own_screen;
  std::uint32_t own_screen_width = 0, own_screen_height = 0;
  std::map<std::uint64_t, std::pair<CaptureRegion, MeetTime>> region_requests;
  std::map<std::uint64_t, CaptureRegion> announced_regions;
  bool region_answer_due = false;  // a request came in: it is answered even when nothing changes
  std::set<std::uint64_t> sharp_sharers;
  std::map<std::uint64_t, std::pair<float, float>> pointers;
  std::string qxid;
  std::map<std::uint64_t, float> levels;
  std::set<std::uint64_t> typing;
  std::vector<std::string> status_log;
  MeetTime region_repeat_at{};
  MeetTime camera_due{};
  MeetTime screen_due{};
  MeetTime last_screen_key{};
  MeetTime stats_at{};
  std::uint64_t video_frames_in = 0;
  std::uint64_t own_camera_version = 0;
  std::uint64_t camera_frames_sent = 0;
  std::uint64_t screen_frames_sent = 0;
  std::uint64_t own_screen_version = 0;
  CaptureRegion crop;
  std::uint64_t last_bytes_out = 0, last_bytes_in = 0;
  float mic_level = 0;
  std::uint32_t kbit_out = 0, kbit_in = 0;
  bool offer_sent = false;
  bool hand_up = false;
  bool mic_muted = false;
  bool camera_on = false;
  bool answered = false;
  bool screen_on = false;
  bool remote_allowed = false;

  // ---- the client's own machinery (starts in the background, codec threads) ----
  MeetCaptureStarts starts;
  ThreadReaper reaper;  // joins the capture threads let go of; released last, when the client goes
  std::optional<CameraStart> camera_start;          // a camera being opened
  std::optional<MeetCamera> camera_waiting;         // opened, its encoder being made
  std::optional<ScreenCaptureStart> screen_start;   // a display being opened
  std::optional<MeetScreenCapture> screen_waiting;  // opened, its encoder being made
  std::uint64_t camera_generation = 0;              // bumped whenever the camera goes off
  std::uint64_t screen_generation = 0;
  bool camera_encoding = false;  // a camera picture is with the camera worker
  bool screen_encoding = false;
  bool screen_force_key = false;  // a key frame is due while the encoder is away
  std::string refusal;            // text of "denied", "kicked" or "ended", kept after the disconnect
  std::optional<std::string> link_end;   // the signalling link ended: its error text (empty: closed)
  std::optional<std::string> media_end;  // the media thread ended: its error text
  std::string screen_failure;     // why a share did not start or stopped; the window takes it
  std::map<std::uint64_t, std::string> names;       // everyone seen in the room, for departure notices
  std::map<std::uint64_t, std::string> departed_names;  // those gone whose lines the chat log still holds
  std::map<std::uint64_t, MeetTime> typing_since;   // when each typing flag was last renewed
  MeetTime joined_at{};
  std::optional<MeetTime> welcomed_at;
  bool waiting = false;           // held in the waiting room
  SendWorker camera_worker;
  SendWorker screen_worker;
  DecodeWorker camera_decoder;
  DecodeWorker screen_decoder;

  MeetClient() = default;
  MeetClient(MeetClient&&) noexcept = default;
  MeetClient& operator=(MeetClient&&) noexcept = default;
  ~MeetClient();
};

// Where a meeting stands. A meeting that refused us, ended, or lost its server or its media
// is over, whatever the room state still says; the refusal text wins over the disconnect
// that follows it.
enum class MeetPhase : std::uint8_t { Connecting, MediaConnecting, Connected, Over };
struct MeetStanding {
  MeetPhase phase = MeetPhase::Connecting;
  std::string text;
  bool operator==(const MeetStanding&) const = default;
};
struct MeetFacts {
  bool signal_up = false;                // the signalling link is open
  bool welcomed = false;                 // the server let us into the room
  bool media_connected = false;          // the media statistics report a connection
  std::string refusal;                   // "denied", "kicked" or "ended" with the server's reason
  std::optional<std::string> link_end;   // the signalling link ended (empty text: closed)
  std::optional<std::string> media_end;  // the media thread ended (empty text: stopped)
  bool join_overdue = false;             // no welcome and no waiting room within the join limit
  bool media_overdue = false;            // welcomed, but no media connection within the media limit
};
MeetStanding meet_standing(const MeetFacts& facts);
// The facts of a client at `now` (room state and media statistics read once).
MeetFacts meet_facts(const MeetClient& client, MeetTime now);
// The same from the link's and the media's state as the caller read them.
MeetFacts meet_facts_of(const MeetClient& client, bool signal_up, bool media_connected, MeetTime now);
inline constexpr auto MEET_JOIN_LIMIT = std::chrono::seconds(15);
inline constexpr auto MEET_MEDIA_LIMIT = std::chrono::seconds(20);
// How long a typing flag holds without being renewed.
inline constexpr auto MEET_TYPING_HOLD = std::chrono::seconds(8);

// The meeting id as typed ("123-456-789", "123 456 789") in the form the server knows
// ("123456789"); other text comes back trimmed and otherwise unchanged.
std::string normalize_meeting_id(std::string_view typed);

// What join_meeting bundles; tests hand in stand-ins for the engine.
struct MeetEngineParts {
  meet::SignalHandle signal;
  std::unique_ptr<meet::RtcHandle> rtc;
  Result<AudioEngine> audio = fail("kein Ton");
};
// Builds the client around running engine parts (steps 3 to 6 of a join).
MeetClient make_meet_client(MeetEngineParts parts, std::string room, std::string qxid, bool offer_control,
                            std::optional<std::string> mic, std::optional<std::string> speaker, MeetTime now,
                            MeetCaptureStarts starts = default_capture_starts());

Result<MeetClient> join_meeting(std::string_view server, std::string room, std::string password, std::string name,
                                std::string qxid, bool offer_control, std::optional<std::string> mic,
                                std::optional<std::string> speaker);
void leave_meeting(MeetClient& client);
void drop_meet_client(MeetClient& client);
void restart_meet_audio(MeetClient& client, std::optional<std::string> mic, std::optional<std::string> speaker);
void set_camera(MeetClient& client, bool on);
void set_screen_share(MeetClient& client, bool on, std::uint64_t monitor);
std::optional<std::string> try_share_screen(MeetClient& client, bool on, std::uint64_t monitor);
void set_remote_control(MeetClient& client, bool on);

// True while a camera or screen capture is being opened or its encoder made.
// Ends a background start, or a capture, without waiting for its thread: the client's
// reaper joins it.
template <class Start>
void give_up_start(std::optional<Start>& start, ThreadReaper& reaper) {
  if (!start) return;
  start->give_up(reaper);
  start.reset();
}
template <class Capture>
void let_go(std::optional<Capture>& capture, ThreadReaper& reaper) {
  if (!capture) return;
  capture->thread.hand_to(reaper);
  capture.reset();
}
bool camera_starting(const MeetClient& client);
bool screen_starting(const MeetClient& client);

void poll_meeting(MeetClient& client);
void poll_meeting_at(MeetClient& client, MeetTime now);

// Test seam: waits (bounded) until no picture is with a codec thread and every start has
// answered, taking results as poll_meeting does. False on time-out.
bool settle_codec_work(MeetClient& client, std::chrono::milliseconds limit);

// The sharer's capture region for the viewers' requests (whole picture when none).
CaptureRegion sharp_region_target(const std::map<std::uint64_t, std::pair<CaptureRegion, MeetTime>>& requests);

// ---- small engine helpers ----
void send_rtc_video(const Sender<meet::EncodedFrame>& tx, std::vector<std::uint8_t> data);
void send_rtc_audio(const Sender<meet::PcmFrame>& tx, std::span<const std::int16_t> samples);
void send_rtc_answer(const Sender<meet::RtcCommand>& commands, const std::string& sdp);
void send_rtc_offer(const Sender<meet::RtcCommand>& commands, const std::string& sdp);
std::vector<meet::RtcOutput> drain_rtc_output(meet::RtcHandle& rtc);
meet::RtcStats rtc_stats_snapshot(const std::shared_ptr<Locked<meet::RtcStats>>& stats);
void record_track(const std::shared_ptr<Locked<meet::TrackMap>>& tracks, const std::string& mid,
                  std::uint64_t participant, bool screen);
std::string peer_display_name(const meet::ZustandPtr& zustand, std::uint64_t id);

}  // namespace qx

#endif
