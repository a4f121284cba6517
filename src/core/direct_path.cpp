/*
 * Turns received datagrams and the passing of time into two queues, sealed datagrams to send and
 * events, which the owner drains through the poll methods. Probes carry this side's own clock
 * value and come back unchanged in replies, so round trips need no shared clock. A reply brings
 * the path up, and silence noticed during a probe round takes it down again. Message fragments go
 * through the reassembler, and their results join the same event queue.
 */
#include "core/direct_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qx {

DirectPath::DirectPath(UdpFrameCipher& cipher, DirectTimings timings, Clock::time_point now)
    : cipher_(cipher),
      timings_(timings),
      epoch_(now),
      last_answer_(now),
      next_round_(now),
      next_expiry_(now + timings.receive_wait),
      reassembler_(ReassemblyLimits{timings.stale_after}) {}

void DirectPath::set_candidates(std::vector<SocketAddr> candidates) { candidates_ = std::move(candidates); }

std::uint64_t DirectPath::millis_since_epoch(Clock::time_point now) const {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now - epoch_).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

void DirectPath::send_probe(const SocketAddr& to, ProbeKind kind, std::uint64_t value) {
  const auto packet = encode_probe(kind, value);
  transmits_.push_back(Transmit{to, seal_frame(cipher_, packet)});
}

void DirectPath::event(PathEvent::Kind kind, std::uint32_t rtt, Bytes message, std::string text) {
  events_.push_back(PathEvent{kind, rtt, std::move(message), std::move(text)});
}

void DirectPath::on_datagram(std::span<const std::uint8_t> datagram, const SocketAddr& from, Clock::time_point now) {
  auto plaintext = open_frame_windowed(cipher_, datagram);
  if (!plaintext || plaintext->empty()) return;
  // Set before decoding, so a datagram that opens counts as a sign of life even if its content is
  // not understood.
  last_answer_ = now;
  // A stream of datagrams keeps the expiry away, as a receive that never times out did.
  next_expiry_ = now + timings_.receive_wait;

  auto packet = decode_direct_packet(*plaintext);
  if (!packet) return;
  if (auto* probe = std::get_if<ProbeView>(&*packet)) {
    if (probe->kind == ProbeKind::Probe) {
      send_probe(from, ProbeKind::ProbeReply, probe->value);
      // An incoming probe shows one direction works, so it fixes the peer but leaves the path down
      // until a reply arrives.
      if (!peer_) {
        peer_ = from;
        event(PathEvent::Kind::Log, 0, {}, fmt::format("p2p: Gegenstelle antwortet von {}", from.to_string()));
      }
    } else {
      const std::uint64_t elapsed = millis_since_epoch(now);
      // A probe stamped 1200 whose reply arrives at 1237 gives 37 ms; a value ahead of the clock
      // gives 0 instead of wrapping around.
      const std::uint64_t rtt = elapsed > probe->value ? elapsed - probe->value : 0;
      rtt_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, std::numeric_limits<std::uint32_t>::max()));
      // The first address learned stays until the path is lost; later replies from other
      // candidates do not replace it.
      if (!peer_) peer_ = from;
      if (!up_) {
        up_ = true;
        event(PathEvent::Kind::Log, 0, {},
              fmt::format("p2p: direkter Weg steht ueber {} ({} ms)", from.to_string(), rtt_ms_));
        event(PathEvent::Kind::Up, rtt_ms_);
      }
    }
    return;
  }
  const auto& fragment = std::get<FragmentView>(*packet);
  auto outcome = reassembler_.on_fragment(fragment, now);
  if (outcome.loss_before) event(PathEvent::Kind::Loss);
  if (outcome.complete) event(PathEvent::Kind::Message, 0, std::move(*outcome.complete));
  if (outcome.loss_after) event(PathEvent::Kind::Loss);
}

void DirectPath::on_timeout(Clock::time_point now) {
  if (now >= next_round_) {
    const std::uint64_t value = millis_since_epoch(now);
    if (up_) {
      if (peer_) send_probe(*peer_, ProbeKind::Probe, value);
    } else {
      for (const auto& target : candidates_) send_probe(target, ProbeKind::Probe, value);
    }
    // Checked once per round and strictly greater: with the defaults and rounds at 1000 ms steps
    // after the last datagram, 3000 ms still passes and the round at 4000 ms reports the loss.
    if (up_ && now - last_answer_ > timings_.loss_after) {
      up_ = false;
      peer_.reset();
      event(PathEvent::Kind::Down);
      event(PathEvent::Kind::Log, 0, {}, "p2p: direkte Verbindung verloren");
    }
    // Chosen after the loss check, so a path just lost returns to the faster search interval at
    // once.
    next_round_ = now + (up_ ? timings_.up_interval : timings_.probe_interval);
  }
  if (now >= next_expiry_) {
    if (reassembler_.drop_stale(now)) event(PathEvent::Kind::Loss);
    next_expiry_ = now + timings_.receive_wait;
  }
}

DirectPath::Clock::time_point DirectPath::next_timeout() const { return std::min(next_round_, next_expiry_); }

std::optional<Transmit> DirectPath::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<PathEvent> DirectPath::poll_event() {
  if (events_.empty()) return std::nullopt;
  PathEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace qx
