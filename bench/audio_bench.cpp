// The work of the session sound per 20 ms frame, as its threads do it: the microphone side
// (two 10 ms device buffers of 48 kHz stereo F32 to mono, resampled to 24 kHz, level, IMA
// ADPCM) and the speaker side (decode, queue, two 10 ms device buffers resampled back to
// 48 kHz stereo F32). The baseline in the same run copies the same 20 ms of device samples.
#include "bench_report.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "media/adpcm.h"
#include "media/audio_convert.h"

namespace {

using qx::InputBuffer;
using qx::OutputBuffer;
using qx::SampleFormat;

// Times one 20 ms frame of session sound in each direction and a plain memcpy of the same amount
// of device samples. Buffers live across iterations, so the microphone side carries leftover
// samples forward and the speaker side keeps a bounded queue. The console reporter collects the
// times by benchmark name, and main() turns them into cost per second of sound and a ratio to the
// copy.
constexpr std::size_t DEVICE_RATE = 48000;
constexpr std::size_t CHANNELS = 2;
constexpr std::size_t CALLBACK_FRAMES = DEVICE_RATE / 100;  // 10 ms

// Fills 480 * 2 = 960 interleaved floats from one sine over the running index, so left and right
// differ slightly. The amplitude of 0.3 stays well inside the F32 range of -1 to 1.
std::vector<float> device_buffer() {
  std::vector<float> buf(CALLBACK_FRAMES * CHANNELS);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = 0.3f * std::sin(static_cast<float>(i) * 0.02f);
  return buf;
}

void BM_MicrophoneFrame(benchmark::State& state) {
  const std::vector<float> in = device_buffer();
  std::vector<std::int16_t> captured, pending;
  for (auto _ : state) {
    for (int cb = 0; cb < 2; ++cb) {
      // append_mono adds to the end, so the last callback's samples must go first.
      captured.clear();
      qx::append_mono(InputBuffer{SampleFormat::F32, in.data(), in.size()}, CHANNELS, captured);
      auto resampled = qx::resample_linear(captured, DEVICE_RATE, qx::SESSION_RATE);
      pending.insert(pending.end(), resampled.begin(), resampled.end());
    }
    // A view into pending: taken after both inserts, which may reallocate, and finished with
    // before the erase below shifts the samples. It does no bounds check, so pending must hold a
    // full frame here.
    std::span<const std::int16_t> frame(pending.data(), qx::AUDIO_FRAME_SAMPLES);
    benchmark::DoNotOptimize(qx::frame_level(frame));
    auto block = qx::adpcm_encode(frame);
    benchmark::DoNotOptimize(block.data());
    pending.erase(pending.begin(), pending.begin() + qx::AUDIO_FRAME_SAMPLES);
  }
}
BENCHMARK(BM_MicrophoneFrame)->Unit(benchmark::kMicrosecond);

void BM_SpeakerFrame(benchmark::State& state) {
  std::vector<std::int16_t> tone(qx::AUDIO_FRAME_SAMPLES);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(9000 * std::sin(i * 0.1));
  // Encoded once outside the loop, so only the decoding side is timed.
  const qx::Bytes block = qx::adpcm_encode(tone);
  qx::Locked<qx::PlaybackQueue> playback;
  std::atomic<bool> running{false};
  std::vector<float> out(CALLBACK_FRAMES * CHANNELS);
  for (auto _ : state) {
    auto samples = qx::adpcm_decode(block);
    benchmark::DoNotOptimize(qx::frame_level(samples));
    {
      // The inner block drops the lock before fill_playback, which is handed the locked queue
      // itself.
      auto q = playback.lock();
      q->insert(q->end(), samples.begin(), samples.end());
      // A queue of 2100 samples loses its oldest 1100 and keeps the newest 1000.
      if (q->size() > 2000) q->erase(q->begin(), q->end() - 1000);  // keep it playing, bounded
    }
    for (int cb = 0; cb < 2; ++cb) {
      auto played = qx::fill_playback(playback, running, CALLBACK_FRAMES, DEVICE_RATE);
      qx::write_to_channels(played, CHANNELS, OutputBuffer{SampleFormat::F32, out.data(), out.size()});
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SpeakerFrame)->Unit(benchmark::kMicrosecond);

void BM_CopyDeviceSamples(benchmark::State& state) {
  const std::vector<float> in = device_buffer();
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (int cb = 0; cb < 2; ++cb) {
      std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
      benchmark::DoNotOptimize(out.data());
      // Makes the copied bytes count as observed, so the second identical copy can't be optimized
      // away.
      benchmark::ClobberMemory();
    }
  }
}
BENCHMARK(BM_CopyDeviceSamples)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& us = reporter.times;
  for (const char* name : {"BM_MicrophoneFrame", "BM_SpeakerFrame"}) {
    // A filter may have left the benchmark out; indexing the map would then insert a zero.
    if (!us.count(name)) continue;
    std::printf("%-20s %.1f us CPU per second of sound (50 frames)", name, us[name] * 50.0);
    if (us.count("BM_CopyDeviceSamples") && us["BM_CopyDeviceSamples"] > 0)
      std::printf(", ratio to copying the frame's device samples %.1f", us[name] / us["BM_CopyDeviceSamples"]);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
