// The meeting audio engine's echo canceller and frame path:
//  - process_hop per 20 ms of sound (two hops), adapting and not, as a share of one core,
//    against the reference canceller of speexdsp on the same 20 ms in the same run;
//  - echo return loss enhancement over time on a synthetic room, side by side with
//    speexdsp on the same signals (a reference, not a goal);
//  - microphone-to-frame delay through the engine: from the device callback that completes
//    a 960-sample block to the frame leaving on the channel (in-memory device layer).
#include "bench_report.h"
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "media/audio_fake.h"
#include "meet/audio_engine.h"
#include "meet/echo_canceller.h"
#include "meet/echo_room.h"

namespace {

using namespace qx;
namespace room = qx::room;

constexpr std::size_t TAIL = AEC_PARTITIONS * AEC_HOP;  // 9600 samples, both cancellers

std::vector<std::int16_t> to_i16(std::span<const float> x) {
  std::vector<std::int16_t> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f);
  return out;
}

// Far end and its echo through a room that ends after `length` samples (direct path after
// `delay`), plus near-end noise 45 dB down.
struct Signals {
  std::vector<float> far, mic;
  std::vector<std::int16_t> far16, mic16;
};
Signals make_signals(bool speech, std::size_t length, std::size_t seconds = 10, std::size_t delay = 96) {
  Signals s;
  const std::size_t n = seconds * 48000;
  s.far = speech ? room::speech_like(n, 0.5f, 12) : room::white_noise(n, 0.3f, 11);
  auto echo = room::convolve(s.far, room::impulse_response(delay, length - delay, 0.2f, 21));
  auto noise = room::white_noise(n, 0.3f * std::pow(10.0f, -45.0f / 20.0f), 22);
  s.mic.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.mic[i] = echo[i] + noise[i];
  s.far16 = to_i16(s.far);
  s.mic16 = to_i16(s.mic);
  return s;
}

