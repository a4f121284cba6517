// The meeting's media session: one UDP socket, one session of our WebRTC stack with three
// send-and-receive m-lines (audio, camera, screen), and the media thread "meetrtc" that drives
// them. The client talks to the thread through RtcHandle.
//
//   Set-up:   setup_rtc, RtcHandle (release stops the thread), take_pending_answer
//   Records:  RtcCommand, RtcOutput, RtcStats, TrackMap
//   Loop:     rtc_loop, rtc_thread_main (media_loop.cpp), is_key_frame
#ifndef QX_MEET_MEDIA_SESSION_H
#define QX_MEET_MEDIA_SESSION_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/locked.h"
#include "core/queue.h"
#include "core/result.h"

namespace qx::rtc {
class RtcSession;
struct PendingOffer;
}  // namespace qx::rtc

namespace qx::meet {

struct ApplyAnswer {
  std::string sdp;
};
struct AcceptOffer {
  std::string sdp;
};
using RtcCommand = std::variant<ApplyAnswer, AcceptOffer>;

struct RtcConnected {};
struct PeerAudio {
  std::vector<std::int16_t> pcm;  // mono 48 kHz, at most 960 samples
  std::uint64_t source = 0;
};
struct VideoFrame {
  std::vector<std::uint8_t> data;  // Annex-B
  std::string codec;               // "H264", "?" when unknown
  std::uint64_t peer = 0;
  bool screen = false;
  bool keyframe = false;
};
struct RtcStatus {
  std::string text;
};
struct RtcEnded {
  std::string text;  // empty after a normal end
};
using RtcOutput = std::variant<RtcConnected, PeerAudio, VideoFrame, RtcStatus, RtcEnded>;

struct RtcStats {
  std::uint64_t audio_frames_out = 0;
  std::uint64_t audio_frames_in = 0;
  std::uint64_t camera_frames_out = 0;
  std::uint64_t video_frames_in = 0;
  std::uint64_t screen_frames_out = 0;
  std::uint64_t audio_frames_held = 0;  // microphone frames taken but not sent: nobody else in the room
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  float audio_level_in = 0;
  bool connected = false;
};

struct TrackInfo {
  std::uint64_t participant = 0;
  bool screen = false;
};
using TrackMap = std::map<std::string, TrackInfo>;

using PcmFrame = std::vector<std::int16_t>;
using EncodedFrame = std::vector<std::uint8_t>;

// Owned by the meeting client. Releasing it raises `stop` and joins the thread, which ends
// within one pass; an owner that must not wait hands `thread` to a reaper first.
struct RtcHandle {
  Sender<PcmFrame> audio_tx;
  Sender<EncodedFrame> camera_tx;
  Sender<EncodedFrame> screen_tx;
  Receiver<RtcOutput> output;
  std::shared_ptr<Locked<RtcStats>> stats;
  std::shared_ptr<std::atomic<bool>> muted;
  // Raised by the meeting client while nobody else is in the room: nobody would hear the
  // microphone, so it is neither encoded nor sent. Left alone, the microphone is sent.
  std::shared_ptr<std::atomic<bool>> alone;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string offer;
  std::string audio_mid, camera_mid, screen_mid;
  std::shared_ptr<Locked<TrackMap>> tracks;
  Sender<RtcCommand> commands;
  // Answers the thread made for server offers, oldest first.
  std::shared_ptr<Locked<std::deque<std::string>>> answers;

  std::thread thread;  // "meetrtc"; empty in handles built by tests

  RtcHandle() = default;
  RtcHandle(const RtcHandle&) = delete;
  RtcHandle& operator=(const RtcHandle&) = delete;
  ~RtcHandle();
};

// Opens the socket, builds the offer and starts "meetrtc". QX_RTC_HOST, when set, is the
// address of the host candidate (loopback allowed, for tests).
Result<std::unique_ptr<RtcHandle>> setup_rtc();

// The oldest answer to a server offer that is still to be sent, else nothing.
std::optional<std::string> take_pending_answer(RtcHandle& handle);

// True when the Annex-B frame holds an IDR slice or a sequence parameter set.
bool is_key_frame(std::span<const std::uint8_t> frame);

// What the media thread is given.
struct RtcLoopArgs {
  std::unique_ptr<rtc::RtcSession> session;
  std::unique_ptr<rtc::PendingOffer> pending;
  int socket = -1;
  std::string audio_mid, camera_mid, screen_mid;
  Receiver<PcmFrame> audio_rx;
  Receiver<EncodedFrame> camera_rx;
  Receiver<EncodedFrame> screen_rx;
  Receiver<RtcCommand> commands;
  Sender<RtcOutput> output;
  std::shared_ptr<Locked<RtcStats>> stats;
  std::shared_ptr<std::atomic<bool>> muted;
  std::shared_ptr<std::atomic<bool>> alone;  // may be absent: the microphone is sent
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<Locked<TrackMap>> tracks;
  std::shared_ptr<Locked<std::deque<std::string>>> answers;

  RtcLoopArgs();
  RtcLoopArgs(RtcLoopArgs&&) noexcept;
  ~RtcLoopArgs();
};

// The loop of the media thread; nothing after a normal end, else the text that ended it.
Status rtc_loop(RtcLoopArgs& args);
// Runs rtc_loop, sends Ended, closes the socket.
void rtc_thread_main(RtcLoopArgs args);

}  // namespace qx::meet

#endif
