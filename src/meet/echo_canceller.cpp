#include "meet/echo_canceller.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace qx {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "bin layouts differ");

namespace {

constexpr float INV_FFT = 1.0f / 960.0f;      // back from an unnormalised round trip
constexpr float DOUBLE_TALK = 0.7f;           // mic peak above this share of the far peak: no adaptation
constexpr float MIN_FAR_PEAK = 1e-4f;
constexpr float MIN_FAR_ENERGY = 1e-6f;
constexpr float ENERGY_BIAS = 1e-9f;
constexpr float POWER_NEW = 0.2f;
constexpr float POWER_OLD = 0.8f;
constexpr float POWER_FLOOR_SHARE = 0.05f;
constexpr float POWER_FLOOR_MIN = 0.001f;
constexpr float STEP = 0.1f;
constexpr float LEAKAGE = 0.9999f;
constexpr float DIVERGENCE = 4.0f;
constexpr float DIVERGENCE_BIAS = 1e-12f;
constexpr float GAIN_ECHO_WEIGHT = 2.0f;
constexpr float GAIN_BIAS = 1e-9f;
constexpr float GAIN_MIN = 0.05f;
constexpr float GAIN_MAX = 1.0f;
constexpr float GAIN_NEW = 0.3f;
constexpr float GAIN_OLD = 0.7f;

kiss_fftr_cfg cfg(void* p) { return static_cast<kiss_fftr_cfg>(p); }

// Weight of bin k in a sum over all AEC_FFT bins: the mirrored bins count twice.
inline float bin_weight(std::size_t k) { return (k == 0 || k == AEC_BINS - 1) ? 1.0f : 2.0f; }

// Forward transform of AEC_HOP zeros followed by `hop`.
void transform_padded(RealFft& fft, std::span<const float> hop, std::complex<float>* out) {
  float time[AEC_FFT];
  std::fill(time, time + AEC_HOP, 0.0f);
  std::copy(hop.begin(), hop.end(), time + AEC_HOP);
  fft.forward(time, out);
}

void scale_weights(EchoCanceller& c, float factor) {
  for (auto& w : c.weights)
    for (auto& v : w) v = {v.real() * factor, v.imag() * factor};
}

}  // namespace

RealFft::RealFft() {
  forward_ = kiss_fftr_alloc(static_cast<int>(AEC_FFT), 0, nullptr, nullptr);
  inverse_ = kiss_fftr_alloc(static_cast<int>(AEC_FFT), 1, nullptr, nullptr);
  if (!forward_ || !inverse_) throw std::bad_alloc();
}

RealFft::~RealFft() {
  kiss_fftr_free(forward_);
  kiss_fftr_free(inverse_);
}

void RealFft::forward(const float* time, std::complex<float>* bins) {
  kiss_fftr(cfg(forward_), time, reinterpret_cast<kiss_fft_cpx*>(bins));
}

void RealFft::inverse(const std::complex<float>* bins, float* time) {
  kiss_fftri(cfg(inverse_), reinterpret_cast<const kiss_fft_cpx*>(bins), time);
}

EchoCanceller echo_canceller_new() {
  EchoCanceller c;
  c.weights.assign(AEC_PARTITIONS, Spectrum(AEC_BINS));
  c.far_spectra.assign(AEC_PARTITIONS, Spectrum(AEC_BINS));
  c.prev_far.assign(AEC_HOP, 0.0f);
  c.power.assign(AEC_BINS, 1e-6f);
  c.gains.assign(AEC_BINS, 1.0f);
  c.fft = std::make_unique<RealFft>();
  c.newest_index = 0;
  return c;
}

