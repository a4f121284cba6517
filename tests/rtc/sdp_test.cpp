// SDP: our offers and answers read back as written; the offer of an independent WebRTC peer is
// read and answered with what the stack can carry.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtc/sdp.h"
#include "rtc/session.h"

namespace qx::rtc {
namespace {

// A file that cannot be opened gives an empty string and no error here; parse_sdp refuses empty
// text, so the tests that use it fail at their first assertion.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Read once during static initialisation, before the tests run. The path is joined from adjacent
// literals, so QX_RTC_TEST_DATA has to be a string literal.
const std::string PEER_OFFER = read_file(QX_RTC_TEST_DATA "/peer_offer.sdp");

TEST(Sdp, OfferRoundTripKeepsEverySection) {
  auto s = RtcSession::create({}, Instant{});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->add_local_candidate({{10, 1, 2, 3}, 5000}));
  const auto a = (*s)->add_media(MediaKind::Audio);
  const auto v1 = (*s)->add_media(MediaKind::Video);
  const auto v2 = (*s)->add_media(MediaKind::Video);
  EXPECT_NE(a, v1);
  EXPECT_NE(v1, v2);
  EXPECT_EQ(a.size(), 3u);
  auto offer = (*s)->create_offer();
  ASSERT_TRUE(offer);
  const std::string text = render_sdp(offer->offer);
  auto parsed = parse_sdp(text);
  ASSERT_TRUE(parsed) << parsed.error();
  // Rendering the parsed offer again compares everything the renderer writes in one step; the
  // field checks below then catch a value that both directions would lose alike.
  EXPECT_EQ(render_sdp(*parsed), text);
  ASSERT_EQ(parsed->media.size(), 3u);
  // The bundle lists the ids in the order in which add_media was called.
  EXPECT_EQ(parsed->bundle, (std::vector<std::string>{a, v1, v2}));
  const auto& m = parsed->media[0];
  EXPECT_EQ(m.mid, a);
  EXPECT_EQ(m.setup, "actpass");
  EXPECT_TRUE(m.rtcp_mux);
  EXPECT_EQ(m.fingerprint, (*s)->local_fingerprint());
  ASSERT_EQ(m.candidates.size(), 1u);
  EXPECT_EQ(m.candidates[0].address, "10.1.2.3");
  EXPECT_EQ(m.candidates[0].port, 5000);
  EXPECT_EQ(m.ssrcs.size(), 1u);
  EXPECT_EQ(m.codecs.at(0).name, "opus");
  for (const auto& c : parsed->media[1].codecs) EXPECT_EQ(c.name, "H264");
  // The port of the media line is that of the local candidate added above, 5000, and not the
  // placeholder 9.
  EXPECT_NE(text.find("m=video 5000 UDP/TLS/RTP/SAVPF 102 104\r\n"), std::string::npos);
}

TEST(Sdp, PeerOfferIsReadWithAllItsParts) {
  auto sdp = parse_sdp(PEER_OFFER);
  ASSERT_TRUE(sdp) << sdp.error();
  ASSERT_EQ(sdp->media.size(), 3u);
  EXPECT_EQ(sdp->bundle, (std::vector<std::string>{"0", "1", "2"}));
  const auto& audio = sdp->media[0];
  EXPECT_EQ(audio.kind, MediaKind::Audio);
  EXPECT_EQ(audio.setup, "actpass");
  EXPECT_EQ(audio.fingerprint_algorithm, "sha-256");
  // A SHA-256 digest is 32 bytes: 64 hex digits and 31 colons make 95 characters.
  EXPECT_EQ(audio.fingerprint.size(), 95u);
  EXPECT_FALSE(audio.ice_ufrag.empty());
  EXPECT_EQ(audio.codecs.at(0).name, "opus");
  EXPECT_EQ(audio.codecs.at(0).channels, 2);
  EXPECT_EQ(audio.ssrcs.size(), 1u);
  EXPECT_TRUE(audio.end_of_candidates);
  EXPECT_GE(audio.candidates.size(), 1u);
  const auto& video = sdp->media[1];
  EXPECT_EQ(video.ssrcs.size(), 2u);  // media and retransmission
  // Counted because the checks in the loop would pass unnoticed if no H264 codec had been read at
  // all.
  int h264 = 0;
  for (const auto& c : video.codecs)
    if (c.name == "H264") {
      ++h264;
      EXPECT_EQ(fmtp_value(c.fmtp, "packetization-mode"), "1");
      // Feedback entries are kept as whole strings without the payload type, so "nack pli" is an
      // entry separate from plain "nack".
      EXPECT_NE(std::find(c.rtcp_fb.begin(), c.rtcp_fb.end(), "nack pli"), c.rtcp_fb.end());
    }
  EXPECT_EQ(h264, 2);
}

TEST(Sdp, AnswerToPeerOfferCarriesOnlyOpusAndH264) {
  auto sdp = parse_sdp(PEER_OFFER);
  ASSERT_TRUE(sdp);
  // The true flag makes this the server side, which is what puts ice-lite into the answer below.
  auto s = RtcSession::create({true}, Instant{});
  ASSERT_TRUE(s);
  auto answer = (*s)->accept_offer(*sdp);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->ice_lite);
  ASSERT_EQ(answer->media.size(), 3u);
  EXPECT_EQ(answer->bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(answer->media[0].codecs.size(), 1u);
  // The answer keeps the number the peer gave to Opus, 96, rather than the 111 common elsewhere in
  // these tests.
  EXPECT_EQ(answer->media[0].codecs[0].pt, 96);
  // The peer offered actpass and leaves the choice of role to the answerer; active means that this
  // side starts the DTLS handshake.
  EXPECT_EQ(answer->media[0].setup, "active");
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(answer->media[i].codecs.size(), 2u);
    for (const auto& c : answer->media[i].codecs) {
      EXPECT_EQ(c.name, "H264");
      // The peer's own H264 numbers come back, not the 102 and 104 of our offers.
      EXPECT_TRUE(c.pt == 99 || c.pt == 101);
      EXPECT_EQ(c.rtcp_fb, (std::vector<std::string>{"nack", "nack pli"}));
    }
  }
  // The rendered text is searched as well, so a leftover attribute that mentions a dropped codec
  // is found even when the codec list is right.
  const std::string text = render_sdp(*answer);
  EXPECT_EQ(text.find("rtx"), std::string::npos);
  EXPECT_EQ(text.find("VP8"), std::string::npos);
  EXPECT_NE(text.find("a=ice-lite\r\n"), std::string::npos);
}

