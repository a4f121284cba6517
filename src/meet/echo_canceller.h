// Acoustic echo canceller for the meeting microphone: a partitioned-block frequency-domain
// adaptive filter with 50 % overlap (hops of 480 samples, 960-point transforms, 20
// partitions, so 200 ms of echo path at 48 kHz), normalised per bin, guarded against double
// talk and divergence, followed by a per-bin suppression gain.
//
// Single precision, mono, 48 kHz, nominal range -1..1. Single-threaded: the audio engine's
// own thread owns one canceller per run and never calls it from a device callback.
//
// All signals are real, so every spectrum is conjugate-symmetric; only bins 0..480 are
// stored and transformed (real-input transforms), bin 960-k being the conjugate of bin k.
#ifndef QX_MEET_ECHO_CANCELLER_H
#define QX_MEET_ECHO_CANCELLER_H

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace qx {

inline constexpr std::size_t AEC_HOP = 480;
inline constexpr std::size_t AEC_FFT = 960;
inline constexpr std::size_t AEC_BINS = AEC_FFT / 2 + 1;  // stored bins 0..480
inline constexpr std::size_t AEC_PARTITIONS = 20;
inline constexpr std::size_t AEC_PEAK_HISTORY = 20;

using Spectrum = std::vector<std::complex<float>>;  // AEC_BINS values

// A forward and an inverse real transform of AEC_FFT points (unnormalised).
class RealFft {
 public:
  RealFft();
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  // AEC_FFT real samples in, AEC_BINS bins out.
  void forward(const float* time, std::complex<float>* bins);
  // AEC_BINS conjugate-symmetric bins in, AEC_FFT real samples out (times AEC_FFT).
  void inverse(const std::complex<float>* bins, float* time);

 private:
  void* forward_ = nullptr;
  void* inverse_ = nullptr;
};

struct EchoCanceller {
  std::vector<Spectrum> weights;      // AEC_PARTITIONS filters in the frequency domain
  std::vector<Spectrum> far_spectra;  // circular: the last AEC_PARTITIONS far-end spectra
  std::vector<float> prev_far;        // the previous far-end hop
  std::vector<float> power;           // smoothed far-end power per bin
  std::vector<float> gains;           // smoothed suppression gain per bin
  std::deque<float> peak_history;     // far-end peaks of the last hops
  std::unique_ptr<RealFft> fft;
  std::uint64_t newest_index = 0;     // position of the newest spectrum in far_spectra
  std::size_t silent_hops = 0;        // far-end hops of pure zeros in a row, this one included

  // X_j: the far-end spectrum j hops old (0 = newest).
  const Spectrum& far(std::size_t j) const {
    return far_spectra[(newest_index + AEC_PARTITIONS - j % AEC_PARTITIONS) % AEC_PARTITIONS];
  }
};

// A canceller with zero filter, zero history, power 1e-6 and gains 1.0 in every bin.
EchoCanceller echo_canceller_new();

// One hop: m = AEC_HOP microphone samples, f = the AEC_HOP far-end samples the speaker
// played over the same span. Returns AEC_HOP echo-reduced samples. Inputs of another
// length are cut or padded with zeros. Once the far end has been silent for longer than
// the filter reaches back, there is no echo left to remove: the microphone passes
// unchanged and nothing is computed, and the filter stays as it was for when sound comes
// again.
std::vector<float> process_hop(EchoCanceller& canceller, std::span<const float> m, std::span<const float> f);

}  // namespace qx

#endif
