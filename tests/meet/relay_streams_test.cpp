// Participants built directly on our WebRTC stack meet through the local meeting server. A late
// joiner starts on a fresh key frame and decodes every picture exactly as the sender's own
// decoder does, also when the sender makes key frames only when asked; a stream whose last
// picture is a key frame starts a newcomer at once from the server's copy; the server's offers
// keep each participant's payload types and send nothing on a line before its answer; a long
// run of joins and leaves leaves the offer as small as the room.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "media/h264_coder.h"
#include "meet/signalling_client.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc/session.h"
#include "server/meetings/meet_media.h"
#include "server/meetings/meet_server.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int W = 160, H = 120;

// A picture that names its number: ten 16x16 blocks along the top carry its bits, and a square
// moves over the rest, so a picture predicted from the wrong references shows.
std::vector<std::uint8_t> numbered_picture(int n) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(W) * H * 3, 90);
  auto fill = [&](int x0, int y0, int w, int h, std::uint8_t v) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        for (int c = 0; c < 3; ++c) rgb[(static_cast<std::size_t>(y) * W + x) * 3 + c] = v;
  };
  for (int bit = 0; bit < 10; ++bit) fill(bit * 16, 0, 16, 16, (n >> bit) & 1 ? 235 : 16);
  fill((n * 5) % (W - 32), 24 + (n * 3) % (H - 24 - 32), 32, 32, 250);
  return rgb;
}

int picture_number(const std::vector<std::uint8_t>& rgba) {
  int n = 0;
  for (int bit = 0; bit < 10; ++bit)
    if (rgba[(static_cast<std::size_t>(8) * W + bit * 16 + 8) * 4] > 128) n |= 1 << bit;
  return n;
}

using SetUp = std::tuple<std::string, int, std::string>;
std::map<int, SetUp> payload_types(const rtc::SessionDescription& sdp) {
  std::map<int, SetUp> out;
  for (const auto& m : sdp.media)
    if (m.port != 0)
      for (const auto& c : m.codecs) out.emplace(c.pt, SetUp{c.name, c.clock, c.fmtp});
  return out;
}

// One participant: the signalling client and one session of our stack on a loopback socket.
struct Participant {
  std::string name;
  SignalHandle sig;
  std::unique_ptr<rtc::RtcSession> session;
  int sock = -1;
  rtc::SocketAddr local{{127, 0, 0, 1}, 0};
  std::string audio_mid, camera_mid, screen_mid;
  std::optional<rtc::PendingOffer> pending;
  rtc::SessionDescription own_offer;
  std::uint64_t me = 0;
  bool answered = false;
  Clock::duration answer_delay{};  // how long a server offer waits for its answer
  struct HeldOffer {
    Clock::time_point due;
    rtc::SessionDescription sdp;
  };
  std::vector<HeldOffer> held;
  std::set<std::uint32_t> unanswered_ssrcs;  // the server's ssrcs of lines still unanswered
  int early_packets = 0;                     // media on such a line before its answer
  int offers_answered = 0;
  std::map<std::string, Clock::time_point> answered_at;  // when a line's first answer went out
  std::optional<rtc::SessionDescription> last_offer;
  std::size_t last_offer_bytes = 0;
  std::map<std::string, std::uint64_t> track_peer;
  std::set<std::string> screen_tracks;
  std::vector<rtc::MediaData> video_in;
  int key_requests = 0;
  bool lose_media = false;  // media datagrams that arrive are lost, and so are their resends
  std::set<std::pair<std::uint32_t, std::uint16_t>> lost;  // ssrc, sequence number
  std::vector<std::string> failures;

  ~Participant() {
    if (sock >= 0) ::close(sock);
  }

  bool start(const std::string& url) {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    local.port = ntohs(a.sin_port);
    auto s = rtc::RtcSession::create({}, Clock::now());
    if (!s) return false;
    session = std::move(*s);
    if (!session->add_local_candidate(local)) return false;
    audio_mid = session->add_media(rtc::MediaKind::Audio);
    camera_mid = session->add_media(rtc::MediaKind::Video);
    screen_mid = session->add_media(rtc::MediaKind::Video);
    auto offer = session->create_offer();
    if (!offer) return false;
    own_offer = offer->offer;
    pending = std::move(*offer);
    auto sg = start_signalling(url, "100", "geheim", name, "");
    if (!sg) return false;
    sig = std::move(*sg);
    return true;
  }

  void leave() {
    sig.commands.send(Leave{});
    drop_signal_handle(sig);
  }

