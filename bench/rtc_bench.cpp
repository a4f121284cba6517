// The WebRTC stack: an RTP packet of 1,200 bytes through our stack (write, SRTP protect,
// datagram in, SRTP unprotect, media event) against raw libsrtp2 protect + unprotect of the
// same size; and the set-up time from answer to Connected with our stack on both ends
// (in memory, no socket).
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "bench_report.h"
#include "media/h264_coder.h"
#include "meet/media_session.h"
#include "rtc/sdp.h"
#include "rtc/session.h"

namespace {

using namespace qx::rtc;

constexpr std::size_t PACKET = 1200;
constexpr std::size_t PAYLOAD = PACKET - 12;

struct Pair {
  std::unique_ptr<RtcSession> client, server;
  SocketAddr ca{{127, 0, 0, 1}, 1}, sa{{127, 0, 0, 1}, 2};
  Instant now = Instant{} + std::chrono::hours(1);
  std::string audio_mid;
  bool client_connected = false, server_connected = false;
  std::size_t media_events = 0;

  void offer_answer() {
    client = std::move(*RtcSession::create({}, now));
    server = std::move(*RtcSession::create({true}, now));
    (void)client->add_local_candidate(ca);
    (void)server->add_local_candidate(sa);
    audio_mid = client->add_media(MediaKind::Audio);
    auto pending = client->create_offer();
    auto offer = parse_sdp(render_sdp(pending->offer));
    auto answer = server->accept_offer(*offer);
    auto parsed = parse_sdp(render_sdp(*answer));
    (void)client->accept_answer(*parsed, std::move(*pending));
  }
  // Moves every waiting datagram across; advances time to the earliest deadline when idle.
  void pump() {
    bool moved = true;
    std::optional<Instant> next;
    while (moved) {
      moved = false;
      next.reset();
      for (int side = 0; side < 2; ++side) {
        RtcSession& from = side == 0 ? *client : *server;
        RtcSession& to = side == 0 ? *server : *client;
        while (true) {
          auto out = from.poll_output();
          if (auto* t = std::get_if<Transmit>(&out)) {
            (void)to.handle_input({side == 0 ? ca : sa, side == 0 ? sa : ca, t->data}, now);
            moved = true;
          } else if (auto* e = std::get_if<Event>(&out)) {
            if (std::holds_alternative<Connected>(*e)) (side == 0 ? client_connected : server_connected) = true;
            if (std::holds_alternative<MediaData>(*e)) ++media_events;
          } else {
            const Instant at = std::get<Timeout>(out).at;
            if (!next || at < *next) next = at;
            break;
          }
        }
      }
    }
    if (next && *next > now) now = *next;
    client->handle_timeout(now);
    server->handle_timeout(now);
  }
  void connect() {
    for (int i = 0; i < 10000 && !(client_connected && server_connected); ++i) pump();
  }
};

void BM_StackRtp1200(benchmark::State& state) {
  Pair p;
  p.offer_answer();
  p.connect();
  if (!p.client_connected) {
    state.SkipWithError("keine Verbindung");
    return;
  }
  const int pt = p.client->negotiated_codecs(p.audio_mid).at(0).pt;
  std::vector<std::uint8_t> payload(PAYLOAD, 0x5A);
  std::uint32_t ts = 0;
  for (auto _ : state) {
    (void)p.client->write(p.audio_mid, pt, p.now, ts += 960, payload);
    auto out = p.client->poll_output();
    auto& t = std::get<Transmit>(out);
    (void)p.server->handle_input({p.ca, p.sa, t.data}, p.now);
    auto ev = p.server->poll_output();
    benchmark::DoNotOptimize(ev);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET));
}

