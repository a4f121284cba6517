// The echo canceller with small fixtures (one hop, a primed filter) and on a synthetic room.
#include "meet/echo_canceller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "meet/echo_room.h"

namespace qx {
namespace {

std::vector<float> sine(std::size_t n, double freq, float amplitude, std::size_t start = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(start + i) / 48000.0));
  return out;
}

std::span<const float> hop_of(const std::vector<float>& x, std::size_t hop) {
  return std::span<const float>(x).subspan(hop * AEC_HOP, AEC_HOP);
}

bool weights_zero(const EchoCanceller& c) {
  for (const auto& w : c.weights)
    for (auto v : w)
      if (v != std::complex<float>(0.0f, 0.0f)) return false;
  return true;
}

// A canceller that has adapted for a while on noise through a short echo path.
EchoCanceller primed(std::size_t hops = 30) {
  EchoCanceller c = echo_canceller_new();
  auto far = room::white_noise(hops * AEC_HOP, 0.5f, 7);
  auto mic = room::convolve(far, {{40, 0.5f}});
  for (std::size_t h = 0; h < hops; ++h) process_hop(c, hop_of(mic, h), hop_of(far, h));
  return c;
}

TEST(EchoCanceller, StartsFromZeroFilterUnitGainsAndTinyPower) {
  EchoCanceller c = echo_canceller_new();
  EXPECT_TRUE(weights_zero(c));
  EXPECT_EQ(c.newest_index, 0u);
  EXPECT_TRUE(c.peak_history.empty());
  EXPECT_TRUE(std::all_of(c.power.begin(), c.power.end(), [](float p) { return p == 1e-6f; }));
  EXPECT_TRUE(std::all_of(c.gains.begin(), c.gains.end(), [](float g) { return g == 1.0f; }));
  EXPECT_TRUE(std::all_of(c.prev_far.begin(), c.prev_far.end(), [](float v) { return v == 0.0f; }));
}

TEST(EchoCanceller, SilentFarEndNeverAdaptsAndPassesTheMicrophone) {
  EchoCanceller c = echo_canceller_new();
  auto mic = room::white_noise(20 * AEC_HOP, 0.3f, 1);
  std::vector<float> far(AEC_HOP, 0.0f);
  far[100] = 0.5e-4f;  // below the far-end threshold
  for (std::size_t h = 0; h < 20; ++h) {
    auto out = process_hop(c, hop_of(mic, h), far);
    ASSERT_EQ(out.size(), AEC_HOP);
    for (std::size_t n = 0; n < AEC_HOP; ++n) ASSERT_NEAR(out[n], mic[h * AEC_HOP + n], 1e-4f) << "hop " << h;
  }
  EXPECT_TRUE(weights_zero(c));
  EXPECT_TRUE(std::all_of(c.power.begin(), c.power.end(), [](float p) { return p == 1e-6f; }));
}

TEST(EchoCanceller, FirstHopStoresTheSpectrumOfZerosThenFarAtPositionOne) {
  EchoCanceller c = echo_canceller_new();
  auto far = sine(AEC_HOP, 1000.0, 0.5f);
  std::vector<float> mic(AEC_HOP, 0.0f);
  process_hop(c, mic, far);
  EXPECT_EQ(c.newest_index, 1u);
  EXPECT_EQ(c.prev_far, far);
  // Direct transform of 480 zeros followed by f, checked at a few bins.
  for (std::size_t k : {0u, 1u, 10u, 20u, 21u, 333u, 480u}) {
    std::complex<double> want = 0.0;
    for (std::size_t n = 0; n < AEC_HOP; ++n)
      want += static_cast<double>(far[n]) * std::polar(1.0, -2.0 * M_PI * double(k) * double(AEC_HOP + n) / 960.0);
    const auto got = c.far_spectra[1][k];
    EXPECT_NEAR(got.real(), want.real(), 1e-3) << "bin " << k;
    EXPECT_NEAR(got.imag(), want.imag(), 1e-3) << "bin " << k;
  }
  for (std::size_t j : {0u, 2u, 19u})
    EXPECT_TRUE(std::all_of(c.far_spectra[j].begin(), c.far_spectra[j].end(),
                            [](auto v) { return v == std::complex<float>(0.0f, 0.0f); }));
  EXPECT_EQ(&c.far(0), &c.far_spectra[1]);
  EXPECT_EQ(&c.far(1), &c.far_spectra[0]);
  EXPECT_EQ(&c.far(2), &c.far_spectra[19]);
}

