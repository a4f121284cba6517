// The direct path's logic in virtual time: two DirectPath machines joined by a simulated wire
// with a fixed one-way delay, no sockets and no sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/direct_path.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends seal and open with this key; they differ only in their sender ids.
const Key32 KEY = [] {
  Key32 k{};
  std::iota(k.begin(), k.end(), std::uint8_t{7});
  return k;
}();

// Dereferences the parse result without a check, so the text must be a valid address with a port.
SocketAddr addr(const char* text) { return *parse_socket_addr(text); }

const SocketAddr HOST_ADDR = addr("10.0.0.1:4000");
const SocketAddr VIEWER_ADDR = addr("10.0.0.2:5000");

// The bytes count up from seed and wrap after 255, so messages with different seeds differ from
// their first byte.
Bytes message_of(std::size_t len, std::uint8_t seed) {
  Bytes m(len);
  std::iota(m.begin(), m.end(), seed);
  return m;
}

// Two machines and the datagrams in flight between them. `run_until` advances the virtual
// clock from event to event: timeouts of both sides and deliveries after `delay`.
struct Wire {
  // The cipher is declared before the path so that it is destroyed after the path built on it.
  struct Side {
    std::unique_ptr<UdpFrameCipher> cipher;
    std::unique_ptr<DirectPath> path;
    SocketAddr addr;
    std::vector<PathEvent> events;
  };
  struct InFlight {
    Clock::time_point at;
    int to;  // 0 host, 1 viewer
    SocketAddr from;
    Bytes datagram;
  };

  Clock::time_point now = Clock::time_point{} + 1000h;  // any start; the machines count from it
  Clock::duration delay = 20ms;
  bool cut = false;  // drops everything sent while set
  Side side[2];
  std::vector<InFlight> flight;
  std::uint64_t sent[2] = {0, 0};

  explicit Wire(DirectTimings timings = {}) {
    // The two calls mirror each other: own sender id first, the other side's second. Swapping one
    // pair would leave the sides unable to open each other's frames.
    side[0].cipher = *UdpFrameCipher::create(KEY, HOST_SENDER_ID, VIEWER_SENDER_ID);
    side[1].cipher = *UdpFrameCipher::create(KEY, VIEWER_SENDER_ID, HOST_SENDER_ID);
    side[0].addr = HOST_ADDR;
    side[1].addr = VIEWER_ADDR;
    for (auto& s : side) s.path = std::make_unique<DirectPath>(*s.cipher, timings, now);
    side[0].path->set_candidates({VIEWER_ADDR});
    side[1].path->set_candidates({HOST_ADDR});
  }
  DirectPath& host() { return *side[0].path; }
  DirectPath& viewer() { return *side[1].path; }

  // The machines hand out output only when polled, so this has to follow each on_datagram and
  // on_timeout. A datagram is counted in `sent` before the cut and the address are looked at, so
  // lost ones count too.
  void collect(int i) {
    while (auto t = side[i].path->poll_transmit()) {
      ++sent[i];
      if (cut) continue;
      // An address that is not the other side's gives -1, and the datagram vanishes as it would on
      // a network with nobody there.
      const int to = t->to == side[1 - i].addr ? 1 - i : -1;
      if (to >= 0) flight.push_back(InFlight{now + delay, to, side[i].addr, std::move(t->datagram)});
    }
    while (auto e = side[i].path->poll_event()) side[i].events.push_back(std::move(*e));
  }
  // Sends `message` from the host as the channel does: fragments sealed with the host's cipher.
  void host_sends(std::uint32_t id, const Bytes& message, std::optional<std::uint16_t> skip = std::nullopt) {
    const auto count = static_cast<std::uint16_t>(fragment_count(message.size()));
    for (std::uint16_t i = 0; i < count; ++i) {
      // An empty optional never equals a number, so without `skip` all pieces go out.
      if (skip == i) continue;
      // Goes straight into flight, past collect, so these pieces neither raise `sent` nor obey
      // `cut`.
      flight.push_back(InFlight{now + delay, 1, HOST_ADDR, seal_frame(*side[0].cipher, encode_fragment(id, i, count, message))});
    }
  }
  void run_until(Clock::time_point end) {
    for (;;) {
      Clock::time_point next = std::min(host().next_timeout(), viewer().next_timeout());
      // Of equal arrival times min_element picks the first, so datagrams sent at the same moment
      // arrive in the order they were sent.
      auto first = std::min_element(flight.begin(), flight.end(), [](auto& a, auto& b) { return a.at < b.at; });
      if (first != flight.end()) next = std::min(next, first->at);
      if (next > end) break;
      // A timeout may already be due; the maximum keeps the clock from running backwards.
      now = std::max(now, next);
      if (first != flight.end() && first->at <= now) {
        // Taken out before erase, which invalidates the iterator, and before collect, which may
        // append to the same vector. The loop then starts over, because the datagram may have
        // moved a timeout.
        InFlight d = std::move(*first);
        flight.erase(first);
        side[d.to].path->on_datagram(d.datagram, d.from, now);
        collect(d.to);
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        // The loop relies on on_timeout moving next_timeout past `now`; otherwise the clock would
        // stand still here forever.
        if (side[i].path->next_timeout() <= now) {
          side[i].path->on_timeout(now);
          collect(i);
        }
      }
    }
    now = end;
  }
  void run_for(Clock::duration d) { run_until(now + d); }

