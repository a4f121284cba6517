// Two instances of the stack in virtual time: they connect, carry Opus and H.264 both ways, and
// hold up under loss, reordering and duplication; wrong credentials, a wrong fingerprint,
// replayed packets and foreign addresses are refused.
#include <gtest/gtest.h>

#include <memory>

#include "core/stun_message.h"
#include "rtc_pair.h"

namespace qx::rtc::test {
namespace {

using std::chrono::seconds;

// The client offers an audio line mids[0], used in both directions, a video line mids[1] written
// by the client and a video line mids[2] written by the server. Payloads are compared byte for
// byte after encryption, splitting and reassembly.
TEST(RtcSession, ConnectsAndCarriesOpusAndH264BothWays) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  const auto& mids = p.client_mids;
  ASSERT_TRUE(p.client->can_write(mids[0]));
  ASSERT_TRUE(p.server->can_write(mids[1]));
  // The payload type numbers are read from the client but used for the server's writes as well, so
  // the test also needs both ends to have agreed on the same numbers.
  const int opus = p.pt_of(*p.client, mids[0]);
  const int h264 = p.pt_of(*p.client, mids[1]);
  EXPECT_EQ(p.client->codec_name(opus), "opus");
  EXPECT_EQ(p.server->codec_name(h264), "H264");
  std::vector<Bytes> sent_frames;
  for (int i = 0; i < 10; ++i) {
    // Round i sends 60 + i bytes of value i, so a lost, doubled or swapped packet shows up as a
    // wrong payload at its index.
    const Bytes audio(60 + i, static_cast<std::uint8_t>(i));
    // 960 is 20 ms on the 48 kHz clock that Opus uses in RTP, the same step by which virtual time
    // moves at the end of the round.
    ASSERT_TRUE(p.client->write(mids[0], opus, p.now, 960u * i, audio));
    ASSERT_TRUE(p.server->write(mids[0], opus, p.now, 960u * i, audio));
    // The first picture is a key frame of 9000, far above a usual datagram, so it has to be split
    // and put together again. The later ones ask for 800 (i = 1) up to 1600 (i = 9), which covers
    // small and slightly oversized pictures.
    const Bytes frame = make_access_unit(i == 0 ? 9000 : 700 + 100 * i, i == 0, static_cast<std::uint8_t>(i));
    sent_frames.push_back(frame);
    ASSERT_TRUE(p.client->write(mids[1], h264, p.now, 3000u * i, frame));
    ASSERT_TRUE(p.server->write(mids[2], h264, p.now, 3000u * i, frame));
    p.run_for(milliseconds(20));
  }
  // Packets of the last round may still be under way; the events are read after this extra time.
  p.run_for(milliseconds(100));
  for (auto* events : {&p.server_events, &p.client_events}) {
    const auto audio = RtcPair::media_of(*events, mids[0]);
    ASSERT_EQ(audio.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(audio[i].payload, Bytes(60 + i, static_cast<std::uint8_t>(i)));
    // The difference of two stamps is compared instead of their values, so the check holds
    // whatever offset the stream starts from.
    EXPECT_EQ(audio[1].rtp_time - audio[0].rtp_time, 960u);
  }
  const auto camera = RtcPair::media_of(p.server_events, mids[1]);
  const auto screen = RtcPair::media_of(p.client_events, mids[2]);
  ASSERT_EQ(camera.size(), 10u);
  ASSERT_EQ(screen.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(camera[i].payload, sent_frames[i]);
    EXPECT_EQ(screen[i].payload, sent_frames[i]);
    EXPECT_EQ(camera[i].keyframe, i == 0);
    EXPECT_EQ(camera[i].payload_type, h264);
  }
  // The client wrote nothing on mids[2], so the server must not report its own video line as
  // received media.
  EXPECT_TRUE(RtcPair::media_of(p.server_events, mids[2]).empty());
}

TEST(RtcSession, HandshakeSurvivesLossReorderingAndDuplication) {
  struct Case {
    const char* name;
    // The filter decides the fate of a datagram from its sender (true for the client), its
    // content, its kind and its index. The index counts per side and kind, which is why i < 2 hits
    // the first two DTLS datagrams of both sides. The fields of Fate are, in order, lost, doubled
    // and delayed.
    Filter filter;
  } cases[] = {
      {"first two DTLS datagrams of each side lost",
       [](bool, const Transmit&, DatagramKind k, int i) { return Fate{k == DatagramKind::Dtls && i < 2}; }},
      {"a third of the DTLS datagrams lost in a fixed scattered pattern",
       [](bool, const Transmit&, DatagramKind k, int i) {
         // The cast makes the product wrap at 32 bits, so the pattern is scattered but the same in
         // each run. Index 1 gives 2654435761 >> 13 = 324027, divisible by 3 and so lost; index 2
         // wraps to 1013904226, gives 123767 with remainder 2 and passes. Indices 0, 1 and 3 are
         // lost, 2 and 4 are kept.
         return Fate{k == DatagramKind::Dtls && ((static_cast<unsigned>(i) * 2654435761u) >> 13) % 3 == 0};
       }},
      {"server's last flight lost once",
       [](bool c, const Transmit&, DatagramKind k, int i) { return Fate{!c && k == DatagramKind::Dtls && i == 3}; }},
      {"everything twice",
       [](bool, const Transmit&, DatagramKind, int) { return Fate{false, true}; }},
      {"DTLS reordered",
       [](bool, const Transmit&, DatagramKind k, int i) {
         // Holding back the even datagrams by 7 ms lets an odd one sent right after them arrive
         // first.
         return Fate{false, false, k == DatagramKind::Dtls && i % 2 == 0 ? milliseconds(7) : milliseconds(0)};
       }},
      {"first STUN checks lost",
       [](bool c, const Transmit&, DatagramKind k, int i) { return Fate{c && k == DatagramKind::Stun && i < 5}; }},
  };
  // A new pair per case keeps the datagram indices starting at zero. The filter is set after
  // negotiate() and before connect(), so it hits the handshake from its first datagram. The 40
  // seconds are virtual time and leave room for retransmission timers.
  for (const auto& c : cases) {
    RtcPair p;
    p.negotiate();
    p.filter = c.filter;
    ASSERT_TRUE(p.connect(seconds(40))) << c.name;
    p.filter = nullptr;
    const int opus = p.pt_of(*p.client, p.client_mids[0]);
    // With the filter off, one delivered audio packet shows that both ends came out of the
    // disturbed handshake with matching media keys, which a connected state alone would not prove.
    ASSERT_TRUE(p.client->write(p.client_mids[0], opus, p.now, 0, Bytes{1, 2, 3})) << c.name;
    p.run_for(milliseconds(50));
    EXPECT_EQ(RtcPair::media_of(p.server_events, p.client_mids[0]).size(), 1u) << c.name;
  }
}

// The offer and answer are exchanged by hand instead of through negotiate(), because the answer
// has to be altered between the server making it and the client taking it.
TEST(RtcSession, WrongFingerprintNeverConnects) {
  RtcPair p;
  p.make();
  p.client_mids = {p.client->add_media(MediaKind::Audio)};
  auto pending = p.client->create_offer();
  ASSERT_TRUE(pending);
  auto offer = parse_sdp(render_sdp(pending->offer));
  ASSERT_TRUE(offer);
  auto answer = p.server->accept_offer(*offer);
  ASSERT_TRUE(answer);
  // The answer claims a certificate the server does not hold.
  auto tampered = *answer;
  auto& fp = tampered.media[0].fingerprint;
  // Swapping in another hex digit ('A' becomes 'B', anything else becomes 'A') changes the
  // fingerprint for certain and keeps its form. The client therefore still accepts the answer, and
  // the mismatch comes to light in the handshake.
  fp[0] = fp[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(p.client->accept_answer(tampered, std::move(*pending)));
  EXPECT_FALSE(p.connect(seconds(5)));
  // The client has to end with a stated reason; a connection attempt that merely runs out of time
  // would not pass. Just one word of the reason is matched, so the rest of the text may change.
  EXPECT_FALSE(p.client->alive());
  ASSERT_TRUE(p.client->failure());
  EXPECT_NE(p.client->failure()->find("Fingerabdruck"), std::string::npos);
  EXPECT_FALSE(p.client->can_write(p.client_mids[0]));
}

// The client's own checks are kept from the server. Hand-made ones are fed in through
// handle_input() instead, and the answers are taken from poll_output().
TEST(RtcSession, ChecksWithWrongCredentialsAreRefused) {
  RtcPair p;
  p.negotiate();
  // A check to the server as the client would send it, but with a wrong password or user.
  struct Case {
    const char* name;
    std::string user;
    std::string key;
    int code;
  };
  // Learn the server's ufrag from the first check the client sends.
  std::string server_ufrag, client_ufrag;
  // The username of an ICE check is the receiver's ufrag, a colon, then the sender's. From
  // "abcd:wxyz" sent by the client, "abcd" belongs to the server and "wxyz" to the client. The
  // filter notes the first pair and then leaves the strings alone.
  p.filter = [&](bool c, const Transmit& t, DatagramKind k, int) {
    if (c && k == DatagramKind::Stun && server_ufrag.empty()) {
      auto m = parse_stun(t.data);
      if (m && m->username()) {
        auto u = *m->username();
        server_ufrag = u.substr(0, u.find(':'));
        client_ufrag = u.substr(u.find(':') + 1);
      }
    }
    return Fate{true};  // nothing reaches the server
  };
  p.run_for(milliseconds(100));
  ASSERT_FALSE(server_ufrag.empty());
  // The table is built after the run above because it copies the learned ufrags. A user or key
  // that does not match is answered with 401, a check without integrity with 400, the split STUN
  // makes for short-term credentials.
  const Case cases[] = {
      {"wrong password", server_ufrag + ":" + client_ufrag, "not-the-password-at-all", 401},
      {"wrong user", "zzzz:" + client_ufrag, "whatever", 401},
      {"no integrity", server_ufrag + ":" + client_ufrag, "", 400},
  };
  for (const auto& c : cases) {
    StunMessage m;
    m.klass = StunClass::Request;
    m.transaction = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.add_username(c.user);
    m.add_priority(1);
    m.add_ice_controlling(5);
    // The check claims the controlling role and nominates the pair, so a server that accepted it
    // could go on to connect. This gives the state checks at the end their meaning.
    m.add_use_candidate();
    const auto bytes = encode_stun(
        m, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size()), true);
    // The result is true although the check is refused: the datagram was taken and earns an error
    // reply. Refused media in the replay test gives false instead.
    ASSERT_TRUE(p.server->handle_input({p.client_addr, p.server_addr, bytes}, p.now));
    // The reply must be the very next output; an event or a timeout in its place would fail the
    // assertion below.
    auto out = p.server->poll_output();
    auto* t = std::get_if<Transmit>(&out);
    ASSERT_TRUE(t) << c.name;
    auto reply = parse_stun(t->data);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->klass, StunClass::Error) << c.name;
    ASSERT_TRUE(reply->error_code()) << c.name;
    EXPECT_EQ(reply->error_code()->code, c.code) << c.name;
  }
  p.run_for(milliseconds(100));
  EXPECT_FALSE(RtcPair::has_connected(p.server_events));
  for (const auto& e : p.server_events) {
    if (auto* s = std::get_if<IceStateChanged>(&e)) {
      EXPECT_NE(s->state, IceState::Connected);
    }
  }
}

// One real packet is recorded on its way to the server and then fed in again by hand in several
// forms. The server must still have reported just one piece of media at the end.
TEST(RtcSession, ReplayedAndForeignMediaIsRefused) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  const auto mid = p.client_mids[0];
  p.sent.clear();
  ASSERT_TRUE(p.client->write(mid, p.pt_of(*p.client, mid), p.now, 0, Bytes{9, 9, 9}));
  p.run_for(milliseconds(10));
  Bytes rtp;
  for (const auto& [from_client, d] : p.sent)
    if (from_client && classify_datagram(d) == DatagramKind::Rtp) rtp = d;
  ASSERT_FALSE(rtp.empty());
  ASSERT_EQ(RtcPair::media_of(p.server_events, mid).size(), 1u);
  // The same packet again: refused by the replay check.
  EXPECT_FALSE(p.server->handle_input({p.client_addr, p.server_addr, rtp}, p.now));
  // A packet from an address that is not the selected pair.
  SocketAddr stranger{{127, 0, 0, 9}, 40001};
  ASSERT_TRUE(p.client->write(mid, p.pt_of(*p.client, mid), p.now, 960, Bytes{8, 8}));
  p.sent.clear();
  // The packet just written leaves during the next run, where this filter drops it. The server's
  // count of received media therefore stays at one for the final check.
  p.filter = [](bool c, const Transmit&, DatagramKind k, int) { return Fate{c && k == DatagramKind::Rtp}; };
  p.run_for(milliseconds(10));
  EXPECT_FALSE(p.server->handle_input({stranger, p.server_addr, rtp}, p.now));
  // A changed byte fails authentication.
  Bytes forged = rtp;
  forged[forged.size() / 2] ^= 1;
  EXPECT_FALSE(p.server->handle_input({p.client_addr, p.server_addr, forged}, p.now));
  p.filter = nullptr;
  p.run_for(milliseconds(10));
  EXPECT_EQ(RtcPair::media_of(p.server_events, mid).size(), 1u);
  // The three refused inputs above must be counted; the bound is open because other refused
  // datagrams may add to the counter.
  EXPECT_GE(p.server->counters().refused, 3u);
}

