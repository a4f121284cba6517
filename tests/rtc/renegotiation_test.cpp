// Changing a running session: lines added later keep the payload types the peer agreed to,
// carry nothing before their answer, go out with port 0 when removed and are recycled, so the
// offer follows the lines in use. A FIR reads back as a request for its media source.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "rtc_pair.h"

namespace qx::rtc::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using SetUp = std::tuple<std::string, int, int, std::string>;  // name, clock, channels, fmtp

SetUp set_up(const Codec& c) { return {c.name, c.clock, c.channels, c.fmtp}; }

// Each payload type of `sdp` (port 0 lines left out) means one set-up across the bundle.
std::map<int, SetUp> payload_types(const SessionDescription& sdp) {
  std::map<int, SetUp> out;
  for (const auto& m : sdp.media) {
    if (m.port == 0) continue;
    for (const auto& c : m.codecs) {
      auto [it, fresh] = out.emplace(c.pt, set_up(c));
      EXPECT_TRUE(fresh || it->second == set_up(c)) << "payload type " << c.pt << " means two set-ups";
    }
  }
  return out;
}

// A server session that answered `offer_text` and then offers one more audio and one more
// video line (another participant's streams).
struct AnsweredOffer {
  SessionDescription peer_offer;
  std::unique_ptr<RtcSession> server;
  std::string audio, video;

  explicit AnsweredOffer(const std::string& offer_text) {
    auto offer = parse_sdp(offer_text);
    EXPECT_TRUE(offer) << offer.error();
    peer_offer = *offer;
    server = std::move(*RtcSession::create({true}, Instant{}));
    EXPECT_TRUE(server->add_local_candidate({{127, 0, 0, 1}, 4000}));
    auto answer = server->accept_offer(peer_offer);
    EXPECT_TRUE(answer) << answer.error();
    audio = server->add_media(MediaKind::Audio);
    video = server->add_media(MediaKind::Video);
  }
};

TEST(RtcRenegotiation, AddedLinesReuseThePeersOwnPayloadTypes) {
  // Our own offer and an independent peer's, whose 102 is a retransmission type and whose
  // H.264 set-ups sit on 99 and 101 next to VP8.
  auto ours = RtcSession::create({}, Instant{});
  ASSERT_TRUE(ours);
  ASSERT_TRUE((*ours)->add_local_candidate({{127, 0, 0, 1}, 4001}));
  (*ours)->add_media(MediaKind::Audio);
  (*ours)->add_media(MediaKind::Video);
  (*ours)->add_media(MediaKind::Video);
  auto our_offer = (*ours)->create_offer();
  ASSERT_TRUE(our_offer);
  for (const auto& text : {render_sdp(our_offer->offer), read_file(QX_RTC_TEST_DATA "/peer_offer.sdp")}) {
    AnsweredOffer a(text);
    ASSERT_FALSE(a.audio.empty());
    ASSERT_FALSE(a.video.empty());
    auto offer = a.server->create_offer();
    ASSERT_TRUE(offer) << offer.error();
    auto reread = parse_sdp(render_sdp(offer->offer));
    ASSERT_TRUE(reread);
    const auto peer = payload_types(a.peer_offer);
    const auto server = payload_types(*reread);
    for (const auto& [pt, what] : server) {
      ASSERT_TRUE(peer.count(pt)) << "payload type " << pt << " was not in the peer's offer";
      EXPECT_EQ(peer.at(pt), what) << "payload type " << pt;
    }
    // The added lines carry what the peer offered for their kind, nothing it did not.
    const auto& video = reread->media.back();
    ASSERT_EQ(video.mid, a.video);
    ASSERT_FALSE(video.codecs.empty());
    for (const auto& c : video.codecs) EXPECT_EQ(c.name, "H264");
  }
}

TEST(RtcRenegotiation, NoLineOfAKindThePeerDidNotAgreeTo) {
  // An offer with sound only: a video line cannot be added to its session.
  std::string text = read_file(QX_RTC_TEST_DATA "/peer_offer.sdp");
  text = text.substr(0, text.find("m=video"));
  auto pos = text.find("a=group:BUNDLE 0 1 2");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 20, "a=group:BUNDLE 0");
  AnsweredOffer a(text);
  EXPECT_FALSE(a.audio.empty());
  EXPECT_TRUE(a.video.empty());
  EXPECT_EQ(a.server->mids().size(), 2u);
}