  static std::size_t count(const std::vector<PathEvent>& events, PathEvent::Kind kind) {
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.kind == kind; });
  }
  static std::vector<std::string> logs(const std::vector<PathEvent>& events) {
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.kind == PathEvent::Kind::Log) out.push_back(e.text);
    return out;
  }
};

TEST(DirectPath, ComesUpWithTheRoundTripAndLearnsThePeer) {
  Wire w;
  w.delay = 20ms;
  w.run_for(100ms);
  ASSERT_TRUE(w.host().up());
  ASSERT_TRUE(w.viewer().up());
  // Twice the one-way delay: 20 ms for the probe and 20 ms for its reply.
  EXPECT_EQ(w.host().rtt_ms(), 40u);
  EXPECT_EQ(w.viewer().rtt_ms(), 40u);
  EXPECT_EQ(w.host().peer(), VIEWER_ADDR);
  EXPECT_EQ(w.viewer().peer(), HOST_ADDR);
  for (auto& s : w.side) {
    ASSERT_EQ(Wire::count(s.events, PathEvent::Kind::Up), 1u);
    EXPECT_EQ(std::find_if(s.events.begin(), s.events.end(), [](auto& e) { return e.kind == PathEvent::Kind::Up; })->rtt_ms,
              40u);
  }
  // The side that hears a probe first learns its peer from it and says so once.
  const auto host_logs = Wire::logs(w.side[0].events);
  // At 20 ms the viewer's probe reaches the host and gives the first line; at 40 ms the reply to
  // the host's own probe gives the second.
  EXPECT_EQ(host_logs, (std::vector<std::string>{"p2p: Gegenstelle antwortet von 10.0.0.2:5000",
                                                 "p2p: direkter Weg steht ueber 10.0.0.2:5000 (40 ms)"}));
}

TEST(DirectPath, ProbesEveryCandidateWhileSearchingAndOnlyThePeerWhileUp) {
  Wire w;
  w.cut = true;
  w.host().set_candidates({addr("10.9.9.9:1"), VIEWER_ADDR});
  w.run_for(1000ms);  // rounds at 0, 250, 500, 750, 1000 ms
  // Two candidates in each of five rounds; the cut wire does not lower the count.
  EXPECT_EQ(w.sent[0], 5u * 2u);
  EXPECT_FALSE(w.host().up());

  w.cut = false;
  w.run_for(100ms);  // the round at 1250 ms finds the path
  // Ends at 1300 ms. The round at 1250 ms needs 40 ms for its answer, so the path is up at 1290
  // ms.
  w.run_for(200ms);
  ASSERT_TRUE(w.host().up());
  const auto before = w.sent[0];
  w.run_for(10s);  // one probe a second to the peer, plus the replies to the viewer's probes
  EXPECT_EQ(w.sent[0] - before, 10u + 10u);
}

