// The meeting server's media: one UDP socket on the meeting listener's address, one WebRTC
// session of our stack per participant in the server role (ICE-lite, DTLS passive), and the
// forwarding of every participant's sound and pictures to every other participant of the
// room. Each forwarded stream gets an m-line of its own on the receiver's session: "track"
// first, then the server's offer (one outstanding offer per participant); nothing goes out on
// the line before the receiver's answer. The lines of a participant who left go to port 0 and
// are reused for the next streams.
//
// A receiver starting on a video stream (a new line, or its own key-frame request) gets no
// picture of it before a key frame: the sender is asked for one at once and again every
// 300 ms until it comes; a stream's last key frame is a start only while nothing followed it.
//
// An offer the participant refuses (its "error" while the offer is outstanding), answers with
// the wrong lines or leaves unanswered too long is logged and given up; a fresh offer of every
// line follows at once, after repeated failures with a growing pause (at most 30 s). The
// counters of each room with participants reach the log at an interval.
//
// Runs on a thread of its own; releasing the relay stops and joins it.
#ifndef QX_SERVER_MEET_MEDIA_H
#define QX_SERVER_MEET_MEDIA_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "meet_signal.h"

namespace qx::server {

class MeetMedia : public MediaHooks {
 public:
  // Sends one signalling frame (JSON text) to a connection.
  using SignalSink = std::function<void(ConnId, std::string)>;

  // Binds UDP on `host` (IPv4) and `port` (0: any).
  static Result<std::shared_ptr<MeetMedia>> start(const std::string& host, std::uint16_t port, SignalSink sink);
  ~MeetMedia() override;

  std::uint16_t port() const;

  void joined(ConnId conn, std::uint64_t participant, const std::string& room) override;
  void left(ConnId conn) override;
  void message(ConnId conn, const std::string& type, const std::string& json_text) override;

  // Counters for tests and figures.
  struct Counters {
    std::uint64_t frames_in = 0;
    std::uint64_t frames_out = 0;
    std::uint64_t keyframes_from_cache = 0;
    std::uint64_t keyframe_requests = 0;  // requests the relay sent to senders
    std::uint64_t offers_refused = 0;
    std::uint64_t offers_unanswered = 0;
    std::uint64_t thread_cpu_ns = 0;  // CPU time of the media thread so far
  };
  Counters counters() const;

  struct Tuning {
    std::function<void(const std::string&)> log;  // one line each; stderr when not set
    std::chrono::milliseconds report_every{30000};   // each active room's counters
    std::chrono::milliseconds answer_within{10000};  // an offer unanswered this long is given up
  };
  // From any thread; holds from the media thread's next pass on.
  void tune(Tuning tuning);

  struct Impl;

 private:
  explicit MeetMedia(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::server

#endif