  void answer(const rtc::SessionDescription& offer) {
    auto answer = session->accept_offer(offer);
    if (!answer) {
      failures.push_back("Angebot: " + answer.error());
      return;
    }
    for (const auto& m : offer.media) {
      for (auto ssrc : m.ssrcs) unanswered_ssrcs.erase(ssrc);
      if (m.port != 0) answered_at.emplace(m.mid, Clock::now());
    }
    send_raw(sig.commands, json{{"t", "answer"}, {"sdp", rtc::render_sdp(*answer)}});
    ++offers_answered;
  }

  void pump() {
    const auto now = Clock::now();
    for (auto& e : drain_meet_events(sig.events)) {
      if (auto* w = std::get_if<ev::Willkommen>(&e)) {
        me = w->ich;
        send_raw(sig.commands, json{{"t", "offer"}, {"sdp", rtc::render_sdp(own_offer)}});
      } else if (auto* sdp = std::get_if<ev::Sdp>(&e)) {
        auto parsed = rtc::parse_sdp(sdp->sdp);
        if (!parsed) {
          failures.push_back("SDP: " + parsed.error());
          continue;
        }
        if (sdp->art == "answer" && pending) {
          auto pend = std::move(*pending);
          pending.reset();
          if (auto st = session->accept_answer(*parsed, std::move(pend)); !st) failures.push_back(st.error());
          answered = true;
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", audio_mid}, {"screen", false}});
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", camera_mid}, {"screen", false}});
          send_raw(sig.commands, json{{"t", "publish"}, {"mid", screen_mid}, {"screen", true}});
        } else if (sdp->art == "offer") {
          last_offer = *parsed;
          last_offer_bytes = sdp->sdp.size();
          auto known = session->mids();
          for (const auto& m : parsed->media)
            if (std::find(known.begin(), known.end(), m.mid) == known.end())
              unanswered_ssrcs.insert(m.ssrcs.begin(), m.ssrcs.end());
          held.push_back({now + answer_delay, *parsed});
        }
      } else if (auto* t = std::get_if<ev::Spur>(&e)) {
        track_peer[t->mid] = t->peer;
        if (t->bildschirm) screen_tracks.insert(t->mid);
      } else if (auto* f = std::get_if<ev::Fehler>(&e)) {
        failures.push_back(f->code + ": " + f->text);
      }
    }
    while (!held.empty() && held.front().due <= now) {
      auto offer = std::move(held.front().sdp);
      held.erase(held.begin());
      answer(offer);
    }
    std::uint8_t buf[4000];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      std::span<const std::uint8_t> data(buf, static_cast<std::size_t>(n));
      if (rtc::classify_datagram(data) == rtc::DatagramKind::Rtp) {
        // The RTP header stays readable under SRTP.
        auto p = rtc::parse_rtp(data);
        if (p && unanswered_ssrcs.count(p->header.ssrc)) ++early_packets;
        if (p && lose_media) lost.emplace(p->header.ssrc, p->header.sequence);  // RTCP still passes
        if (p && lost.count({p->header.ssrc, p->header.sequence})) continue;
      }
      rtc::SocketAddr source;
      std::memcpy(source.ip.data(), &from.sin_addr, 4);
      source.port = ntohs(from.sin_port);
      (void)session->handle_input({source, local, data}, Clock::now());
    }
    session->handle_timeout(Clock::now());
    for (;;) {
      auto out = session->poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&out)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, t->destination.ip.data(), 4);
        to.sin_port = htons(t->destination.port);
        ::sendto(sock, t->data.data(), t->data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else if (auto* e = std::get_if<rtc::Event>(&out)) {
        if (auto* d = std::get_if<rtc::MediaData>(e)) {
          if (session->kind_of(d->mid) == rtc::MediaKind::Video) video_in.push_back(std::move(*d));
        } else if (auto* k = std::get_if<rtc::KeyframeRequest>(e)) {
          key_requests += k->mid == camera_mid;
        }
      } else {
        break;
      }
    }
  }
};

// Sends numbered pictures on its camera line, with key frames only when asked (its encoder's
// own interval is longer than any test), and keeps its own decoder's output as the reference.
struct PictureSender {
  Participant& p;
  H264Encoder encoder;
  VtDecoder reference_decoder;
  std::map<int, std::vector<std::uint8_t>> reference;
  int next = 0;
  int seen_requests = 0;
  int keyframes = 0;
  int answer_after = 0;  // pictures sent between a request and its key frame
  std::optional<int> key_due;