TEST(RtcSession, NackRetransmitsLostVideoPackets) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  const auto mid = p.client_mids[1];
  const int pt = p.pt_of(*p.client, mid);
  // Lose the second and fifth video packets the client sends, once each.
  p.filter = [](bool c, const Transmit&, DatagramKind k, int i) { return Fate{c && k == DatagramKind::Rtp && (i == 1 || i == 4)}; };
  // A frame of 6000 needs at least five packets under the usual 1500-byte limit, so indices 1 and
  // 4 both fall inside it. Retransmissions get later indices and pass the filter.
  const Bytes frame = make_access_unit(6000, true);
  ASSERT_TRUE(p.client->write(mid, pt, p.now, 0, frame));
  p.run_for(milliseconds(300));
  const auto got = RtcPair::media_of(p.server_events, mid);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, frame);
  EXPECT_TRUE(got[0].keyframe);
  // Both lost packets have to be sent again, but one NACK can name several packets, hence the
  // lower bound for the server.
  EXPECT_GE(p.client->counters().retransmitted, 2u);
  EXPECT_GE(p.server->counters().nacks_sent, 1u);
}

TEST(RtcSession, UnrecoverableLossSkipsToTheNextFrameAndAsksForAKeyFrame) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  const auto mid = p.client_mids[1];
  const int pt = p.pt_of(*p.client, mid);
  // The second packet of the first frame never arrives, retransmissions included.
  p.filter = [](bool c, const Transmit& t, DatagramKind k, int i) {
    // The first frame takes packets 0 to 2 and the second is packet 3. From index 4 on, anything
    // above 1000 bytes is a retransmission of the first frame and is dropped too, while smaller
    // packets pass.
    return Fate{c && k == DatagramKind::Rtp && (i == 1 || i >= 4) && t.data.size() > 1000};
  };
  ASSERT_TRUE(p.client->write(mid, pt, p.now, 0, make_access_unit(3000, true, 1)));
  p.run_for(milliseconds(5));
  const Bytes second = make_access_unit(500, false, 2);
  ASSERT_TRUE(p.client->write(mid, pt, p.now, 3000, second));
  // Two virtual seconds give the receiver time to ask again, give up the hole and move on to the
  // second frame.
  p.run_for(milliseconds(2000));
  const auto got = RtcPair::media_of(p.server_events, mid);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, second);
  EXPECT_GE(p.server->counters().plis_sent, 1u);
  int requests = 0;
  // holds_alternative gives a bool, which adds one per request the client's side reported.
  for (const auto& e : p.client_events) requests += std::holds_alternative<KeyframeRequest>(e);
  EXPECT_GE(requests, 1);
}