// The stack negotiates AEAD_AES_128_GCM between two of its own: the baseline uses it too
// (range(0) = 1); range(0) = 0 shows AES_CM_128_HMAC_SHA1_80 for reference.
void BM_RawSrtp1200(benchmark::State& state) {
  srtp_init();
  const bool gcm = state.range(0) == 1;
  std::uint8_t key[30];
  for (int i = 0; i < 30; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  auto make = [&](srtp_ssrc_type_t type) {
    srtp_policy_t policy{};
    if (gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = type;
    policy.key = key;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t ctx = nullptr;
    srtp_create(&ctx, &policy);
    return ctx;
  };
  srtp_t tx = make(ssrc_any_outbound), rx = make(ssrc_any_inbound);
  std::vector<std::uint8_t> packet(PACKET + SRTP_MAX_TRAILER_LEN);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    std::fill(packet.begin(), packet.begin() + PACKET, 0x5A);
    packet[0] = 0x80;
    packet[1] = 111;
    packet[2] = static_cast<std::uint8_t>(seq >> 8);
    packet[3] = static_cast<std::uint8_t>(seq);
    ++seq;
    int len = PACKET;
    srtp_protect(tx, packet.data(), &len);
    srtp_unprotect(rx, packet.data(), &len);
    benchmark::DoNotOptimize(packet.data());
  }
  srtp_dealloc(tx);
  srtp_dealloc(rx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PACKET));
}

void BM_AnswerToConnectedOwnStack(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Pair p;
    p.offer_answer();
    state.ResumeTiming();
    p.connect();
    if (!p.client_connected) state.SkipWithError("keine Verbindung");
  }
}

// Answer to Connected on loopback with the independent peer (python3-aiortc) answering our
// offer: from handing the answer to the media thread until it reports Connected.
void BM_AnswerToConnectedPeer(benchmark::State& state) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  for (auto _ : state) {
    auto made = qx::meet::setup_rtc();
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    auto& h = **made;
    const std::string offer_file = "/tmp/qx_rtc_bench_offer.sdp";
    std::ofstream(offer_file) << h.offer;
    const std::string cmd = std::string("exec /usr/bin/python3 ") + QX_RTC_PEER + " answer " + offer_file + " 1";
    FILE* peer = popen(cmd.c_str(), "r");
    if (!peer) {
      state.SkipWithError("Gegenstelle nicht gestartet");
      return;
    }
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, peer)) {
      line += buf;
      if (line.back() == '\n') break;
    }
    const auto at = line.find("\"answer\": \"");
    if (at == std::string::npos) {
      pclose(peer);
      state.SkipWithError("keine Antwort");
      return;
    }
    // The answer is a JSON string: undo its escapes (\r \n \" \\ and \/ only occur).
    std::string sdp;
    for (std::size_t i = at + 11; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char c = line[++i];
        sdp += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
      } else {
        sdp += line[i];
      }
    }
    const auto start = std::chrono::steady_clock::now();
    h.commands.send(qx::meet::ApplyAnswer{sdp});
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      auto o = h.output.recv_for(std::chrono::milliseconds(1));
      connected = o && std::holds_alternative<qx::meet::RtcConnected>(*o);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    h.stop->store(true);
    while (fgets(buf, sizeof buf, peer)) {
    }
    pclose(peer);
    if (!connected) {
      state.SkipWithError("keine Verbindung");
      return;
    }
  }
  unsetenv("QX_RTC_HOST");
}

// CPU seconds this thread spends on raw libsrtp2 GCM protect + unprotect of `packets` packets of
// 1,200 bytes: the baseline of the media loop benchmark.
double raw_srtp_cpu_seconds(std::size_t packets) {
  srtp_init();
  std::uint8_t key[28];
  for (int i = 0; i < 28; ++i) key[i] = static_cast<std::uint8_t>(i * 5);
  auto make = [&](srtp_ssrc_type_t type) {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = key;
    policy.window_size = 1024;
    srtp_t ctx = nullptr;
    srtp_create(&ctx, &policy);
    return ctx;
  };
  srtp_t tx = make(ssrc_any_outbound), rx = make(ssrc_any_inbound);
  std::vector<std::uint8_t> packet(PACKET + SRTP_MAX_TRAILER_LEN);
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (std::size_t k = 0; k < packets; ++k) {
    std::fill(packet.begin(), packet.begin() + PACKET, 0x5A);
    packet[0] = 0x80;
    packet[1] = 102;
    packet[2] = static_cast<std::uint8_t>(k >> 8);
    packet[3] = static_cast<std::uint8_t>(k);
    packet[4] = static_cast<std::uint8_t>(k >> 16);
    int len = PACKET;
    srtp_protect(tx, packet.data(), &len);
    srtp_unprotect(rx, packet.data(), &len);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  srtp_dealloc(tx);
  srtp_dealloc(rx);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// CPU time of the thread "meetrtc" so far (seconds), from /proc.
double meetrtc_cpu_seconds() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  double total = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "meetrtc") continue;
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return total;
}

