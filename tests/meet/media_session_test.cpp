// The media session against an independent WebRTC peer (python3-aiortc) on loopback: our offer,
// its answer; a tone and pictures both ways, decoded and checked on both sides; Ended on stop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "media/h264_coder.h"
#include "meet/media_session.h"
#include "meet/peer_process.h"
#include "support/mean_colour.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;

const std::string PEER = std::string(QX_MEET_TEST_DIR) + "/rtc_peer.py";

TEST(MediaSession, OfferCarriesThreeLinesAndTheHostCandidate) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto h = setup_rtc();
  ASSERT_TRUE(h) << h.error();
  const auto& offer = (*h)->offer;
  EXPECT_NE((*h)->audio_mid, (*h)->camera_mid);
  EXPECT_NE((*h)->camera_mid, (*h)->screen_mid);
  const auto audio_at = offer.find("m=audio");
  const auto video_at = offer.find("m=video");
  ASSERT_NE(audio_at, std::string::npos);
  EXPECT_LT(audio_at, video_at);
  EXPECT_NE(offer.find("a=mid:" + (*h)->audio_mid), std::string::npos);
  EXPECT_NE(offer.find(" 127.0.0.1 "), std::string::npos);
  // A data channel would appear in the SDP as an m=application section; the offer must hold audio
  // and video alone.
  EXPECT_EQ(offer.find("application"), std::string::npos);
  // Link-local is refused: no candidate, still a handle.
  setenv("QX_RTC_HOST", "169.254.1.2", 1);
  auto h2 = setup_rtc();
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->offer.find("a=candidate"), std::string::npos);
  EXPECT_NE((*h2)->offer, offer);
  unsetenv("QX_RTC_HOST");
}

// How many of the process's threads carry `name`.
int threads_named(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // Linux keeps a thread's name in comm, cut to 15 characters, so a longer `name` would never
      // match. A thread that ends between readdir and this open leaves `line` empty and is not
      // counted.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      n += line == name;
    }
    closedir(d);
  }
  return n;
}

// Releasing the handle ends the media thread before it returns: nothing of the media stack
// runs on after its owner.
TEST(MediaSession, ReleasingTheHandleJoinsTheThread) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  // Taken as a baseline instead of assuming zero, so that only threads added by the handles below
  // count.
  const int before = threads_named("meetrtc");
  for (int i = 0; i < 3; ++i) {
    auto h = setup_rtc();
    ASSERT_TRUE(h) << h.error();
    // Assigning an error drops the value `h` held, which destroys the handle on this line. The
    // count follows without any wait, so a thread merely told to stop and still winding down would
    // show.
    h = fail("freigegeben");
    EXPECT_EQ(threads_named("meetrtc"), before);
  }
}

TEST(MediaSession, StopEndsTheLoopWithAnEmptyText) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto h = setup_rtc();
  ASSERT_TRUE(h);
  (*h)->stop->store(true);
  // The end must be the very first message: unlike the next test, this one skips nothing before
  // it.
  auto end = (*h)->output.recv_for(2s);
  ASSERT_TRUE(end);
  auto* ended = std::get_if<RtcEnded>(&*end);
  ASSERT_TRUE(ended);
  // An empty text marks an end the owner asked for; an unreadable answer or a closing peer gives a
  // reason instead.
  EXPECT_EQ(ended->text, "");
  unsetenv("QX_RTC_HOST");
}

TEST(MediaSession, UnreadableAnswerEndsTheLoop) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto h = setup_rtc();
  ASSERT_TRUE(h);
  (*h)->commands.send(ApplyAnswer{"kein SDP"});
  std::optional<RtcOutput> o;
  // The two seconds apply to each message, not to the whole loop. Other outputs are dropped, and a
  // timeout leaves `o` empty for the assertion below to report.
  while ((o = (*h)->output.recv_for(2s)) && !std::holds_alternative<RtcEnded>(*o)) {
  }
  ASSERT_TRUE(o);
  // With position 0, rfind is a prefix test: it yields 0 only if the text starts with these words.
  // Whatever follows them is left open.
  EXPECT_EQ(std::get<RtcEnded>(*o).text.rfind("Antwort unlesbar: ", 0), 0u);
  unsetenv("QX_RTC_HOST");
}