// A picture is lost for good and the next one is a key frame: the key frame begins right after
// the hole and is delivered as soon as the hole is given up, without another request.
TEST(RtcSession, AKeyFrameRightAfterALostPictureIsDeliveredWithoutAnotherRequest) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  const auto mid = p.client_mids[1];
  const int pt = p.pt_of(*p.client, mid);
  // The second picture's one packet never arrives, retransmissions (of its size) included.
  auto lost_size = std::make_shared<std::size_t>(0);
  // The lost packet's size is learned at index 1 and needed in later calls. Holding it through a
  // shared pointer lets copies of the filter see the same value.
  p.filter = [lost_size](bool c, const Transmit& t, DatagramKind k, int i) {
    if (!c || k != DatagramKind::Rtp) return Fate{};
    if (i == 1) *lost_size = t.data.size();
    return Fate{i == 1 || (i > 1 && t.data.size() == *lost_size)};
  };
  // The sizes asked for, 400, 77 and 3000, must stay clearly apart, because the filter recognises
  // retransmissions of the lost packet by size alone and would otherwise drop parts of the key
  // frame.
  const Bytes first = make_access_unit(400, false, 1), key = make_access_unit(3000, true, 3);
  ASSERT_TRUE(p.client->write(mid, pt, p.now, 0, first));
  p.run_for(milliseconds(5));
  ASSERT_TRUE(p.client->write(mid, pt, p.now, 3000, make_access_unit(77, false, 2)));
  p.run_for(milliseconds(5));
  ASSERT_TRUE(p.client->write(mid, pt, p.now, 6000, key));
  p.run_for(milliseconds(2000));
  const auto got = RtcPair::media_of(p.server_events, mid);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, first);
  EXPECT_EQ(got[1].payload, key);
  EXPECT_TRUE(got[1].keyframe);
  EXPECT_EQ(p.server->counters().plis_sent, 0u) << "the key frame needed no request";
}