  bool send() {
    if (!p.session->can_write(p.camera_mid)) return false;
    if (p.key_requests > seen_requests) {
      seen_requests = p.key_requests;
      if (!key_due) key_due = next + answer_after;
    }
    if (key_due && next >= *key_due) {
      key_due.reset();
      encoder.vt.force_keyframe = true;
    }
    const int pt = p.session->negotiated_codecs(p.camera_mid).at(0).pt;
    auto rgb = numbered_picture(next);
    auto units = h264_encode_rgb(encoder, rgb.data(), rgb.size());
    if (!units) return false;
    for (auto& u : *units) {
      keyframes += u.keyframe;
      (void)p.session->write(p.camera_mid, pt, Clock::now(), static_cast<std::uint32_t>(next * 3000), u.data);
      std::vector<std::uint8_t> rgba;
      auto pic = vt_decode(reference_decoder, u.data.data(), u.data.size(), rgba);
      if (pic && *pic) reference[next] = rgba;
    }
    ++next;
    return true;
  }
};

struct Room {
  std::shared_ptr<server::SignalHub> hub = std::make_shared<server::SignalHub>();
  std::unique_ptr<server::MeetServer> srv;

  Room() {
    setenv("QX_RTC_HOST", "127.0.0.1", 1);
    hub->add_room({"100", "Runde", "geheim"});
    auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
    EXPECT_TRUE(started) << started.error();
    if (started) srv = std::move(*started);
  }
  ~Room() { unsetenv("QX_RTC_HOST"); }

