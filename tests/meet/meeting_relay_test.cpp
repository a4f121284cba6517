// Our own clients (signalling client + media session) meet through the local meeting server:
// each hears the other's tone and sees the other's pictures; a late joiner's first picture is a
// fresh key frame the server asked the senders for.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "media/h264_coder.h"
#include "meet/peer_process.h"
#include "meet/media_session.h"
#include "meet/relay_client.h"
#include "meet/signalling_client.h"
#include "server/meetings/meet_media.h"
#include "server/meetings/meet_server.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Client;
using test::crossing_frequency;

TEST(MeetingRelay, TwoClientsHearAndSeeEachOtherAndALateJoinerGetsAKeyFrame) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "Runde", "geheim"});
  auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  ASSERT_TRUE(started) << started.error();
  auto& srv = **started;
  ASSERT_NE(srv.media(), nullptr);

  Client a{"Anna", 1000.0, 220}, b{"Ben", 1500.0, 30};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.start(srv.url()));
  ASSERT_TRUE(b.start(srv.url()));

  auto run = [&](std::vector<Client*> clients, std::chrono::milliseconds span, bool pictures_after_first) {
    auto until = std::chrono::steady_clock::now() + span;
    auto next = std::chrono::steady_clock::now();
    int tick = 0;
    while (std::chrono::steady_clock::now() < until) {
      for (auto* c : clients) c->pump();
      if (std::chrono::steady_clock::now() >= next) {
        next += 40ms;
        ++tick;
        for (auto* c : clients)
          if (c->answered) c->send_media(pictures_after_first || tick < 3);
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  run({&a, &b}, 4000ms, true);

  EXPECT_EQ(a.failure, "") << ::testing::PrintToString(a.log);
  EXPECT_EQ(b.failure, "") << ::testing::PrintToString(b.log);
  ASSERT_GT(a.heard.size(), 24000u);
  ASSERT_GT(b.heard.size(), 24000u);
  std::vector<std::int16_t> ta(a.heard.end() - 24000, a.heard.end()), tb(b.heard.end() - 24000, b.heard.end());
  EXPECT_NEAR(crossing_frequency(ta), 1500.0, 30.0);
  EXPECT_NEAR(crossing_frequency(tb), 1000.0, 30.0);
  EXPECT_GT(a.frames_from[b.me], 5);
  EXPECT_GT(b.frames_from[a.me], 5);
  ASSERT_TRUE(a.colour && b.colour);
  std::printf("ZAHL Beitritt bis erstes fremdes Bild: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*a.first_picture - t0).count()));
  // The server names an active speaker from the sound it forwards.
  EXPECT_FALSE(a.speakers.empty());
  for (auto id : a.speakers) EXPECT_TRUE(id == a.me || id == b.me) << id;
  EXPECT_LT((*a.colour)[0], 90);   // Ben's picture is dark red
  EXPECT_GT((*b.colour)[0], 160);  // Anna's is bright red

  // A third joins late: the server asks Anna and Ben for fresh key frames and holds their
  // pictures back from Cem until one comes (their encoders key on their own interval).
  Client c{"Cem", 500.0, 128};
  ASSERT_TRUE(c.start(srv.url()));
  run({&a, &b, &c}, 3000ms, true);
  EXPECT_EQ(c.failure, "");
  ASSERT_TRUE(c.first_frame_keyframe);
  EXPECT_TRUE(*c.first_frame_keyframe);
  EXPECT_GT(c.frames_from[a.me] + c.frames_from[b.me], 5);
  EXPECT_GT(srv.media()->counters().keyframe_requests, 0u);

  // A fourth leaves while the server's offer to it is outstanding: the others go on.
  {
    Client d{"Dora", 700.0, 90};
    d.hold_server_offers = true;
    ASSERT_TRUE(d.start(srv.url()));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!d.got_server_offer && std::chrono::steady_clock::now() < until) run({&a, &b, &c, &d}, 50ms, true);
    ASSERT_TRUE(d.got_server_offer);
  }
  auto heard_before = a.heard.size();
  auto frames_before = a.frames_from[b.me];
  run({&a, &b, &c}, 1500ms, true);
  EXPECT_EQ(hub->participants("100").size(), 3u);
  EXPECT_GT(a.heard.size(), heard_before + 24000);
  EXPECT_GT(a.frames_from[b.me], frames_before + 5);
  EXPECT_EQ(a.failure, "") << ::testing::PrintToString(a.log);
  unsetenv("QX_RTC_HOST");
}

// An independent WebRTC client (python3-aiortc) joins through our signalling and exchanges
// sound and pictures with one of our clients through the server; then a third comes and
// leaves, and a fourth joins later: the independent client takes every offer this brings (the
// departed one's lines rejected, then recycled) and shows the later joiner's pictures.
TEST(MeetingRelay, IndependentClientAndOursHearAndSeeEachOtherAndALaterJoiner) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "Runde", "geheim"});
  auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  ASSERT_TRUE(started) << started.error();
  auto& srv = **started;
  Client a{"Anna", 1000.0, 220};
  ASSERT_TRUE(a.start(srv.url()));
  Child peer = Child::start({"/usr/bin/python3", std::string(QX_MEET_TEST_DIR) + "/meet_peer.py", "127.0.0.1",
                             std::to_string(srv.port()), "100", "geheim", "15"});
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Client*> clients = {&a};
  auto run_until = [&](std::chrono::milliseconds at) {
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < t0 + at) {
      for (auto* c : clients) c->pump();
      if (std::chrono::steady_clock::now() >= next) {
        next += 40ms;
        for (auto* c : clients)
          if (c->answered) c->send_media(true);
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  run_until(5000ms);
  // What ours got from the independent client while the two were alone.
  EXPECT_EQ(a.failure, "") << ::testing::PrintToString(a.log);
  ASSERT_GT(a.heard.size(), 24000u);
  std::vector<std::int16_t> tail(a.heard.end() - 24000, a.heard.end());
  EXPECT_NEAR(crossing_frequency(tail), 440.0, 20.0);
  ASSERT_TRUE(a.colour);
  EXPECT_NEAR((*a.colour)[1], 200, 25);

  // Ben comes and goes; Cem joins after him, on the lines Ben left.
  auto ben = std::make_unique<Client>("Ben", 1500.0, 30);
  ASSERT_TRUE(ben->start(srv.url()));
  clients.push_back(ben.get());
  run_until(8000ms);
  const std::uint64_t ben_id = ben->me;
  clients.pop_back();
  ben.reset();
  run_until(9000ms);
  Client cem{"Cem", 500.0, 128};
  ASSERT_TRUE(cem.start(srv.url()));
  clients.push_back(&cem);
  run_until(14500ms);

  auto result = peer.read_json();
  ASSERT_TRUE(result && result->contains("result")) << "the independent client gave no result";
  const auto& r = (*result)["result"];
  std::printf("ZAHL aiortc: Bilder vom spaeteren Teilnehmer: %d\n",
              r["by_peer"].value(std::to_string(cem.me), json::object()).value("video_frames", 0));
  // It refused no offer and saw no payload type change its meaning.
  EXPECT_TRUE(r["log"].empty()) << r["log"].dump();
  EXPECT_EQ(srv.media()->counters().offers_refused, 0u);
  // What it got from each of ours: Anna all along, Ben while he was there, then Cem.
  struct Seen {
    const char* who;
    std::uint64_t id;
    double tone;
    double red_low, red_high;
  };
  for (const Seen& s : {Seen{"Anna", a.me, 1000.0, 160, 256}, Seen{"Ben", ben_id, 1500.0, 0, 90},
                        Seen{"Cem", cem.me, 500.0, 90, 160}}) {
    SCOPED_TRACE(s.who);
    ASSERT_TRUE(r["by_peer"].contains(std::to_string(s.id))) << r.dump();
    const auto& got = r["by_peer"][std::to_string(s.id)];
    EXPECT_NEAR(got["audio_freq"].get<double>(), s.tone, 20.0) << got.dump();
    EXPECT_GT(got["video_frames"].get<int>(), 5) << got.dump();
    ASSERT_TRUE(got["video_rgb"].is_array()) << got.dump();
    EXPECT_GT(got["video_rgb"][0].get<double>(), s.red_low) << got.dump();
    EXPECT_LT(got["video_rgb"][0].get<double>(), s.red_high) << got.dump();
  }
  EXPECT_EQ(a.failure, "") << ::testing::PrintToString(a.log);
  EXPECT_EQ(cem.failure, "") << ::testing::PrintToString(cem.log);
  EXPECT_GT(cem.frames_from[a.me], 5);
  unsetenv("QX_RTC_HOST");
}

}  // namespace
}  // namespace qx::meet
