// The stack in the server role (ICE-lite answerer) on a real loopback socket, with the
// independent WebRTC peer offering: a tone and pictures both ways, decoded on both sides.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "media/h264_coder.h"
#include "meet/peer_process.h"
#include "rtc/session.h"
#include "support/mean_colour.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a whole call in one thread: the peer's offer goes into the session, the answer goes back
// over the child's pipe, and a loop then moves datagrams between socket and session. The loop also
// feeds in an encoded tone and a plain-coloured picture, and decodes what arrives. The checks
// after the loop compare what was heard and seen here with the peer's own JSON report. Each side
// sends a different tone and colour, so media looped back to its sender would not pass.
TEST(RtcAnswerer, ToneAndPicturesBothWaysWhenThePeerOffers) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The bind left port 0, so the kernel chose a free one; it must be read back because the session
  // needs the real port as its candidate.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const rtc::SocketAddr local{{127, 0, 0, 1}, ntohs(addr.sin_port)};

  Child peer = Child::start({"/usr/bin/python3", std::string(QX_MEET_TEST_DIR) + "/rtc_peer.py", "offer", "6"});
  auto offer_json = peer.read_json();
  ASSERT_TRUE(offer_json && offer_json->contains("offer"));
  auto offer = rtc::parse_sdp((*offer_json)["offer"].get<std::string>());
  ASSERT_TRUE(offer) << offer.error();

  auto made = rtc::RtcSession::create({true}, Clock::now());
  ASSERT_TRUE(made);
  // Only a reference into made, which must therefore outlive every use of s.
  auto& s = **made;
  // Added before the offer is accepted, because the answer is the only message the peer gets and
  // no candidate follows later.
  ASSERT_TRUE(s.add_local_candidate(local));
  auto answer = s.accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error();
  const std::string answer_text = rtc::render_sdp(*answer);
  EXPECT_NE(answer_text.find("a=ice-lite"), std::string::npos);
  peer.write_line(nlohmann::json{{"answer", answer_text}}.dump());

  const auto mids = s.mids();
  ASSERT_EQ(mids.size(), 2u);
  const std::string audio_mid = mids[0], video_mid = mids[1];
  // Payload types are taken from the negotiation, since the offering side picks the numbers.
  const int opus_pt = s.negotiated_codecs(audio_mid).at(0).pt;
  const int h264_pt = s.negotiated_codecs(video_mid).at(0).pt;

  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
  ASSERT_TRUE(enc && dec);
  auto encoder = h264_encoder_new(320, 240, 15, 500000);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> rgb(320 * 240 * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = 30;
    rgb[i + 1] = 80;
    rgb[i + 2] = 210;
  }
  VtDecoder vdec;
  std::vector<std::uint8_t> rgba;
  std::optional<std::array<double, 3>> colour;
  std::vector<std::int16_t> heard;
  bool connected = false;
  int video_in = 0;

  const auto start = Clock::now();
  auto next_audio = start, next_video = start;
  std::uint32_t audio_ts = 0;
  std::uint8_t buf[4000];
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
  std::vector<std::int16_t> pcm(5760);
  while (Clock::now() < start + 5500ms) {
    const auto now = Clock::now();
    // The schedule counts from start, not from the connection. After connecting at 200 ms, about
    // ten frames are due and go out one per pass until the schedule is caught up.
    if (connected && now >= next_audio) {
      next_audio += 20ms;
      std::int16_t frame[960];
      for (int i = 0; i < 960; ++i)
        frame[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 700.0 * (audio_ts + i) / 48000.0));
      std::uint8_t packet[1500];
      const int n = opus_encode(enc, frame, 960, packet, sizeof packet);
      ASSERT_GT(n, 0);
      ASSERT_TRUE(s.write(audio_mid, opus_pt, now, audio_ts, std::span(packet, static_cast<std::size_t>(n))));
      // Advances by samples sent (960 = 20 ms at 48 kHz), which also keeps the sine's phase
      // continuous between packets.
      audio_ts += 960;
    }
    if (connected && now >= next_video) {
      next_video += 66ms;
      auto units = h264_encode_rgb(*encoder, rgb.data(), rgb.size());
      ASSERT_TRUE(units);
      // Video timestamps run at 90 kHz, so 66 ms gives 5940. Every unit of one picture shares the
      // same value.
      const auto ts = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() * 90);
      for (auto& u : *units) ASSERT_TRUE(s.write(video_mid, h264_pt, now, ts, u.data));
    }
    // Transmits and events are drained first through continue; the socket is read only once the
    // session answers with a Timeout.
    auto out = s.poll_output();
    if (auto* t = std::get_if<rtc::Transmit>(&out)) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, t->destination.ip.data(), 4);
      to.sin_port = htons(t->destination.port);
      ::sendto(fd, t->data.data(), t->data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      continue;
    }
    if (auto* e = std::get_if<rtc::Event>(&out)) {
      if (std::holds_alternative<rtc::Connected>(*e)) connected = true;
      if (auto* m = std::get_if<rtc::MediaData>(&*e)) {
        if (m->mid == audio_mid) {
          const int n = opus_decode(dec, m->payload.data(), static_cast<opus_int32>(m->payload.size()), pcm.data(),
                                    static_cast<int>(pcm.size()), 0);
          if (n > 0) heard.insert(heard.end(), pcm.begin(), pcm.begin() + n);
        } else {
          // Counted before decoding, so this shows delivery only; colour is what proves that a
          // picture was decoded.
          ++video_in;
          auto pic = vt_decode(vdec, m->payload.data(), m->payload.size(), rgba);
          if (pic && *pic) {
            colour = qx::mean_colour(rgba, (*pic)->width, (*pic)->height);
          }
        }
      }
      continue;
    }
    const auto at = std::get<rtc::Timeout>(out).at;
    // A deadline already past still waits 1 ms, and a distant one at most 5 ms, so the 20 ms audio
    // schedule is kept.
    const auto wait = std::clamp<Clock::duration>(at - Clock::now(), 1ms, 5ms);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())) > 0) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) {
        rtc::SocketAddr src;
        std::memcpy(src.ip.data(), &from.sin_addr, 4);
        src.port = ntohs(from.sin_port);
        (void)s.handle_input({src, local, std::span(buf, static_cast<std::size_t>(n))}, Clock::now());
      }
    }
    // Runs after each wait, whether or not a datagram came or the deadline was reached.
    s.handle_timeout(Clock::now());
  }
  auto result = peer.read_json();
  ASSERT_TRUE(result && result->contains("result"));
  const auto& r = (*result)["result"];
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  ::close(fd);

  EXPECT_TRUE(connected);
  // Must stop the test here: the tail below steps back 48000 samples, one second, from the end.
  ASSERT_GT(heard.size(), 48000u);
  std::vector<std::int16_t> tail(heard.end() - 48000, heard.end());
  EXPECT_NEAR(zero_crossing_frequency(tail), 440.0, 15.0);
  EXPECT_GT(video_in, 10);
  ASSERT_TRUE(colour);
  EXPECT_NEAR((*colour)[0], 40, 12);
  EXPECT_NEAR((*colour)[1], 200, 12);
  EXPECT_NEAR((*colour)[2], 90, 12);
  EXPECT_NEAR(r["audio_freq"].get<double>(), 700.0, 15.0) << r.dump();
  EXPECT_GT(r["video_frames"].get<int>(), 10) << r.dump();
  ASSERT_TRUE(r["video_rgb"].is_array()) << r.dump();
  EXPECT_NEAR(r["video_rgb"][0].get<double>(), 30, 12) << r.dump();
  EXPECT_NEAR(r["video_rgb"][1].get<double>(), 80, 12) << r.dump();
  EXPECT_NEAR(r["video_rgb"][2].get<double>(), 210, 12) << r.dump();
}

}  // namespace
}  // namespace qx::meet