TEST(MediaSession, ToneAndPicturesBothWaysWithAnIndependentPeer) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto made = setup_rtc();
  ASSERT_TRUE(made) << made.error();
  auto& h = **made;
  const std::string offer_file = testing::TempDir() + "/qx_media_offer.sdp";
  {
    // The inner block closes the stream, and so flushes the offer, before the peer starts and is
    // given the file.
    std::ofstream f(offer_file);
    f << h.offer;
  }
  Child peer = Child::start({"/usr/bin/python3", PEER, "answer", offer_file, "6"});
  auto answer = peer.read_json();
  ASSERT_TRUE(answer && answer->contains("answer")) << "the peer gave no answer";
  // No signalling runs here, so the test itself enters who owns each line. It does so before the
  // answer goes in, so that id 42 is in place when media starts.
  h.tracks->lock()->insert({h.audio_mid, {42, false}});
  h.tracks->lock()->insert({h.camera_mid, {42, false}});
  if (auto early = h.output.try_recv()) {
    if (auto* e = std::get_if<RtcEnded>(&*early)) FAIL() << "ended before the answer: " << e->text;
  }
  ASSERT_TRUE(h.commands.send(ApplyAnswer{(*answer)["answer"].get<std::string>()}));

  // Our side: a 1 kHz tone and a picture of one colour.
  for (int f = 0; f < 300; ++f) {
    // Each frame is 20 ms at 48 kHz, so 300 of them make 6 s of sound, longer than the 5.5 s loop
    // below. The index f * 960 + i runs on across frames, which keeps the sine free of jumps at
    // their borders.
    PcmFrame frame(960);
    for (int i = 0; i < 960; ++i)
      frame[i] = static_cast<std::int16_t>(10000 * std::sin(2 * M_PI * 1000.0 * (f * 960 + i) / 48000.0));
    h.audio_tx.send(std::move(frame));
  }
  auto encoder = h264_encoder_new(320, 240, 15, 500000);
  ASSERT_TRUE(encoder) << encoder.error();
  std::vector<std::uint8_t> rgb(320 * 240 * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = 200;
    rgb[i + 1] = 60;
    rgb[i + 2] = 30;
  }
  bool connected = false;
  std::vector<std::int16_t> heard;
  std::uint64_t wrong_source = 0;
  int frames_in = 0, keyframes_in = 0;
  std::vector<std::string> codecs;
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  std::optional<std::array<double, 3>> seen_colour;
  const auto until = std::chrono::steady_clock::now() + 5500ms;
  auto next_picture = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= next_picture) {
      // Counting from the planned time, not from now, lets a late round catch up: 5500 ms at 66 ms
      // give about 83 pictures.
      next_picture += 66ms;
      auto units = h264_encode_rgb(*encoder, rgb.data(), rgb.size());
      ASSERT_TRUE(units);
      for (auto& u : *units) h.camera_tx.send(std::move(u.data));
    }
    auto o = h.output.recv_for(5ms);
    if (!o) continue;
    if (std::holds_alternative<RtcConnected>(*o)) connected = true;
    if (auto* a = std::get_if<PeerAudio>(&*o)) {
      EXPECT_LE(a->pcm.size(), 960u);
      if (a->source != 42) ++wrong_source;
      heard.insert(heard.end(), a->pcm.begin(), a->pcm.end());
    }
    if (auto* v = std::get_if<VideoFrame>(&*o)) {
      ++frames_in;
      keyframes_in += v->keyframe;
      codecs.push_back(v->codec);
      EXPECT_EQ(v->peer, 42u);
      // H.264 pictures build on earlier ones, so all of them pass through the same decoder in
      // order of arrival.
      auto pic = vt_decode(decoder, v->data.data(), v->data.size(), rgba);
      // The outer test is for a decoding error, the inner one for a call that yields no picture;
      // in both cases the last colour seen stays.
      if (pic && *pic) {
        seen_colour = qx::mean_colour(rgba, (*pic)->width, (*pic)->height);
      }
    }
    if (auto* e = std::get_if<RtcEnded>(&*o)) FAIL() << "ended early: " << e->text;
  }
  // Stop before the peer closes its side, so the end is ours: Ended with an empty text.
  h.stop->store(true);
  std::optional<RtcOutput> end;
  while ((end = h.output.recv_for(2s)) && !std::holds_alternative<RtcEnded>(*end)) {
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<RtcEnded>(*end).text, "");
  auto result = peer.read_json();
  ASSERT_TRUE(result && result->contains("result"));
  const auto& r = (*result)["result"];

  EXPECT_TRUE(connected);
  EXPECT_TRUE(h.stats->get().connected);
  // The loop has time for 275 audio frames and about 83 pictures; the low bounds leave room for
  // connecting.
  EXPECT_GT(h.stats->get().audio_frames_out, 100u);
  EXPECT_GT(h.stats->get().camera_frames_out, 20u);
  // What we heard and saw from the peer.
  ASSERT_GT(heard.size(), 48000u);
  EXPECT_EQ(wrong_source, 0u);
  // Only the last second is measured, which keeps the start of the stream out. The size check
  // above keeps heard.end() - 48000 inside the vector.
  std::vector<std::int16_t> tail(heard.end() - 48000, heard.end());
  EXPECT_NEAR(zero_crossing_frequency(tail), 440.0, 15.0);
  EXPECT_GT(frames_in, 10);
  EXPECT_GE(keyframes_in, 1);
  for (const auto& c : codecs) EXPECT_EQ(c, "H264");
  ASSERT_TRUE(seen_colour);
  EXPECT_NEAR((*seen_colour)[0], 40, 12);
  EXPECT_NEAR((*seen_colour)[1], 200, 12);
  EXPECT_NEAR((*seen_colour)[2], 90, 12);
  // What the peer heard and saw from us.
  EXPECT_NEAR(r["audio_freq"].get<double>(), 1000.0, 15.0) << r.dump();
  EXPECT_GT(r["video_frames"].get<int>(), 10) << r.dump();
  // This must come before the indexing below, which throws on a const json value that is not an
  // array.
  ASSERT_TRUE(r["video_rgb"].is_array()) << r.dump();
  EXPECT_NEAR(r["video_rgb"][0].get<double>(), 200, 12) << r.dump();
  EXPECT_NEAR(r["video_rgb"][1].get<double>(), 60, 12) << r.dump();
  EXPECT_NEAR(r["video_rgb"][2].get<double>(), 30, 12) << r.dump();

  unsetenv("QX_RTC_HOST");
}

}  // namespace
}  // namespace qx::meet

