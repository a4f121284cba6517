/*
 * Checks the ADPCM coder from both ends: fixed blocks pin the byte layout, and generated frames
 * pin the agreement between encoder and decoder. A block is a three-byte header, the starting
 * predictor and the step index, followed by one 4-bit code per sample, low nibble first. The
 * decoder rebuilds the encoder's predictor from those codes, so decoded samples are compared with
 * the predictors and not with the input.
 */
#include "media/adpcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qx {
namespace {

TEST(Adpcm, SilentFrameGivesKnownBlockAndSamples) {
  std::vector<std::int16_t> zeros(480, 0);
  Bytes block = adpcm_encode(zeros);
  // 3 header bytes plus 480 / 2 code bytes.
  ASSERT_EQ(block.size(), 243u);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 7), (Bytes{0x00, 0x00, 0x18, 0x80, 0x08, 0x80, 0x08}));
  std::vector<std::int16_t> decoded = adpcm_decode(block);
  ASSERT_EQ(decoded.size(), 480u);
  // Silence does not decode to zeros: even the smallest code moves the predictor a little, so it
  // swings around 0 while the step shrinks.
  EXPECT_EQ(std::vector<std::int16_t>(decoded.begin(), decoded.begin() + 10),
            (std::vector<std::int16_t>{9, 1, -6, 0, 6, 1, -4, 0, 4, 1}));
}

TEST(Adpcm, OddLengthBlockCarriesAZeroHighNibble) {
  std::vector<std::int16_t> fives{5, 5, 5};
  Bytes block = adpcm_encode(fives);
  EXPECT_EQ(block, (Bytes{0x05, 0x00, 0x18, 0x80, 0x08}));
  // Three samples fill one and a half bytes; the padding nibble decodes as a fourth sample, here
  // 5.
  EXPECT_EQ(adpcm_decode(block), (std::vector<std::int16_t>{14, 6, -1, 5}));
}

TEST(Adpcm, EmptyFrameIsHeaderOnlyAndDecodesToNothing) {
  Bytes block = adpcm_encode({});
  EXPECT_EQ(block, (Bytes{0x00, 0x00, 0x18}));
  EXPECT_TRUE(adpcm_decode(block).empty());
}

TEST(Adpcm, BlocksShorterThanTheHeaderDecodeToNothing) {
  for (std::size_t n = 0; n < 3; ++n) {
    Bytes block(n, 0x7F);
    EXPECT_TRUE(adpcm_decode(block).empty()) << n << " bytes";
  }
}

TEST(Adpcm, StepIndexAbove88DecodesAs88) {
  // 200 lies outside the step indexes 0 to 88 and must be limited before it selects a step.
  Bytes high{0x10, 0x00, 200, 0x77, 0x99, 0xF0};
  Bytes at88{0x10, 0x00, 88, 0x77, 0x99, 0xF0};
  EXPECT_EQ(adpcm_decode(high), adpcm_decode(at88));
  // Index 88 is the largest step: the first code 7 moves the predictor by its full range.
  EXPECT_EQ(adpcm_decode(at88).front(), 32767);
}

// The decoder must reproduce the encoder's own predictor exactly, or the two sides drift
// apart; frames cover silence, noise, full-scale swings (predictor clamps) and odd lengths.
TEST(Adpcm, DecoderFollowsTheEncodersPredictor) {
  // The fixed seed gives the same noise frames on each run.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<std::vector<std::int16_t>> frames;
  for (std::size_t n : {1u, 2u, 479u, 480u, 481u}) {
    std::vector<std::int16_t> f(n);
    for (auto& s : f) s = static_cast<std::int16_t>(any(rng));
    frames.push_back(f);
  }
  std::vector<std::int16_t> swing(480);
  // Seven samples at one extreme, then seven at the other.
  for (std::size_t i = 0; i < swing.size(); ++i) swing[i] = (i / 7) % 2 ? 32767 : -32768;
  frames.push_back(swing);
  std::vector<std::int16_t> sine(480);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<std::int16_t>(9000.0 * std::sin(i * 0.05));
  frames.push_back(sine);

  for (const auto& frame : frames) {
    std::vector<std::int16_t> predictors;
    Bytes block = adpcm_encode(frame, &predictors);
    // The code bytes round up: 481 samples need 3 + 241 = 244 bytes.
    ASSERT_EQ(block.size(), 3 + (frame.size() + 1) / 2);
    ASSERT_EQ(predictors.size(), frame.size());
    std::vector<std::int16_t> decoded = adpcm_decode(block);
    ASSERT_EQ(decoded.size(), frame.size() + frame.size() % 2) << "odd lengths decode one extra sample";
    // Cuts off the padding sample of an odd frame before comparing.
    EXPECT_EQ(std::vector<std::int16_t>(decoded.begin(), decoded.begin() + static_cast<long>(frame.size())), predictors);
    EXPECT_EQ(adpcm_encode(frame), block) << "encoding is deterministic";
  }
}

TEST(Adpcm, SmoothSignalSurvivesCoding) {
  std::vector<std::int16_t> sine(480);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<std::int16_t>(8000.0 * std::sin(i * 0.1151917));
  std::vector<std::int16_t> decoded = adpcm_decode(adpcm_encode(sine));
  double err = 0;
  // Leaves out the first 40 samples, where the step is still growing; the remaining 440 are the
  // divisor below.
  for (std::size_t i = 40; i < sine.size(); ++i) err += std::abs(decoded[i] - sine[i]);
  EXPECT_LT(err / 440.0, 400.0) << "mean error once the step size has adapted";
}

}  // namespace
}  // namespace qx