std::vector<float> process_hop(EchoCanceller& c, std::span<const float> m_in, std::span<const float> f_in) {
  std::array<float, AEC_HOP> m{};
  std::array<float, AEC_HOP> f{};
  std::copy_n(m_in.begin(), std::min(m_in.size(), AEC_HOP), m.begin());
  std::copy_n(f_in.begin(), std::min(f_in.size(), AEC_HOP), f.begin());

  // 0. A far end silent over the whole filter span leaves an estimate of zero, no
  // adaptation and a gain near 1 in every bin that carries sound: the microphone as it is.
  // Once the silence has pushed every older spectrum out, the history is what the full
  // path would leave: zero spectra, zero peaks; the gains restart from a canceller's own.
  c.silent_hops = std::all_of(f.begin(), f.end(), [](float v) { return v == 0.0f; }) ? c.silent_hops + 1 : 0;
  if (c.silent_hops > AEC_PARTITIONS + 1) return std::vector<float>(m.begin(), m.end());
  if (c.silent_hops == AEC_PARTITIONS + 1) {
    for (auto& x : c.far_spectra) std::fill(x.begin(), x.end(), std::complex<float>{});
    c.peak_history.assign(AEC_PEAK_HISTORY, 0.0f);
    c.gains.assign(AEC_BINS, 1.0f);
    return std::vector<float>(m.begin(), m.end());
  }
  RealFft& fft = *c.fft;
  float time[AEC_FFT];

  // 1. Far-end spectrum of the previous hop followed by this one.
  std::copy(c.prev_far.begin(), c.prev_far.end(), time);
  std::copy(f.begin(), f.end(), time + AEC_HOP);
  c.newest_index = (c.newest_index + 1) % AEC_PARTITIONS;
  fft.forward(time, c.far_spectra[c.newest_index].data());
  std::copy(f.begin(), f.end(), c.prev_far.begin());

  // 2. Echo estimate: the last AEC_HOP samples of the filtered far end.
  Spectrum acc(AEC_BINS);
  for (std::size_t j = 0; j < AEC_PARTITIONS; ++j) {
    const Spectrum& w = c.weights[j];
    const Spectrum& x = c.far(j);
    for (std::size_t k = 0; k < AEC_BINS; ++k) acc[k] += w[k] * x[k];
  }
  fft.inverse(acc.data(), time);
  std::array<float, AEC_HOP> y{};
  std::array<float, AEC_HOP> e{};
  for (std::size_t n = 0; n < AEC_HOP; ++n) {
    y[n] = time[AEC_HOP + n] * INV_FFT;
    e[n] = m[n] - y[n];  // 3. error
  }

  // 4. Levels.
  float mic_peak = 0.0f;
  float far_peak = 0.0f;
  float far_energy = 0.0f;
  for (std::size_t n = 0; n < AEC_HOP; ++n) {
    mic_peak = std::max(mic_peak, std::fabs(m[n]));
    far_peak = std::max(far_peak, std::fabs(f[n]));
    far_energy += f[n] * f[n];
  }
  c.peak_history.push_back(far_peak);
  while (c.peak_history.size() > AEC_PEAK_HISTORY) c.peak_history.pop_front();
  float far_max = 0.0f;
  for (float p : c.peak_history) far_max = std::max(far_max, p);

  // The error spectrum serves the adaptation and the suppression alike.
  Spectrum err(AEC_BINS);
  transform_padded(fft, e, err.data());

  // 5. Adaptation, unless the near end talks or the far end is silent.
  if (mic_peak <= DOUBLE_TALK * far_max && far_max > MIN_FAR_PEAK && far_energy + ENERGY_BIAS > MIN_FAR_ENERGY) {
    for (std::size_t k = 0; k < AEC_BINS; ++k) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < AEC_PARTITIONS; ++j) sum += std::norm(c.far_spectra[j][k]);
      c.power[k] = POWER_NEW * sum + POWER_OLD * c.power[k];
    }
    float total = 0.0f;
    for (std::size_t k = 0; k < AEC_BINS; ++k) total += bin_weight(k) * c.power[k];
    const float floor = std::max(total / 960.0f * POWER_FLOOR_SHARE, POWER_FLOOR_MIN);
    for (float& p : c.power) p = std::max(p, floor);

    for (std::size_t j = 0; j < AEC_PARTITIONS; ++j) {
      Spectrum& w = c.weights[j];
      const Spectrum& x = c.far(j);
      for (std::size_t k = 0; k < AEC_BINS; ++k) {
        const float mu = STEP / c.power[k];
        const float a = err[k].real(), b = err[k].imag(), cr = x[k].real(), d = x[k].imag();
        w[k] = {w[k].real() + mu * (a * cr + b * d), w[k].imag() + mu * (b * cr - a * d)};
      }
      // Gradient constraint: AEC_HOP taps per partition.
      fft.inverse(w.data(), time);
      for (std::size_t n = 0; n < AEC_HOP; ++n) time[n] *= INV_FFT;
      std::fill(time + AEC_HOP, time + AEC_FFT, 0.0f);
      fft.forward(time, w.data());
    }
    scale_weights(c, LEAKAGE);
  }

  // 6. Divergence guard, adapted or not, on the estimate made before the adaptation.
  float est_energy = 0.0f;
  float mic_energy = 0.0f;
  for (std::size_t n = 0; n < AEC_HOP; ++n) {
    est_energy += y[n] * y[n];
    mic_energy += m[n] * m[n];
  }
  if (est_energy > DIVERGENCE * (mic_energy + DIVERGENCE_BIAS)) scale_weights(c, 0.5f);

  // 7. Residual echo suppression.
  Spectrum est(AEC_BINS);
  transform_padded(fft, y, est.data());
  for (std::size_t k = 0; k < AEC_BINS; ++k) {
    const float pa = std::norm(err[k]);
    float g = pa / (pa + GAIN_ECHO_WEIGHT * std::norm(est[k]) + GAIN_BIAS);
    g = std::clamp(g, GAIN_MIN, GAIN_MAX);
    c.gains[k] = GAIN_NEW * g + GAIN_OLD * c.gains[k];
    err[k] = {err[k].real() * c.gains[k], err[k].imag() * c.gains[k]};
  }
  fft.inverse(err.data(), time);
  std::vector<float> out(AEC_HOP);
  for (std::size_t n = 0; n < AEC_HOP; ++n) out[n] = time[AEC_HOP + n] * INV_FFT;
  return out;
}

}  // namespace qx