// The server offers one more video line; the client answers only when told.
struct Renegotiation {
  RtcPair p;
  std::string extra;
  PendingOffer pending;

  void offer_line() {
    extra = p.server->add_media(MediaKind::Video);
    auto o = p.server->create_offer();
    ASSERT_TRUE(o) << o.error();
    pending = std::move(*o);
  }
  void answer() {
    auto offer = parse_sdp(render_sdp(pending.offer));
    ASSERT_TRUE(offer);
    auto answer = p.client->accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error();
    auto parsed = parse_sdp(render_sdp(*answer));
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(p.server->accept_answer(*parsed, std::move(pending)));
  }
};

TEST(RtcRenegotiation, NothingGoesOutOnALineBeforeItsAnswer) {
  Renegotiation r;
  r.p.negotiate();
  ASSERT_TRUE(r.p.connect());
  r.offer_line();
  const int pt = r.p.pt_of(*r.p.server, r.extra);
  EXPECT_FALSE(r.p.server->can_write(r.extra));
  EXPECT_FALSE(r.p.server->write(r.extra, pt, r.p.now, 0, make_access_unit(200, true)));
  r.p.run_for(milliseconds(50));
  r.answer();
  EXPECT_TRUE(r.p.server->can_write(r.extra));
  ASSERT_TRUE(r.p.server->write(r.extra, pt, r.p.now, 0, make_access_unit(200, true)));
  r.p.run_for(milliseconds(50));
  EXPECT_EQ(RtcPair::media_of(r.p.client_events, r.extra).size(), 1u);
  // The client's own lines were never disturbed.
  for (const auto& mid : r.p.client_mids) EXPECT_TRUE(RtcPair::media_of(r.p.client_events, mid).empty()) << mid;
}

TEST(RtcRenegotiation, RemovedLinesGoToPortZeroAndAreRecycled) {
  Renegotiation r;
  r.p.negotiate();
  ASSERT_TRUE(r.p.connect());
  r.offer_line();
  r.answer();
  const auto first = r.extra;
  std::size_t lines = 0, longest = 0;
  for (int round = 0; round < 100; ++round) {
    r.p.server->remove_media(r.extra);
    EXPECT_FALSE(r.p.server->can_write(r.extra));
    auto o = r.p.server->create_offer();
    ASSERT_TRUE(o);
    const auto& off = o->offer.media;
    auto gone = std::find_if(off.begin(), off.end(), [&](const MediaSection& s) { return s.mid == r.extra; });
    ASSERT_NE(gone, off.end());
    EXPECT_EQ(gone->port, 0);
    EXPECT_EQ(std::count(o->offer.bundle.begin(), o->offer.bundle.end(), r.extra), 0);
    r.pending = std::move(*o);
    r.answer();
    const auto old = r.extra;
    r.offer_line();
    EXPECT_NE(r.extra, old);
    EXPECT_NE(r.extra, first);
    r.answer();
    lines = r.p.server->mids().size();
    longest = std::max(longest, render_sdp(r.pending.offer).size());
  }
  EXPECT_EQ(lines, 4u);
  // The recycled line carries pictures to the client under its new id.
  const int pt = r.p.pt_of(*r.p.server, r.extra);
  ASSERT_TRUE(r.p.server->write(r.extra, pt, r.p.now, 0, make_access_unit(300, true)));
  r.p.run_for(milliseconds(50));
  EXPECT_EQ(RtcPair::media_of(r.p.client_events, r.extra).size(), 1u);
  EXPECT_TRUE(r.p.client->alive());
  EXPECT_LT(longest, 4000u);
}

TEST(RtcRenegotiation, FirReadsBackAsARequestForItsMediaSource) {
  Bytes out;
  append_receiver_report(out, {1, {}});
  append_fir(out, {1, 0x0A0B0C0D, 7});
  auto p = parse_rtcp(out);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->plis.size(), 1u);
  EXPECT_EQ(p->plis[0].media_ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(p->plis[0].sender_ssrc, 1u);
}

}  // namespace
}  // namespace qx::rtc::test