TEST(EchoCanceller, NewestIndexWrapsAfterTwentyHops) {
  EchoCanceller c = echo_canceller_new();
  std::vector<float> zero(AEC_HOP, 0.0f), faint(AEC_HOP, 1e-6f);  // a far end that is not silence
  for (int i = 0; i < 21; ++i) process_hop(c, zero, faint);
  EXPECT_EQ(c.newest_index, 1u);
}

TEST(EchoCanceller, DoubleTalkLeavesFilterAndPowerAloneButStillSuppresses) {
  EchoCanceller c = primed();
  ASSERT_FALSE(weights_zero(c));
  const auto weights = c.weights;
  const auto power = c.power;
  const auto gains = c.gains;
  // The far end keeps its level (peak 0.5); the near end talks louder than 0.7 of it.
  auto far = room::white_noise(AEC_HOP, 0.5f, 99);
  auto mic = sine(AEC_HOP, 300.0, 0.9f);
  const float far_max = *std::max_element(c.peak_history.begin(), c.peak_history.end());
  ASSERT_GT(0.9f, 0.7f * std::max(far_max, 0.5f));
  process_hop(c, mic, far);
  EXPECT_EQ(c.weights, weights);
  EXPECT_EQ(c.power, power);
  EXPECT_NE(c.gains, gains);
}

TEST(EchoCanceller, AdaptsWhenTheMicrophoneIsBelowSevenTenthsOfTheFarPeak) {
  struct Case {
    float mic_peak;
    bool adapts;
  };
  for (const Case& tc : {Case{0.34f, true}, Case{0.36f, false}}) {
    EchoCanceller c = echo_canceller_new();
    std::vector<float> far(AEC_HOP, 0.0f), mic(AEC_HOP, 0.0f);
    far[10] = 0.5f;  // F = 0.5
    mic[200] = tc.mic_peak;
    process_hop(c, mic, far);
    EXPECT_EQ(!weights_zero(c), tc.adapts) << "mic peak " << tc.mic_peak;
  }
}

TEST(EchoCanceller, EstimateFarAboveFourTimesTheMicrophoneHalvesEveryWeight) {
  struct Case {
    float spike;  // the only microphone sample
    bool halves;
  };
  // With the filter an identity, the estimate is f (energy of the sine below); a mic spike
  // above 0.7 of the far peak blocks the adaptation, so only the guard changes the weights.
  const auto far = sine(AEC_HOP, 1000.0, 0.5f);
  const float far_energy = static_cast<float>(room::energy(far));
  for (const Case& tc : {Case{0.45f, true}, Case{std::sqrt(far_energy / 4.0f) * 1.05f, false}}) {
    EchoCanceller c = echo_canceller_new();
    for (auto& v : c.weights[0]) v = {1.0f, 0.0f};
    std::vector<float> mic(AEC_HOP, 0.0f);
    mic[3] = tc.spike;
    ASSERT_GT(tc.spike, 0.7f * 0.5f);
    process_hop(c, mic, far);
    const float want = tc.halves ? 0.5f : 1.0f;
    for (auto v : c.weights[0]) ASSERT_EQ(v, std::complex<float>(want, 0.0f)) << "spike " << tc.spike;
    EXPECT_TRUE(std::all_of(c.weights[1].begin(), c.weights[1].end(), [](auto v) { return v == std::complex<float>(); }));
  }
}

TEST(EchoCanceller, PowerNeverFallsBelowTheFloorAfterAnAdaptingHop) {
  // A quiet narrow-band far end: most bins carry almost nothing and sit on the floor.
  EchoCanceller c = echo_canceller_new();
  auto far = sine(4 * AEC_HOP, 1000.0, 1e-3f);
  std::vector<float> mic(4 * AEC_HOP, 0.0f);
  for (std::size_t h = 0; h < 4; ++h) {
    process_hop(c, hop_of(mic, h), hop_of(far, h));
    const float lowest = *std::min_element(c.power.begin(), c.power.end());
    EXPECT_EQ(lowest, 0.001f) << "hop " << h;
    for (float p : c.power) ASSERT_LE(0.1f / p, 100.0f + 1e-3f);
  }
  // A loud wide-band far end: the floor is 5 % of the mean power.
  EchoCanceller loud = echo_canceller_new();
  auto noise = room::white_noise(2 * AEC_HOP, 0.8f, 5);
  for (std::size_t h = 0; h < 2; ++h) process_hop(loud, std::vector<float>(AEC_HOP, 0.0f), hop_of(noise, h));
  double mean = 0.0;
  for (std::size_t k = 0; k < AEC_BINS; ++k) mean += (k == 0 || k == AEC_BINS - 1 ? 1.0 : 2.0) * loud.power[k];
  mean /= 960.0;
  const float lowest = *std::min_element(loud.power.begin(), loud.power.end());
  EXPECT_GT(lowest, 0.001f);
  EXPECT_GE(lowest, 0.05 * mean * 0.9);  // the mean after flooring is at most a little higher
}