  // Pumps until `done` holds, at most `limit`.
  template <typename Done>
  static bool pump_until(std::vector<Participant*> ps, Done done, Clock::duration limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      for (auto* p : ps) p->pump();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// Anna in the room with her camera line open and an encoder whose key frames lie 2000 pictures
// apart: a key frame comes only when somebody asks for one.
std::optional<PictureSender> camera_sender(Room& room, Participant& a) {
  if (!room.srv || !a.start(room.srv->url())) return std::nullopt;
  if (!Room::pump_until({&a}, [&] { return a.session->can_write(a.camera_mid); })) return std::nullopt;
  auto enc = h264_encoder_new(W, H, 1000, 20000000);
  if (!enc) return std::nullopt;
  return PictureSender{a, std::move(*enc)};
}

TEST(RelayStreams, LateJoinerStartsOnAFreshKeyFrameFromASenderThatKeysOnlyWhenAsked) {
  Room room;
  Participant a{"Anna"};
  auto started = camera_sender(room, a);
  ASSERT_TRUE(started);
  PictureSender& sender = *started;

  // Anna's stream runs for a while: its only key frame so far is long past.
  auto next_frame = Clock::now();
  auto run = [&](std::vector<Participant*> ps, auto done, Clock::duration limit) {
    return Room::pump_until(ps, [&] {
      if (Clock::now() >= next_frame) {
        next_frame += 40ms;
        sender.send();
      }
      return done();
    }, limit);
  };
  run({&a}, [] { return false; }, 1500ms);
  ASSERT_GT(sender.next, 20);
  ASSERT_EQ(sender.keyframes, 1);

  Participant b{"Ben"};
  b.answer_delay = 300ms;  // the server must not send on the new lines in the meantime
  const auto joined = Clock::now();
  ASSERT_TRUE(b.start(room.srv->url()));
  std::string camera;  // Anna's camera on Ben's session
  VtDecoder decoder;
  int decoded = 0, correct = 0, wrong = 0;
  std::optional<Clock::time_point> first_correct;
  std::optional<bool> first_was_key;
  std::size_t looked_at = 0;
  auto check = [&] {
    if (camera.empty())
      for (const auto& [mid, peer] : b.track_peer)
        if (peer == a.me && b.session->kind_of(mid) == rtc::MediaKind::Video && !b.screen_tracks.count(mid)) camera = mid;
    for (; looked_at < b.video_in.size(); ++looked_at) {
      const auto& d = b.video_in[looked_at];
      if (d.mid != camera) continue;
      if (!first_was_key) first_was_key = d.keyframe;
      std::vector<std::uint8_t> rgba;
      auto pic = vt_decode(decoder, d.payload.data(), d.payload.size(), rgba);
      if (!pic || !*pic) {
        ++wrong;
        continue;
      }
      ++decoded;
      auto ref = sender.reference.find(picture_number(rgba));
      if (ref != sender.reference.end() && ref->second == rgba) {
        ++correct;
        if (!first_correct) first_correct = Clock::now();
      } else {
        ++wrong;
      }
    }
    return decoded >= 30;
  };
  EXPECT_TRUE(run({&a, &b}, check, 15s)) << "decoded " << decoded;
  EXPECT_EQ(a.failures, std::vector<std::string>{});
  EXPECT_EQ(b.failures, std::vector<std::string>{});
  ASSERT_FALSE(camera.empty());
  ASSERT_TRUE(first_was_key);
  EXPECT_TRUE(*first_was_key);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(correct, decoded);
  EXPECT_GE(a.key_requests, 1);
  EXPECT_GE(sender.keyframes, 2);
  EXPECT_GE(room.srv->media()->counters().keyframe_requests, 1u);
  EXPECT_EQ(b.early_packets, 0);
  if (first_correct)
    std::printf("ZAHL Beitritt bis erstes richtiges Bild (Schluesselbild nur auf Anfrage, Antwort 300 ms verzoegert): %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*first_correct - joined).count()));
  if (first_correct && b.answered_at.count(camera))
    std::printf("ZAHL Antwort bis erstes richtiges Bild: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*first_correct - b.answered_at[camera]).count()));

  // Every offer Ben got keeps the payload types of Ben's own offer.
  ASSERT_TRUE(b.last_offer);
  const auto own = payload_types(b.own_offer);
  for (const auto& [pt, what] : payload_types(*b.last_offer)) {
    ASSERT_TRUE(own.count(pt)) << pt;
    EXPECT_EQ(own.at(pt), what) << pt;
  }

  // Ben asks for a key frame himself (lost pictures): his pictures wait for a fresh one again.
  const int requests_before = a.key_requests;
  b.session->request_keyframe(camera);
  const int decoded_before = decoded;
  EXPECT_TRUE(run({&a, &b}, [&] { return check() && decoded >= decoded_before + 10; }, 10s));
  EXPECT_GT(a.key_requests, requests_before);
  EXPECT_EQ(wrong, 0);
}

// Ben really loses pictures and asks for a key frame; Anna's encoder takes five more pictures
// before it makes one. Those five are predicted from pictures Ben never got: the server holds
// them back, Ben's next picture is the key frame and everything from it decodes as Anna's own.
TEST(RelayStreams, AReceiverThatLostPicturesGetsNoneUntilAFreshKeyFrame) {
  Room room;
  Participant a{"Anna"};
  auto started = camera_sender(room, a);
  ASSERT_TRUE(started);
  PictureSender& sender = *started;
  sender.answer_after = 5;
  Participant b{"Ben"};
  ASSERT_TRUE(b.start(room.srv->url()));

  std::string camera;
  VtDecoder decoder;
  std::size_t looked_at = 0;
  int decoded = 0, wrong = 0;
  std::vector<bool> keys;  // of Ben's pictures on Anna's camera, in order
  auto look = [&] {
    if (camera.empty())
      for (const auto& [mid, peer] : b.track_peer)
        if (peer == a.me && b.session->kind_of(mid) == rtc::MediaKind::Video && !b.screen_tracks.count(mid)) camera = mid;
    for (; looked_at < b.video_in.size(); ++looked_at) {
      const auto& d = b.video_in[looked_at];
      if (camera.empty() || d.mid != camera) continue;
      keys.push_back(d.keyframe);
      std::vector<std::uint8_t> rgba;
      auto pic = vt_decode(decoder, d.payload.data(), d.payload.size(), rgba);
      if (!pic || !*pic) continue;
      ++decoded;
      auto ref = sender.reference.find(picture_number(rgba));
      wrong += ref == sender.reference.end() || ref->second != rgba;
    }
  };
  auto next_frame = Clock::now();
  auto run = [&](auto done, Clock::duration limit) {
    return Room::pump_until({&a, &b}, [&] {
      if (Clock::now() >= next_frame) {
        next_frame += 40ms;
        sender.send();
      }
      look();
      return done();
    }, limit);
  };
  ASSERT_TRUE(run([&] { return decoded >= 10 && !sender.key_due; }, 15s)) << "decoded " << decoded;
  ASSERT_EQ(wrong, 0) << "before any loss";

  // Three pictures lost on the way to Ben, then the sender rests until the request is through.
  // The loss starts and ends between pictures: everything sent before has arrived.
  Room::pump_until({&a, &b}, [] { return false; }, 200ms);
  look();
  b.lose_media = true;
  const int sent_before_loss = sender.next;
  ASSERT_TRUE(run([&] { return sender.next >= sent_before_loss + 3; }, 5s));
  Room::pump_until({&a, &b}, [] { return false; }, 200ms);
  b.lose_media = false;
  look();
  const std::size_t before_request = keys.size();
  const int requests_before = a.key_requests;
  b.session->request_keyframe(camera);
  ASSERT_TRUE(Room::pump_until({&a, &b}, [&] { return a.key_requests > requests_before; })) << "no request reached Anna";
  const int wrong_before = wrong;

  next_frame = Clock::now();
  ASSERT_TRUE(run([&] { return keys.size() >= before_request + 6; }, 15s)) << "Ben got " << keys.size() - before_request;
  EXPECT_GE(sender.next, sent_before_loss + 3 + 5 + 6) << "the five pictures before the key frame were sent";
  ASSERT_GT(keys.size(), before_request);
  EXPECT_TRUE(keys[before_request]) << "Ben's first picture after his request is a key frame";
  EXPECT_EQ(wrong, wrong_before) << "pictures predicted from lost ones reached Ben";
  EXPECT_EQ(a.failures, std::vector<std::string>{});
  EXPECT_EQ(b.failures, std::vector<std::string>{});
}

TEST(RelayStreams, AKeyFrameWithNothingAfterItStartsALateJoinerAtOnce) {
  Room room;
  Participant a{"Anna"};
  auto started = camera_sender(room, a);
  ASSERT_TRUE(started);
  PictureSender& sender = *started;
  // A few pictures, then a key frame as the last one: the stream stands still after it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sender.send());
    Room::pump_until({&a}, [] { return false; }, 40ms);
  }
  sender.encoder.vt.force_keyframe = true;
  ASSERT_TRUE(sender.send());
  ASSERT_EQ(sender.keyframes, 2);
  Room::pump_until({&a}, [] { return false; }, 200ms);

  Participant b{"Ben"};
  ASSERT_TRUE(b.start(room.srv->url()));
  ASSERT_TRUE(Room::pump_until({&a, &b}, [&] {
    for (const auto& d : b.video_in)
      if (b.track_peer.count(d.mid) && !b.screen_tracks.count(d.mid)) return true;
    return false;
  })) << "no picture for the late joiner";
  const rtc::MediaData* first = nullptr;
  for (const auto& d : b.video_in)
    if (!first && b.track_peer.count(d.mid) && !b.screen_tracks.count(d.mid)) first = &d;
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->keyframe);
  VtDecoder decoder;
  std::vector<std::uint8_t> rgba;
  auto pic = vt_decode(decoder, first->payload.data(), first->payload.size(), rgba);
  ASSERT_TRUE(pic && *pic);
  EXPECT_EQ(picture_number(rgba), 5);
  EXPECT_EQ(rgba, sender.reference[5]);
  EXPECT_EQ(room.srv->media()->counters().keyframes_from_cache, 1u);
  EXPECT_EQ(a.key_requests, 0);
}

TEST(RelayStreams, HundredJoinsAndLeavesKeepTheOfferAsSmallAsTheRoom) {
  Room room;
  ASSERT_TRUE(room.srv);
  Participant stay{"Stella"};
  ASSERT_TRUE(stay.start(room.srv->url()));
  ASSERT_TRUE(Room::pump_until({&stay}, [&] { return stay.answered; }));
  auto active_lines = [&] {
    int n = 0;
    if (stay.last_offer)
      for (const auto& m : stay.last_offer->media) n += m.port != 0;
    return n;
  };
  std::size_t with_guest = 0, most_lines = 0;
  for (int i = 0; i < 100; ++i) {
    Participant guest{"Gast" + std::to_string(i)};
    ASSERT_TRUE(guest.start(room.srv->url()));
    ASSERT_TRUE(Room::pump_until({&stay, &guest}, [&] { return active_lines() == 6 && stay.held.empty(); }))
        << "round " << i << ": " << active_lines();
    if (i == 0) with_guest = stay.last_offer_bytes;
    guest.leave();
    ASSERT_TRUE(Room::pump_until({&stay}, [&] { return active_lines() == 3 && stay.held.empty(); }))
        << "round " << i << ": " << active_lines();
    most_lines = std::max(most_lines, stay.last_offer->media.size());
  }
  EXPECT_EQ(stay.failures, std::vector<std::string>{});
  // Three own lines, three for the guest's streams, three left at port 0 by the last guest at most.
  EXPECT_LE(most_lines, 9u);
  EXPECT_LE(stay.last_offer_bytes, with_guest * 3 / 2);
  // Payload types stay those of Stella's own offer throughout.
  const auto own = payload_types(stay.own_offer);
  for (const auto& [pt, what] : payload_types(*stay.last_offer)) EXPECT_EQ(own.at(pt), what) << pt;
  std::printf("ZAHL Angebot nach 100 Beitritten und Abgaengen: %zu Bytes, %zu Medienzeilen (mit einem Gast: %zu Bytes)\n",
              stay.last_offer_bytes, stay.last_offer->media.size(), with_guest);
}

}  // namespace
}  // namespace qx::meet
