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

#include "bench_report.h"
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

BENCHMARK(BM_StackRtp1200);
BENCHMARK(BM_RawSrtp1200)->Arg(1)->Arg(0);
BENCHMARK(BM_AnswerToConnectedOwnStack)->Unit(benchmark::kMillisecond);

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