// The media loop sending 48 kHz Opus and a 1080p 15 fps H.264 stream and receiving the same from
// a peer of our own stack (ICE-lite, on a loopback socket in a thread of this program). Counter
// "cpu_per_media_s": CPU seconds of the loop per second of media; baseline: raw libsrtp2
// protect+unprotect of the same bytes ("srtp_cpu_per_media_s").
void BM_MediaLoopOpusAnd1080p(benchmark::State& state) {
  setenv("QX_RTC_HOST", "127.0.0.1", 1);
  // One second of 1080p pictures, encoded once.
  auto encoder = qx::h264_encoder_new(1920, 1080, 15, 4000000);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> rgb(1920 * 1080 * 3);
  for (int f = 0; f < 15; ++f) {
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3 % 1920 + f * 8 + i % 3 * 50) & 0xFF);
    auto units = qx::h264_encode_rgb(*encoder, rgb.data(), rgb.size());
    if (units)
      for (auto& u : *units) frames.push_back(u.data);
  }
  int err = 0;
  OpusEncoder* opus = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  std::vector<std::int16_t> tone(960);
  for (int i = 0; i < 960; ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 500.0 * i / 48000.0));
  std::uint8_t packet[1500];
  const int packet_len = opus_encode(opus, tone.data(), 960, packet, sizeof packet);
  opus_encoder_destroy(opus);
  std::size_t video_bytes = 0;
  for (const auto& f : frames) video_bytes += f.size();

  for (auto _ : state) {
    auto made = qx::meet::setup_rtc();
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    auto& h = **made;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const SocketAddr local{{127, 0, 0, 1}, ntohs(addr.sin_port)};
    auto peer = std::move(*RtcSession::create({true}, std::chrono::steady_clock::now()));
    (void)peer->add_local_candidate(local);
    auto answer = peer->accept_offer(*parse_sdp(h.offer));
    h.commands.send(qx::meet::ApplyAnswer{render_sdp(*answer)});
    std::atomic<bool> done{false};
    std::atomic<bool> peer_connected{false};
    std::thread peer_thread([&] {
      using Clock = std::chrono::steady_clock;
      auto next_audio = Clock::now(), next_video = Clock::now();
      std::uint32_t audio_ts = 0;
      std::size_t frame_index = 0;
      const auto start = Clock::now();
      std::uint8_t buf[4000];
      while (!done) {
        const auto now = Clock::now();
        if (peer_connected && now >= next_audio) {
          next_audio += std::chrono::milliseconds(20);
          (void)peer->write(h.audio_mid, peer->negotiated_codecs(h.audio_mid).at(0).pt, now, audio_ts += 960,
                            std::span(packet, static_cast<std::size_t>(packet_len)));
        }
        if (peer_connected && now >= next_video) {
          next_video += std::chrono::microseconds(66667);
          const auto ts = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() * 9 / 100);
          (void)peer->write(h.camera_mid, peer->negotiated_codecs(h.camera_mid).at(0).pt, now, ts,
                            frames[frame_index++ % frames.size()]);
        }
        auto out = peer->poll_output();
        if (auto* t = std::get_if<Transmit>(&out)) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          std::memcpy(&to.sin_addr, t->destination.ip.data(), 4);
          to.sin_port = htons(t->destination.port);
          ::sendto(fd, t->data.data(), t->data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          continue;
        }
        if (auto* e = std::get_if<Event>(&out)) {
          if (std::holds_alternative<Connected>(*e)) peer_connected = true;
          continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2) > 0) {
          sockaddr_in from{};
          socklen_t from_len = sizeof from;
          const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
          if (n > 0) {
            SocketAddr src;
            std::memcpy(src.ip.data(), &from.sin_addr, 4);
            src.port = ntohs(from.sin_port);
            (void)peer->handle_input({src, local, std::span(buf, static_cast<std::size_t>(n))}, Clock::now());
          }
        }
        peer->handle_timeout(Clock::now());
      }
    });
    // Wait for both ends.
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(connected && peer_connected) && std::chrono::steady_clock::now() < deadline) {
      auto o = h.output.recv_for(std::chrono::milliseconds(5));
      if (o && std::holds_alternative<qx::meet::RtcConnected>(*o)) connected = true;
    }
    if (!connected) {
      done = true;
      peer_thread.join();
      ::close(fd);
      state.SkipWithError("keine Verbindung");
      return;
    }
    const double cpu_before = meetrtc_cpu_seconds();
    const auto media_start = std::chrono::steady_clock::now();
    const double media_seconds = 4.0;
    auto next_audio = media_start, next_video = media_start;
    std::size_t frame_index = 0, video_in = 0, audio_in = 0;
    while (std::chrono::steady_clock::now() - media_start < std::chrono::duration<double>(media_seconds)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_audio) {
        next_audio += std::chrono::milliseconds(20);
        h.audio_tx.send(tone);
      }
      if (now >= next_video) {
        next_video += std::chrono::microseconds(66667);
        h.camera_tx.send(frames[frame_index++ % frames.size()]);
      }
      while (auto o = h.output.try_recv()) {
        video_in += std::holds_alternative<qx::meet::VideoFrame>(*o);
        audio_in += std::holds_alternative<qx::meet::PeerAudio>(*o);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double cpu = meetrtc_cpu_seconds() - cpu_before;
    done = true;
    peer_thread.join();
    h.stop->store(true);
    ::close(fd);
    state.SetIterationTime(media_seconds);
    state.counters["cpu_per_media_s"] = cpu / media_seconds;
    state.counters["video_frames_in"] = static_cast<double>(video_in);
    state.counters["audio_pieces_in"] = static_cast<double>(audio_in);
    state.counters["video_MBit_s"] = static_cast<double>(video_bytes) * 8 / 1e6;
    // Baseline: the same bytes per second, both directions, as 1,200-byte packets through raw SRTP.
    const std::size_t packets_per_s = 2 * ((video_bytes + PACKET - 1) / PACKET + 50);
    const double base = raw_srtp_cpu_seconds(packets_per_s * 4) / 4;
    state.counters["srtp_cpu_per_media_s"] = base;
    std::printf("Medienschleife Opus + 1080p15 beide Richtungen: %.3f CPU-s je Medien-s; "
                "rohes SRTP derselben Bytes %.4f (Verhaeltnis %.1f)\n",
                cpu / media_seconds, base, base > 0 ? cpu / media_seconds / base : 0.0);
  }
  unsetenv("QX_RTC_HOST");
}

BENCHMARK(BM_StackRtp1200);
BENCHMARK(BM_RawSrtp1200)->Arg(1)->Arg(0);
BENCHMARK(BM_AnswerToConnectedOwnStack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaLoopOpusAnd1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_AnswerToConnectedPeer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto o = reporter.times.find("BM_StackRtp1200"), b = reporter.times.find("BM_RawSrtp1200/1");
  if (o != reporter.times.end() && b != reporter.times.end() && o->second > 0)
    std::printf("\nRTP 1200 B durch den Stack vs. rohes libsrtp2 (Basiszeit / unsere Zeit): Anteil %.2f\n",
                b->second / o->second);
  benchmark::Shutdown();
  return 0;
}
