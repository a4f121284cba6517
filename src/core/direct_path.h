// The direct path's logic without sockets or clocks of its own: probes and replies, the path
// going up and down, round trips, learning the peer, and reassembly. The caller feeds it the
// datagrams it received and the time, sends what poll_transmit() gives, and acts on the events.
//
//   Timers:   DirectTimings
//   Output:   Transmit, PathEvent
//   Machine:  DirectPath (on_datagram, on_timeout, next_timeout, poll_transmit, poll_event)
//
// The driver over a real socket is in core/p2p.cpp.
#ifndef QX_CORE_DIRECT_PATH_H
#define QX_CORE_DIRECT_PATH_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/p2p_packet.h"

namespace qx {

// The path's timers. The defaults are the product's; tests shorten them.
struct DirectTimings {
  std::chrono::milliseconds probe_interval{250};  // probe rounds while searching
  std::chrono::milliseconds up_interval{1000};    // probe rounds while up
  std::chrono::milliseconds loss_after{3000};     // silence that takes the path down
  std::chrono::milliseconds receive_wait{500};    // quiet time after which stale partials go
  std::chrono::milliseconds stale_after{400};     // age at which a partial message is dropped
};

// One sealed datagram to send.
struct Transmit {
  SocketAddr to;
  Bytes datagram;
};

// What the path tells its owner, in the order it happened.
struct PathEvent {
  enum class Kind {
    Up,       // the path came up (rtt_ms)
    Down,     // the path was lost after silence
    Message,  // a complete message (message)
    Loss,     // partial messages were dropped
    Log,      // a line for the capture log (text)
  };
  Kind kind;
  std::uint32_t rtt_ms = 0;
  Bytes message;
  std::string text;
};

class DirectPath {
 public:
  using Clock = std::chrono::steady_clock;

  // `cipher` seals and opens the path's datagrams and must outlive the machine. `now` is the
  // epoch of the probe values; the first probe round is due at once.
  DirectPath(UdpFrameCipher& cipher, DirectTimings timings, Clock::time_point now);

  // The other side's candidates, probed while the path is down.
  void set_candidates(std::vector<SocketAddr> candidates);

  // One datagram received from `from` at `now`. Datagrams that do not open are ignored.
  void on_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from, Clock::time_point now);

  // Runs what is due at `now`: a probe round (probes, the loss check) and the expiry of
  // stale partial messages. Harmless when called early.
  void on_timeout(Clock::time_point now);

  // When on_timeout() wants to run next.
  Clock::time_point next_timeout() const;

  std::optional<Transmit> poll_transmit();
  std::optional<PathEvent> poll_event();

  bool up() const { return up_; }
  const std::optional<SocketAddr>& peer() const { return peer_; }
  std::uint32_t rtt_ms() const { return rtt_ms_; }
  Clock::time_point last_answer() const { return last_answer_; }

 private:
  void send_probe(const SocketAddr& to, ProbeKind kind, std::uint64_t value);
  void event(PathEvent::Kind kind, std::uint32_t rtt = 0, Bytes message = {}, std::string text = {});
  std::uint64_t millis_since_epoch(Clock::time_point now) const;

  UdpFrameCipher& cipher_;
  DirectTimings timings_;
  Clock::time_point epoch_;
  Clock::time_point last_answer_;
  Clock::time_point next_round_;
  Clock::time_point next_expiry_;
  std::vector<SocketAddr> candidates_;
  std::optional<SocketAddr> peer_;
  bool up_ = false;
  std::uint32_t rtt_ms_ = 0;
  Reassembler reassembler_;
  std::deque<Transmit> transmits_;
  std::deque<PathEvent> events_;
};

}  // namespace qx

#endif