// Two hops per iteration (20 ms). Adapting: far-end noise and its echo. Not adapting: the
// same far end, the microphone in double talk.
void BM_ProcessHop20ms(benchmark::State& state) {
  const bool adapting = state.range(0) != 0;
  const Signals s = make_signals(false, 7200, 2);
  std::vector<float> mic = s.mic;
  if (!adapting)
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = room::vowel(i, 0.9f);
  EchoCanceller c = echo_canceller_new();
  const std::size_t hops = mic.size() / AEC_HOP;
  std::size_t h = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      auto out = process_hop(c, std::span<const float>(mic).subspan(h * AEC_HOP, AEC_HOP),
                             std::span<const float>(s.far).subspan(h * AEC_HOP, AEC_HOP));
      benchmark::DoNotOptimize(out.data());
      h = (h + 1) % hops;
    }
  }
  state.SetLabel(adapting ? "adapting" : "double talk");
}
BENCHMARK(BM_ProcessHop20ms)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// speexdsp's echo canceller, 20 ms frames (960 samples), the same 200 ms tail.
void BM_SpeexEcho20ms(benchmark::State& state) {
  const Signals s = make_signals(false, 7200, 2);
  SpeexEchoState* st = speex_echo_state_init(960, static_cast<int>(TAIL));
  int rate = 48000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<std::int16_t> out(960);
  const std::size_t frames = s.mic16.size() / 960;
  std::size_t f = 0;
  for (auto _ : state) {
    speex_echo_cancellation(st, s.mic16.data() + f * 960, s.far16.data() + f * 960, out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % frames;
  }
  speex_echo_state_destroy(st);
}
BENCHMARK(BM_SpeexEcho20ms)->Unit(benchmark::kMicrosecond);

// ERLE (microphone over output energy) per quarter second, both cancellers.
void print_erle(const char* title, const Signals& s) {
  EchoCanceller c = echo_canceller_new();
  SpeexEchoState* st = speex_echo_state_init(960, static_cast<int>(TAIL));
  int rate = 48000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<std::int16_t> sout(960);
  std::printf("\nERLE in dB, %s\n  time    ours   speexdsp\n", title);
  const std::size_t window = 12000;  // 0.25 s
  double mic_e = 0, ours_e = 0, speex_e = 0;
  for (std::size_t pos = 0; pos + 960 <= s.mic.size(); pos += 960) {
    for (std::size_t half = 0; half < 2; ++half) {
      auto out = process_hop(c, std::span<const float>(s.mic).subspan(pos + half * AEC_HOP, AEC_HOP),
                             std::span<const float>(s.far).subspan(pos + half * AEC_HOP, AEC_HOP));
      ours_e += room::energy(out);
    }
    speex_echo_cancellation(st, s.mic16.data() + pos, s.far16.data() + pos, sout.data());
    for (auto v : sout) speex_e += std::pow(v / 32767.0, 2);
    for (std::size_t i = pos; i < pos + 960; ++i) mic_e += double(s.mic16[i] / 32767.0) * (s.mic16[i] / 32767.0);
    if ((pos + 960) % window == 0) {
      const double t = static_cast<double>(pos + 960) / 48000.0;
      if (t <= 4.0 || std::fmod(t, 1.0) == 0.0)
        std::printf("  %5.2f s %6.1f %8.1f\n", t, room::ratio_db(mic_e, ours_e), room::ratio_db(mic_e, speex_e));
      mic_e = ours_e = speex_e = 0;
    }
  }
  speex_echo_state_destroy(st);
}

// Callback-to-frame delay through a running engine on the in-memory device layer: one
// 960-sample block every 20 ms, completed by a single callback.
void print_engine_delay() {
  auto host = std::make_shared<fake::Host>();
  auto mic = std::make_shared<fake::Device>("Mikro", StreamConfig{1, 48000, SampleFormat::F32}, false);
  auto speaker = std::make_shared<fake::Device>("Box", StreamConfig{1, 48000, SampleFormat::F32}, false);
  host->default_input = mic;
  host->default_output = speaker;
  auto engine = start_audio_engine(host, std::nullopt, std::nullopt);
  if (!engine || !mic->wait_playing()) {
    std::printf("engine did not start\n");
    return;
  }
  std::vector<double> delays_ms;
  const auto block = room::white_noise(960, 0.2f, 3);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 250; ++i) {
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    speaker->pull<float>(960);
    const auto fed = std::chrono::steady_clock::now();
    mic->feed(block);
    auto frame = engine->frames.recv_for(std::chrono::seconds(1));
    if (!frame) break;
    delays_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - fed).count());
  }
  if (delays_ms.empty()) return;
  std::sort(delays_ms.begin(), delays_ms.end());
  double mean = 0;
  for (double d : delays_ms) mean += d;
  mean /= static_cast<double>(delays_ms.size());
  const double median = delays_ms[delays_ms.size() / 2];
  const double p95 = delays_ms[delays_ms.size() * 95 / 100];
  std::printf("\nmicrophone-to-frame delay (%zu blocks): mean %.2f ms, median %.2f ms, 95th %.2f ms, max %.2f ms;"
              " ratio of the mean to the 20 ms frame %.3f\n",
              delays_ms.size(), mean, median, p95, delays_ms.back(), mean / 20.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& us = reporter.times;
  const double speex = us.count("BM_SpeexEcho20ms") ? us["BM_SpeexEcho20ms"] : 0.0;
  for (const char* name : {"BM_ProcessHop20ms/1", "BM_ProcessHop20ms/0"}) {
    if (!us.count(name)) continue;
    std::printf("%-22s %.1f us per 20 ms of sound = %.2f %% of one core", name, us[name], us[name] / 20000.0 * 100.0);
    if (speex > 0) std::printf(", ratio to speexdsp on the same 20 ms %.2f", us[name] / speex);
    std::printf("\n");
  }
  if (speex > 0) std::printf("%-22s %.1f us per 20 ms = %.2f %% of one core\n", "BM_SpeexEcho20ms", speex, speex / 200.0);
  print_erle("white-noise far end, 150 ms room", make_signals(false, 7200));
  print_erle("speech-like far end, 150 ms room", make_signals(true, 7200));
  print_erle("speech-like far end, 50 ms room", make_signals(true, 2400));
  print_erle("white-noise far end, direct path after 50 ms, room until 150 ms", make_signals(false, 7200, 10, 2400));
  print_engine_delay();
  benchmark::Shutdown();
  return 0;
}
