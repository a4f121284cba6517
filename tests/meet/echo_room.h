// A synthetic room for the echo canceller: deterministic far-end signals, a generated
// impulse response, and the microphone signal they make together with near-end sound.
#ifndef QX_TESTS_MEET_ECHO_ROOM_H
#define QX_TESTS_MEET_ECHO_ROOM_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace qx::room {

// White noise, uniform in -amplitude..amplitude.
inline std::vector<float> white_noise(std::size_t n, float amplitude, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& v : out) v = dist(rng);
  return out;
}

// Speech-like: low-passed noise shaped by syllables of about 4 Hz, with short pauses.
inline std::vector<float> speech_like(std::size_t n, float amplitude, std::uint32_t seed) {
  auto noise = white_noise(n, 1.0f, seed);
  std::vector<float> out(n);
  float low = 0.0f, band = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    low += 0.15f * (noise[i] - low);    // one pole at about 1.2 kHz
    band += 0.5f * (low - band);
    const double t = static_cast<double>(i) / 48000.0;
    const double syllable = std::sin(2.0 * M_PI * 3.7 * t);
    const double envelope = syllable > 0.0 ? syllable : 0.15 * -syllable;
    out[i] = static_cast<float>(amplitude * 3.0 * envelope * band);
  }
  return out;
}

// A sustained vowel at 180 Hz with four overtones, sample i; peak about `amplitude`.
inline float vowel(std::size_t i, float amplitude) {
  const double t = static_cast<double>(i) / 48000.0;
  double v = 0.0;
  for (int h = 1; h <= 5; ++h) v += std::sin(2.0 * M_PI * 180.0 * h * t) / h;
  return static_cast<float>(amplitude * v / 1.6);
}

// Sparse room response: a direct path after `delay` samples, then reflections decaying
// over `length` samples. Pairs of (tap, gain).
inline std::vector<std::pair<std::size_t, float>> impulse_response(std::size_t delay, std::size_t length, float direct,
                                                                   std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> tap(delay + 1, delay + length - 1);
  std::uniform_real_distribution<float> sign(-1.0f, 1.0f);
  std::vector<std::pair<std::size_t, float>> h{{delay, direct}};
  for (int i = 0; i < 120; ++i) {
    const std::size_t t = tap(rng);
    const float decay = std::exp(-3.0f * static_cast<float>(t - delay) / static_cast<float>(length));
    h.emplace_back(t, 0.15f * direct * decay * sign(rng));
  }
  return h;
}

inline std::vector<float> convolve(std::span<const float> x, const std::vector<std::pair<std::size_t, float>>& h) {
  std::vector<float> y(x.size(), 0.0f);
  for (auto [tap, gain] : h)
    for (std::size_t i = tap; i < x.size(); ++i) y[i] += gain * x[i - tap];
  return y;
}

inline double energy(std::span<const float> x) {
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

// 10 log10 of the energy ratio; large when `b` is silent.
inline double ratio_db(double a, double b) { return 10.0 * std::log10((a + 1e-20) / (b + 1e-20)); }

}  // namespace qx::room

#endif