TEST(EchoCanceller, PeakHistoryKeepsTwentyHopsSoALoudBurstBlocksDoubleTalkFor200Ms) {
  EchoCanceller c = echo_canceller_new();
  std::vector<float> burst(AEC_HOP, 0.0f), quiet(AEC_HOP, 0.0f), mic(AEC_HOP, 0.0f);
  burst[5] = 1.0f;
  for (std::size_t n = 0; n < AEC_HOP; n += 7) quiet[n] = 0.01f;
  mic[9] = 0.5f;  // double talk against the quiet far end, not against the burst
  process_hop(c, std::vector<float>(AEC_HOP, 0.0f), burst);
  for (int hop = 1; hop <= 25; ++hop) {
    const auto before = c.weights;
    process_hop(c, mic, quiet);
    const bool adapted = c.weights != before;
    EXPECT_EQ(adapted, hop < 20) << "hop " << hop;
    EXPECT_LE(c.peak_history.size(), AEC_PEAK_HISTORY);
  }
}

TEST(EchoCanceller, GainsStayWithinBoundsAndMoveAtMostThirtyPercentPerHop) {
  EchoCanceller c = echo_canceller_new();
  auto far = room::white_noise(60 * AEC_HOP, 0.5f, 3);
  auto echo = room::convolve(far, {{100, 0.5f}});
  auto near = room::speech_like(60 * AEC_HOP, 0.4f, 4);
  bool reached_floor = false;
  for (std::size_t h = 0; h < 60; ++h) {
    std::vector<float> mic(AEC_HOP);
    for (std::size_t n = 0; n < AEC_HOP; ++n) mic[n] = echo[h * AEC_HOP + n] + (h >= 40 ? near[h * AEC_HOP + n] : 0.0f);
    const auto before = c.gains;
    process_hop(c, mic, hop_of(far, h));
    for (std::size_t k = 0; k < AEC_BINS; ++k) {
      ASSERT_GE(c.gains[k], 0.05f);
      ASSERT_LE(c.gains[k], 1.0f);
      const float room_to_move = std::max(before[k] - 0.05f, 1.0f - before[k]);
      ASSERT_LE(std::fabs(c.gains[k] - before[k]), 0.3f * room_to_move + 1e-6f) << "hop " << h << " bin " << k;
      if (c.gains[k] < 0.06f) reached_floor = true;
    }
  }
  EXPECT_TRUE(reached_floor);
}

TEST(EchoCanceller, OddLengthInputsArePaddedOrCut) {
  EchoCanceller c = echo_canceller_new();
  std::vector<float> shortm(100, 0.1f), longf(1000, 0.0f);
  auto out = process_hop(c, shortm, longf);
  EXPECT_EQ(out.size(), AEC_HOP);
}

TEST(EchoCanceller, AFarEndSilentOverTheFilterSpanPassesTheMicrophoneAndKeepsTheFilter) {
  // Noise through a room of 50 ms: the filter learns it, the far end pauses, then the
  // same far end comes back through the same room.
  const std::size_t talk = 250, pause = 40;
  auto far = room::white_noise((2 * talk + pause) * AEC_HOP, 0.3f, 11);
  std::fill(far.begin() + talk * AEC_HOP, far.begin() + (talk + pause) * AEC_HOP, 0.0f);
  auto echo = room::convolve(far, room::impulse_response(96, 2400 - 96, 0.2f, 11));
  auto near = room::white_noise(far.size(), 0.3f * std::pow(10.0f, -45.0f / 20.0f), 12);
  EchoCanceller c = echo_canceller_new();
  double mic_before = 0, out_before = 0, mic_tail = 0, out_tail = 0, mic_after = 0, out_after = 0;
  std::vector<Spectrum> weights_at_pause;  // the echo tail still teaches the filter
  for (std::size_t h = 0; h < 2 * talk + pause; ++h) {
    std::vector<float> mic(AEC_HOP);
    for (std::size_t n = 0; n < AEC_HOP; ++n) mic[n] = echo[h * AEC_HOP + n] + near[h * AEC_HOP + n];
    if (h == talk + AEC_PARTITIONS + 1) weights_at_pause = c.weights;
    const auto out = process_hop(c, mic, hop_of(far, h));
    const double m = room::energy(mic), o = room::energy(out);
    if (h >= talk - 10 && h < talk) mic_before += m, out_before += o;
    // The echo of the last sound is still in the room for the filter's span.
    if (h >= talk && h < talk + 4) mic_tail += m, out_tail += o;
    if (h >= talk + pause && h < talk + pause + 10) mic_after += m, out_after += o;
    if (h >= talk + AEC_PARTITIONS + 1 && h < talk + pause) {
      ASSERT_EQ(out, mic) << "hop " << h;
      ASSERT_EQ(c.weights, weights_at_pause) << "hop " << h;
    }
  }
  const double before_db = room::ratio_db(mic_before, out_before);
  ASSERT_GE(before_db, 20.0);
  EXPECT_GE(room::ratio_db(mic_tail, out_tail), 15.0);
  // Back at once, without learning anew: the kept filter cancels from the first hop (a new
  // one would take a second to get there).
  EXPECT_GE(room::ratio_db(mic_after, out_after), 15.0);
}