namespace qx::meet {
namespace {

TEST(MediaSession, PeerClosingEndsTheLoopWithAText) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto made = setup_rtc();
  ASSERT_TRUE(made) << made.error();
  auto& h = **made;
  const std::string offer_file = testing::TempDir() + "/qx_media_offer_close.sdp";
  {
    std::ofstream f(offer_file);
    f << h.offer;
  }
  Child peer = Child::start({"/usr/bin/python3", std::string(QX_MEET_TEST_DIR) + "/rtc_peer.py", "answer", offer_file, "1.5"});
  auto answer = peer.read_json();
  ASSERT_TRUE(answer && answer->contains("answer"));
  ASSERT_TRUE(h.commands.send(ApplyAnswer{(*answer)["answer"].get<std::string>()}));
  bool connected = false;
  // Stays unset until the end arrives, so an end with an empty text is not mistaken for no end at
  // all.
  std::optional<std::string> ended;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto o = h.output.recv_for(10ms);
    if (!o) continue;
    connected |= std::holds_alternative<RtcConnected>(*o);
    if (auto* e = std::get_if<RtcEnded>(&*o)) ended = e->text;
  }
  EXPECT_TRUE(connected);
  ASSERT_TRUE(ended) << "the loop did not end after the peer closed";
  EXPECT_FALSE(ended->empty());
  unsetenv("QX_RTC_HOST");
}

}  // namespace
}  // namespace qx::meet
