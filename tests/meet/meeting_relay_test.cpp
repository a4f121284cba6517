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
#include "meet/signalling_client.h"
#include "server/meetings/meet_media.h"
#include "server/meetings/meet_server.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

double crossing_frequency(const std::vector<std::int16_t>& s) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(s.size()) / 48000.0);
}

// One participant as the meeting client drives it: signalling events to the media session
// and back, every 5 ms.
struct Client {
  std::string name;
  double tone = 0;
  std::uint8_t red = 0;
  SignalHandle sig;
  std::unique_ptr<RtcHandle> rtc;
  std::optional<H264Encoder> encoder;
  std::uint64_t me = 0;
  bool answered = false;
  bool got_server_offer = false;
  bool hold_server_offers = false;  // takes no server offer: leaves mid-renegotiation
  std::vector<std::int16_t> heard;
  std::map<std::uint64_t, int> frames_from, keyframes_from;
  std::optional<int> first_frame_keyframe;
  std::optional<std::array<double, 3>> colour;
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  std::uint64_t audio_seq = 0;
  int width = 160, height = 120;
  std::optional<std::chrono::steady_clock::time_point> first_picture;
  std::string failure;
  std::vector<std::string> log;  // every failure, in order
  std::set<std::uint64_t> speakers;  // announced active speakers

  bool start(const std::string& url) {
    auto s = start_signalling(url, "100", "geheim", name, "");
    if (!s) return false;
    sig = std::move(*s);
    auto r = setup_rtc();
    if (!r) return false;
    rtc = std::move(*r);
    auto e = h264_encoder_new(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 15,
                              width > 640 ? 1500000 : 300000);
    if (!e) return false;
    encoder = std::move(*e);
    return true;
  }

  void send_media(bool pictures) {
    for (int k = 0; k < 2; ++k) {
      PcmFrame f(960);
      for (int i = 0; i < 960; ++i)
        f[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * tone * static_cast<double>(audio_seq * 960 + i) / 48000.0));
      ++audio_seq;
      rtc->audio_tx.send(std::move(f));
    }
    if (!pictures) return;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = red;
      rgb[i + 1] = 100;
      rgb[i + 2] = 100;
    }
    auto units = h264_encode_rgb(*encoder, rgb.data(), rgb.size());
    if (units)
      for (auto& u : *units) rtc->camera_tx.send(std::move(u.data));
  }

  void pump() {
    for (auto& e : drain_meet_events(sig.events)) {
      if (auto* w = std::get_if<ev::Willkommen>(&e)) {
        me = w->ich;
        send_raw(sig.commands, json{{"t", "offer"}, {"sdp", rtc->offer}});
      } else if (auto* s = std::get_if<ev::Sdp>(&e)) {
        if (s->art == "answer") {
          rtc->commands.send(ApplyAnswer{s->sdp});
          answered = true;
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", rtc->audio_mid}, {"screen", false}});
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", rtc->camera_mid}, {"screen", false}});
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", rtc->screen_mid}, {"screen", true}});
        } else {
          got_server_offer = true;
          if (!hold_server_offers) rtc->commands.send(AcceptOffer{s->sdp});
        }
      } else if (auto* t = std::get_if<ev::Spur>(&e)) {
        rtc->tracks->lock()->insert_or_assign(t->mid, TrackInfo{t->peer, t->bildschirm});
      } else if (auto* sp = std::get_if<ev::Sprecher>(&e)) {
        if (sp->id) speakers.insert(*sp->id);
      } else if (auto* f = std::get_if<ev::Fehler>(&e)) {
        failure = f->code + ": " + f->text;
        log.push_back(failure);
      }
    }
    while (auto answer = take_pending_answer(*rtc)) send_raw(sig.commands, json{{"t", "answer"}, {"sdp", *answer}});
    while (auto o = rtc->output.try_recv()) {
      if (auto* a = std::get_if<PeerAudio>(&*o)) {
        heard.insert(heard.end(), a->pcm.begin(), a->pcm.end());
      } else if (auto* v = std::get_if<VideoFrame>(&*o)) {
        if (!first_frame_keyframe) first_frame_keyframe = v->keyframe;
        frames_from[v->peer]++;
        keyframes_from[v->peer] += v->keyframe;
        auto pic = vt_decode(decoder, v->data.data(), v->data.size(), rgba);
        if (pic && *pic) {
          std::array<double, 3> sum{};
          const std::size_t n = static_cast<std::size_t>((*pic)->width) * (*pic)->height;
          for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) sum[c] += rgba[i * 4 + c];
          for (auto& x : sum) x /= static_cast<double>(n);
          colour = sum;
          if (!first_picture) first_picture = std::chrono::steady_clock::now();
        }
      } else if (auto* end = std::get_if<RtcEnded>(&*o)) {
        failure = "Medien beendet: " + end->text;
        log.push_back(failure);
      }
    }
  }
};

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
// sound and pictures with one of our clients through the server.
TEST(MeetingRelay, IndependentClientAndOursHearAndSeeEachOther) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "Runde", "geheim"});
  auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  ASSERT_TRUE(started) << started.error();
  auto& srv = **started;
  Client a{"Anna", 1000.0, 220};
  ASSERT_TRUE(a.start(srv.url()));
  Child peer = Child::start({"/usr/bin/python3", std::string(QX_MEET_TEST_DIR) + "/meet_peer.py", "127.0.0.1",
                             std::to_string(srv.port()), "100", "geheim", "6"});
  auto until = std::chrono::steady_clock::now() + 6500ms;
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    a.pump();
    if (std::chrono::steady_clock::now() >= next) {
      next += 40ms;
      if (a.answered) a.send_media(true);
    }
    std::this_thread::sleep_for(5ms);
  }
  auto result = peer.read_json();
  ASSERT_TRUE(result && result->contains("result")) << "the independent client gave no result";
  const auto& r = (*result)["result"];
  EXPECT_TRUE(r["log"].empty()) << r["log"].dump();
  // What the independent client got from ours.
  EXPECT_NEAR(r["audio_freq"].get<double>(), 1000.0, 20.0) << r.dump();
  EXPECT_GT(r["video_frames"].get<int>(), 5) << r.dump();
  ASSERT_TRUE(r["video_rgb"].is_array()) << r.dump();
  EXPECT_GT(r["video_rgb"][0].get<double>(), 160) << r.dump();
  // What ours got from it.
  EXPECT_EQ(a.failure, "") << ::testing::PrintToString(a.log);
  ASSERT_GT(a.heard.size(), 24000u);
  std::vector<std::int16_t> tail(a.heard.end() - 24000, a.heard.end());
  EXPECT_NEAR(crossing_frequency(tail), 440.0, 20.0);
  ASSERT_TRUE(a.colour);
  EXPECT_NEAR((*a.colour)[1], 200, 25);
  unsetenv("QX_RTC_HOST");
}