// ---- the synthetic room ----

struct RoomRun {
  double erle_db;                // microphone over output energy, 2.0 .. 2.5 s
  double erle_after_talk_db;     // the same, the 0.5 s after a double-talk stretch
  bool adapted_during_talk;
};

// Far end through a room (direct path after 2 ms, reflections decaying until `length`
// samples) plus near-end noise 45 dB down; a near-end talker louder than the far end from
// 2.5 s to 3.0 s.
RoomRun run_room(const std::vector<float>& far, std::size_t length, std::uint32_t seed) {
  const std::size_t hops = far.size() / AEC_HOP;
  const auto h = room::impulse_response(96, length - 96, 0.2f, seed);
  auto echo = room::convolve(far, h);
  auto noise = room::white_noise(far.size(), 0.3f * std::pow(10.0f, -45.0f / 20.0f), seed + 1);
  EchoCanceller c = echo_canceller_new();
  RoomRun r{0.0, 0.0, false};
  double mic_e = 0, out_e = 0, mic_e2 = 0, out_e2 = 0;
  std::vector<Spectrum> weights_at_talk;
  for (std::size_t hop = 0; hop < hops; ++hop) {
    const double t = static_cast<double>(hop * AEC_HOP) / 48000.0;
    const bool talking = t >= 2.5 && t < 3.0;
    if (hop * AEC_HOP == 120000) weights_at_talk = c.weights;
    std::vector<float> mic(AEC_HOP);
    for (std::size_t n = 0; n < AEC_HOP; ++n) {
      const std::size_t i = hop * AEC_HOP + n;
      mic[n] = echo[i] + noise[i] + (talking ? room::vowel(i, 0.6f) : 0.0f);
    }
    auto out = process_hop(c, mic, hop_of(far, hop));
    if (hop * AEC_HOP + AEC_HOP == 144000) r.adapted_during_talk = c.weights != weights_at_talk;
    if (t >= 2.0 && t < 2.5) {
      mic_e += room::energy(mic);
      out_e += room::energy(out);
    }
    if (t >= 3.1 && t < 3.6) {
      mic_e2 += room::energy(mic);
      out_e2 += room::energy(out);
    }
  }
  r.erle_db = room::ratio_db(mic_e, out_e);
  r.erle_after_talk_db = room::ratio_db(mic_e2, out_e2);
  return r;
}

TEST(EchoCancellerRoom, ReachesTwentyDbWithinTwoSecondsAndHoldsThroughDoubleTalk) {
  struct Case {
    const char* name;
    bool speech;
    std::size_t length;  // room response in samples
  };
  const Case cases[] = {{"noise, 50 ms", false, 2400}, {"noise, 150 ms", false, 7200},
                        {"speech, 50 ms", true, 2400}, {"speech, 150 ms", true, 7200}};
  std::uint32_t seed = 20;
  for (const Case& tc : cases) {
    ++seed;
    const std::size_t n = 360 * AEC_HOP;  // 3.6 s
    const auto far = tc.speech ? room::speech_like(n, 0.5f, seed) : room::white_noise(n, 0.3f, seed);
    RoomRun r = run_room(far, tc.length, seed);
    EXPECT_GE(r.erle_db, 20.0) << tc.name;
    EXPECT_GE(r.erle_after_talk_db, 20.0) << tc.name;
    EXPECT_FALSE(r.adapted_during_talk) << tc.name;
  }
}

}  // namespace
}  // namespace qx