TEST(Sdp, OfferWithoutUsableCodecIsRejectedPerLine) {
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a d\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
      "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\na=rtcp-mux\r\na=rtpmap:0 PCMU/8000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d\r\n";
  auto sdp = parse_sdp(offer);
  ASSERT_TRUE(sdp) << sdp.error();
  EXPECT_EQ(sdp->media[0].ice_ufrag, "abcd");  // from the session level
  auto s = RtcSession::create({true}, Instant{});
  ASSERT_TRUE(s);
  // Neither line is usable: the audio has only PCMU and the other is a data channel. A single
  // usable line would be enough for an answer that refuses just the rest.
  auto answer = (*s)->accept_offer(*sdp);
  // Nothing is left to carry: refused.
  EXPECT_FALSE(answer);
}

TEST(Sdp, MalformedTextsAreRefused) {
  const char* cases[] = {
      "",
      "v=1\r\n",
      "v=0\r\nm=audio\r\n",
      "v=0\r\nm=audio x UDP/TLS/RTP/SAVPF 96\r\n",
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96\r\n",
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=candidate:1 1 udp 5 1.2.3.4 99999 typ host\r\n",
      "v=0\r\nbroken line\r\n",
  };
  // In order: no text, a version other than 0, a media line cut short, a port that is no number,
  // an rtpmap without a codec, a candidate port above 65535, and a line without the "x=" form.
  for (const char* c : cases) EXPECT_FALSE(parse_sdp(c)) << c;
}

// An offer with one audio line per mid, session-level ICE and `candidates` session-level
// candidates, padded by an attribute line to `pad` more bytes.
std::string offer_with(const std::vector<std::string>& mids, int candidates = 1, std::size_t pad = 0) {
  // Attributes ahead of the first media line belong to the session, so the sections take ICE,
  // fingerprint and setup from here.
  std::string t = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                  "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
                  "a=fingerprint:sha-256 AA:BB\r\na=setup:actpass\r\n";
  // Ports count up from 1000, which lets a test tell by the port which candidates were kept.
  for (int i = 0; i < candidates; ++i)
    t += "a=candidate:" + std::to_string(i) + " 1 udp 5 127.0.0.1 " + std::to_string(1000 + i) + " typ host\r\n";
  // An empty mid still writes an "a=mid:" line, only without a value.
  for (const auto& mid : mids)
    t += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid +
         "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
  // The line adds 10 bytes besides the padding itself: 8 for "a=x-pad:" and 2 for the line end.
  // The size cases below subtract exactly that.
  if (pad > 0) t += "a=x-pad:" + std::string(pad, 'p') + "\r\n";
  return t;
}