TEST(RtcSession, KeyframeRequestReachesTheSender) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  const auto mid = p.client_mids[1];
  ASSERT_TRUE(p.client->write(mid, p.pt_of(*p.client, mid), p.now, 0, make_access_unit(100, false)));
  p.run_for(milliseconds(10));
  p.server->request_keyframe(mid);
  p.run_for(milliseconds(10));
  int requests = 0;
  for (const auto& e : p.client_events)
    if (auto* k = std::get_if<KeyframeRequest>(&e)) requests += k->mid == mid;
  EXPECT_EQ(requests, 1);
  // The line agreed on "ccm fir": the request carries a PLI and a FIR, read as one request.
  EXPECT_EQ(p.server->counters().plis_sent, 1u);
  EXPECT_EQ(p.server->counters().firs_sent, 1u);
  // The sender counts the FIR together with the PLI, so two are received while a single event is
  // reported.
  EXPECT_EQ(p.client->counters().plis_received, 2u);
}

TEST(RtcSession, SilentPeerEndsInDisconnected) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  p.filter = [](bool, const Transmit&, DatagramKind, int) { return Fate{true}; };
  // Forty virtual seconds lie beyond the 30 seconds after which ICE consent expires by standard.
  p.run_for(seconds(40));
  EXPECT_FALSE(p.client->alive());
  EXPECT_FALSE(p.server->alive());
  // The flag gathers over all events, so Disconnected counts even if another state follows it.
  bool disconnected = false;
  for (const auto& e : p.client_events)
    if (auto* s = std::get_if<IceStateChanged>(&e)) disconnected |= s->state == IceState::Disconnected;
  EXPECT_TRUE(disconnected);
}