TEST(DirectPath, GoesDownOnlyAfterThreeSecondsOfSilenceAndComesBack) {
  Wire w;
  w.run_for(500ms);
  ASSERT_TRUE(w.host().up() && w.viewer().up());
  w.cut = true;
  // Datagrams already on their way would still arrive and move last_answer.
  w.flight.clear();
  const auto silent_from = w.now;
  const auto last = w.host().last_answer();

  // Exactly 3 s of silence must not bring the path down yet; silence is measured from the last
  // answer, not from the cut.
  w.run_until(last + 3s);
  EXPECT_TRUE(w.host().up()) << "down before 3 s of silence";
  w.run_for(1100ms);  // the next round after the 3 s
  EXPECT_FALSE(w.host().up());
  EXPECT_FALSE(w.viewer().up());
  EXPECT_FALSE(w.host().peer());
  EXPECT_GT(w.now - silent_from, 3s);
  for (auto& s : w.side) {
    EXPECT_EQ(Wire::count(s.events, PathEvent::Kind::Down), 1u);
    EXPECT_EQ(Wire::logs(s.events).back(), "p2p: direkte Verbindung verloren");
  }

  w.cut = false;
  // Searching probes again every 250 ms, so 600 ms hold two rounds and the 40 ms round trip.
  w.run_for(600ms);
  EXPECT_TRUE(w.host().up() && w.viewer().up());
  for (auto& s : w.side) EXPECT_EQ(Wire::count(s.events, PathEvent::Kind::Up), 2u);
}

TEST(DirectPath, ReassemblesMessagesAndDropsAStalePartialOnce) {
  Wire w;
  w.run_for(300ms);
  ASSERT_TRUE(w.viewer().up());
  // With pieces of 1200 bytes these are five pieces (4 * 1200 + 200) and two.
  const Bytes a = message_of(5000, 1), b = message_of(2400, 2);
  w.host_sends(0, a);
  w.host_sends(1, b, 1);  // second piece lost
  w.run_for(50ms);
  std::vector<Bytes> got;
  for (auto& e : w.side[1].events)
    if (e.kind == PathEvent::Kind::Message) got.push_back(e.message);
  EXPECT_EQ(got, std::vector<Bytes>{a});
  EXPECT_EQ(Wire::count(w.side[1].events, PathEvent::Kind::Loss), 0u);

  w.run_for(1s);  // older than 400 ms, found by the expiry of a quiet moment
  EXPECT_EQ(Wire::count(w.side[1].events, PathEvent::Kind::Loss), 1u);
  w.run_for(2s);
  // The partial is gone after its first report, so further expiry rounds find nothing to report.
  EXPECT_EQ(Wire::count(w.side[1].events, PathEvent::Kind::Loss), 1u);
}

TEST(DirectPath, ForeignAndReplayedDatagramsChangeNothing) {
  Wire w;
  auto stranger_cipher = *UdpFrameCipher::create(Key32{}, HOST_SENDER_ID, VIEWER_SENDER_ID);
  const Bytes probe = seal_frame(*stranger_cipher, encode_probe(ProbeKind::ProbeReply, 0));
  const auto answer_before = w.viewer().last_answer();
  // Comes from the host's real address and has the form of a reply, so neither of these may be
  // enough to bring the path up.
  w.viewer().on_datagram(probe, HOST_ADDR, w.now + 1ms);
  EXPECT_FALSE(w.viewer().up());
  EXPECT_FALSE(w.viewer().peer());
  EXPECT_EQ(w.viewer().last_answer(), answer_before);

  const Bytes fragment = seal_frame(*w.side[0].cipher, encode_fragment(0, 0, 1, message_of(10, 0)));
  w.viewer().on_datagram(fragment, HOST_ADDR, w.now + 2ms);
  // The same sealed bytes again: the first delivery completes a one-piece message, the second must
  // give nothing.
  w.viewer().on_datagram(fragment, HOST_ADDR, w.now + 3ms);
  std::size_t messages = 0;
  while (auto e = w.viewer().poll_event()) messages += e->kind == PathEvent::Kind::Message;
  EXPECT_EQ(messages, 1u);
}

}  // namespace
}  // namespace qx