std::vector<std::string> numbered_mids(std::size_t n) {
  std::vector<std::string> mids;
  for (std::size_t i = 0; i < n; ++i) mids.push_back(std::to_string(i));
  return mids;
}

TEST(Sdp, BoundsOnSizeMediaLinesAndMids) {
  // Measures the unpadded text. Padding of SDP_TEXT_MAX - base.size() - 10 plus the 10 bytes of
  // its line lands exactly on the bound, and - 9 goes one byte over. Both cases must build on the
  // same mids and candidate count as this base.
  const std::string base = offer_with({"0"});
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // part of the refusal; empty: accepted
  };
  // The 7,500 lines break the bound on media lines too, but the size refusal is expected, so size
  // has to be checked first. The count refusal spells out 512 and must follow SDP_MEDIA_LINES_MAX.
  const Case cases[] = {
      {"as many media lines as allowed", offer_with(numbered_mids(SDP_MEDIA_LINES_MAX)), ""},
      {"one media line more", offer_with(numbered_mids(SDP_MEDIA_LINES_MAX + 1)), "mehr als 512 Medienzeilen"},
      {"7,500 media lines", offer_with(numbered_mids(7500)), "SDP zu gross"},
      {"text at the size bound", offer_with({"0"}, 1, SDP_TEXT_MAX - base.size() - 10), ""},
      {"one byte over the size bound", offer_with({"0"}, 1, SDP_TEXT_MAX - base.size() - 9), "SDP zu gross"},
      {"two lines with one mid", offer_with({"a", "b", "a"}), "Medien-ID a doppelt"},
      {"fifty lines with one mid", offer_with(std::vector<std::string>(50, "x")), "Medien-ID x doppelt"},
      {"lines without mid are no duplicates", offer_with({"", "", "c"}), ""},
  };
  for (const Case& c : cases) {
    auto sdp = parse_sdp(c.text);
    if (c.error.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not called on
      // an accepted text.
      EXPECT_TRUE(sdp) << c.name << ": " << sdp.error();
    } else {
      // Has to stop the test here, because the next line reads error(), which exists only for a
      // refused text.
      ASSERT_FALSE(sdp) << c.name;
      EXPECT_NE(sdp.error().find(c.error), std::string::npos) << c.name << ": " << sdp.error();
    }
  }
}

TEST(Sdp, CandidatesBeyondTheBoundAreLeftOutOfEverySection) {
  for (int n : {1, 32, 33, 15000}) {
    const std::string text = offer_with({"0", "1"}, n);
    // Whether the largest count still fits depends on SDP_TEXT_MAX. A text that is too long is
    // refused whole, before any trimming of candidates matters.
    if (text.size() > SDP_TEXT_MAX) {
      EXPECT_FALSE(parse_sdp(text)) << n;
      continue;
    }
    auto sdp = parse_sdp(text);
    ASSERT_TRUE(sdp) << n << ": " << sdp.error();
    // The candidates stand at session level and are handed to both sections, so each one must hold
    // the bounded list.
    for (const auto& m : sdp->media) {
      EXPECT_EQ(m.candidates.size(), std::min<std::size_t>(n, SDP_CANDIDATES_MAX)) << n;
      EXPECT_EQ(m.candidates.front().port, 1000) << n;  // the first ones are kept
    }
  }
  // Inside a media section the same bound holds.
  std::string text = offer_with({"0"}, 0);
  // Appended after the media line, these belong to that section; the base text has no
  // session-level candidates that could add to the count.
  for (int i = 0; i < 100; ++i) text += "a=candidate:x 1 udp 5 127.0.0.1 " + std::to_string(2000 + i) + " typ host\r\n";
  auto sdp = parse_sdp(text);
  ASSERT_TRUE(sdp) << sdp.error();
  EXPECT_EQ(sdp->media[0].candidates.size(), SDP_CANDIDATES_MAX);
}

}  // namespace
}  // namespace qx::rtc