TEST(RtcSession, UnusableCandidateAddressesAreRefused) {
  auto s = RtcSession::create({}, Instant{});
  ASSERT_TRUE(s);
  // These are the unspecified, broadcast, link-local and multicast addresses, the last from both
  // ends of the range. Loopback and private addresses below must be accepted, so that peers on one
  // machine or in one local network can connect.
  for (SocketAddr a : {SocketAddr{{0, 0, 0, 0}, 1}, SocketAddr{{255, 255, 255, 255}, 1},
                       SocketAddr{{169, 254, 3, 4}, 1}, SocketAddr{{224, 0, 0, 1}, 1}, SocketAddr{{239, 1, 1, 1}, 1}})
    EXPECT_FALSE((*s)->add_local_candidate(a)) << to_string(a);
  EXPECT_TRUE((*s)->add_local_candidate({{127, 0, 0, 1}, 9}));
  EXPECT_TRUE((*s)->add_local_candidate({{192, 168, 1, 2}, 9}));
}

}  // namespace
}  // namespace qx::rtc::test

namespace qx::rtc::test {
namespace {

// The roles are turned round on a live connection: the server offers and the client answers.
TEST(RtcSession, LaterOfferFromTheServerAddsAMediaLine) {
  RtcPair p;
  p.negotiate();
  ASSERT_TRUE(p.connect());
  // The server offers once more with one more audio line (another participant's sound).
  const auto extra = p.server->add_media(MediaKind::Audio);
  auto pending = p.server->create_offer();
  ASSERT_TRUE(pending) << pending.error();
  auto offer = parse_sdp(render_sdp(pending->offer));
  ASSERT_TRUE(offer);
  auto answer = p.client->accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error();
  // A later offer repeats the existing lines, so the answer has the three from the first
  // negotiation plus the new one.
  ASSERT_EQ(answer->media.size(), 4u);
  auto parsed = parse_sdp(render_sdp(*answer));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(p.server->accept_answer(*parsed, std::move(*pending)));
  p.run_for(milliseconds(50));
  const int pt = p.pt_of(*p.server, extra);
  ASSERT_TRUE(p.server->write(extra, pt, p.now, 0, Bytes{4, 5, 6}));
  // The old audio line is used again to show that the second negotiation left the running media
  // intact.
  ASSERT_TRUE(p.client->write(p.client_mids[0], p.pt_of(*p.client, p.client_mids[0]), p.now, 0, Bytes{7}));
  p.run_for(milliseconds(50));
  const auto got = RtcPair::media_of(p.client_events, extra);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Bytes{4, 5, 6}));
  EXPECT_EQ(RtcPair::media_of(p.server_events, p.client_mids[0]).size(), 1u);
  EXPECT_TRUE(p.client->alive());
}

}  // namespace
}  // namespace qx::rtc::test