long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Figures, run by hand: forwarding cost for four participants sending Opus and 720p at 15 fps.
TEST(MeetingRelay, DISABLED_FiguresForFourParticipants) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "Runde", "geheim"});
  auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  ASSERT_TRUE(started);
  auto& srv = **started;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<Client>();
    c->name = "P" + std::to_string(i);
    c->tone = 500.0 + 250 * i;
    c->red = static_cast<std::uint8_t>(60 * i);
    c->width = 1280;
    c->height = 720;
    ASSERT_TRUE(c->start(srv.url()));
    clients.push_back(std::move(c));
  }
  auto pump_for = [&](std::chrono::milliseconds span) {
    auto until = std::chrono::steady_clock::now() + span;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      for (auto& c : clients) c->pump();
      if (std::chrono::steady_clock::now() >= next) {
        next += 66ms;
        for (auto& c : clients)
          if (c->answered) c->send_media(true);
      }
      std::this_thread::sleep_for(2ms);
    }
  };
  pump_for(3000ms);
  auto before = srv.media()->counters();
  auto t = std::chrono::steady_clock::now();
  pump_for(5000ms);
  auto after = srv.media()->counters();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  double cpu_ms_per_s = static_cast<double>(after.thread_cpu_ns - before.thread_cpu_ns) / 1e6 / secs;
  std::printf("ZAHL Weiterleitung: %.1f ms CPU pro Sekunde fuer 4 Teilnehmer (%.1f je Teilnehmer), %llu Bilder/Pakete weiter\n",
              cpu_ms_per_s, cpu_ms_per_s / 4, static_cast<unsigned long long>(after.frames_out - before.frames_out));
  unsetenv("QX_RTC_HOST");
}

// Figures, run by hand: the server's memory with 50 idle participants (signalling only).
TEST(MeetingRelay, DISABLED_FiguresFiftyIdleParticipants) {
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "Runde", "geheim"});
  auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  ASSERT_TRUE(started);
  auto& srv = **started;
  std::this_thread::sleep_for(200ms);
  long before = rss_kib();
  std::vector<SignalHandle> handles;
  for (int i = 0; i < 50; ++i) {
    auto h = start_signalling(srv.url(), "100", "geheim", "P" + std::to_string(i), "");
    ASSERT_TRUE(h);
    handles.push_back(std::move(*h));
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (hub->participants("100").size() < 50 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(hub->participants("100").size(), 50u);
  long with = rss_kib();
  std::printf("ZAHL 50 Teilnehmer ohne Medien: RSS +%ld KiB (Server und Clients in einem Prozess)\n", with - before);
}

}  // namespace
}  // namespace qx::meet
