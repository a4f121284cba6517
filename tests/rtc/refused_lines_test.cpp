// Lines of a peer's offer that the server session refused stay in its own later offers as the
// peer described them: the same media word, protocol and formats with their rtpmap, at port 0.
#include <gtest/gtest.h>

#include <string>

#include "rtc/sdp.h"
#include "rtc/session.h"

namespace qx::rtc::test {
namespace {

// A peer offer: sound in a codec we do not carry, pictures we do, and a data channel.
const char* kPeerOffer =
    "v=0\r\n"
    "o=- 7 7 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE a v d\r\n"
    "a=ice-ufrag:pEeR\r\n"
    "a=ice-pwd:peerpasswordpeerpassword\r\n"
    "a=fingerprint:sha-256 "
    "44:62:86:4D:8F:8A:A3:2D:62:83:E0:DE:C2:01:91:DC:D1:4C:8A:6F:43:3E:4C:37:EB:54:29:70:F8:54:F4:5F\r\n"
    "a=setup:actpass\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:a\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:v\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:d\r\n"
    "a=sctp-port:5000\r\n";

std::string section_of(const std::string& sdp, const std::string& mid) {
  auto at = sdp.find("a=mid:" + mid + "\r\n");
  if (at == std::string::npos) return {};
  auto begin = sdp.rfind("m=", at);
  auto end = sdp.find("\r\nm=", at);
  return sdp.substr(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
}

TEST(RtcRefusedLines, StayInLaterOffersAsThePeerDescribedThem) {
  auto session = RtcSession::create(RtcConfig{true}, Instant{});
  ASSERT_TRUE(session);
  auto& s = **session;
  ASSERT_TRUE(s.add_local_candidate({{127, 0, 0, 1}, 40000}));
  auto offer = parse_sdp(kPeerOffer);
  ASSERT_TRUE(offer) << offer.error();
  auto answer = s.accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_FALSE(s.add_media(MediaKind::Video).empty());
  auto ours = s.create_offer();
  ASSERT_TRUE(ours) << ours.error();
  const std::string text = render_sdp(ours->offer);

  struct Case {
    const char* mid;
    const char* m_line;
    std::vector<std::string> carries;
  };
  const Case cases[] = {
      {"a", "m=audio 0 UDP/TLS/RTP/SAVPF 0 8\r\n", {"a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=inactive"}},
      {"d", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n", {"a=inactive", "a=setup:actpass", "a=ice-ufrag:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mid);
    const std::string section = section_of(text, c.mid);
    EXPECT_TRUE(section.starts_with(c.m_line)) << section;
    for (const auto& line : c.carries) EXPECT_NE(section.find(line), std::string::npos) << line << "\n" << section;
    EXPECT_EQ(section.find("a=rtpmap:111"), std::string::npos) << section;  // none of our own codecs
  }
  // The peer's reading of the offer: the refused lines in their places, out of the bundle.
  auto reread = parse_sdp(text);
  ASSERT_TRUE(reread) << reread.error();
  ASSERT_EQ(reread->media.size(), 4u);
  EXPECT_EQ(reread->media[0].mid, "a");
  EXPECT_EQ(reread->media[2].mid, "d");
  EXPECT_EQ(reread->media[2].kind, MediaKind::Other);
  EXPECT_EQ(std::count(reread->bundle.begin(), reread->bundle.end(), "a"), 0);
  EXPECT_EQ(std::count(reread->bundle.begin(), reread->bundle.end(), "d"), 0);
}

}  // namespace
}  // namespace qx::rtc::test
