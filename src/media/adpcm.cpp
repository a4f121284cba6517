/*
 * Codes 16-bit samples as 4-bit differences from a running prediction, and turns such codes back
 * into samples. Encoding and decoding both drive a Coder, which holds the prediction and the index
 * of the current step size. The encoder applies each code it picks to its own state, so it
 * measures the next difference from the value the decoder will have, and rounding errors do not
 * add up.
 */
#include "media/adpcm.h"

#include <algorithm>
#include <array>

namespace qx {

namespace {

// Each step is roughly a tenth larger than the one before, so eight places up about double it:
// entry 24 is 73, entry 32 is 157.
constexpr std::array<std::int32_t, 89> STEP_TABLE = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Bit 8 is the sign and does not affect the step, so the second half repeats the first. Small
// differences narrow the step slowly, large ones widen it fast.
constexpr std::array<std::int32_t, 16> INDEX_TABLE = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::int32_t MAX_INDEX = 88;

std::int32_t clamp_sample(std::int32_t v) { return std::clamp<std::int32_t>(v, -32768, 32767); }

// The predictor step of one code: the same arithmetic on both sides.
struct Coder {
  std::int32_t predictor = 0;
  std::int32_t index = ADPCM_START_INDEX;

  void apply(std::uint8_t code) {
    std::int32_t step = STEP_TABLE[static_cast<std::size_t>(index)];
    // The added eighth of a step puts the result near the middle of the range that the code stands
    // for.
    std::int32_t v = step >> 3;
    if (code & 4) v += step;
    if (code & 2) v += step >> 1;
    if (code & 1) v += step >> 2;
    predictor = clamp_sample((code & 8) ? predictor - v : predictor + v);
    index = std::clamp<std::int32_t>(index + INDEX_TABLE[code & 15], 0, MAX_INDEX);
  }

  // Picks the bits greedily, largest part first. From predictor 0 and index 24 (step 73), sample
  // 100 sets bit 4 and leaves 27, which is below 36 but not below 18, so the code is 5. apply then
  // gives 9 + 73 + 18 = 100 and moves the index to 28.
  std::uint8_t encode(std::int16_t x) {
    std::int32_t step = STEP_TABLE[static_cast<std::size_t>(index)];
    std::int32_t d = static_cast<std::int32_t>(x) - predictor;
    std::uint8_t code = 0;
    std::int32_t a = d < 0 ? -d : d;
    if (a >= step) {
      code |= 4;
      a -= step;
    }
    if (a >= step >> 1) {
      code |= 2;
      a -= step >> 1;
    }
    if (a >= step >> 2) code |= 1;
    if (d < 0) code |= 8;
    apply(code);
    return code;
  }
};

}  // namespace

Bytes adpcm_encode(std::span<const std::int16_t> samples, std::vector<std::int16_t>* predictors) {
  Bytes out;
  out.reserve(ADPCM_HEADER_BYTES + 240);
  // The first sample is in the header and is coded again as the first code. Its difference is 0,
  // so the code is 0 and the predictor moves up by 73 >> 3 = 9, unless limited.
  std::int16_t first = samples.empty() ? 0 : samples.front();
  auto u = static_cast<std::uint16_t>(first);
  out.push_back(static_cast<std::uint8_t>(u & 0xFF));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
  out.push_back(ADPCM_START_INDEX);
  if (predictors) {
    predictors->clear();
    predictors->reserve(samples.size());
  }
  Coder coder{first, ADPCM_START_INDEX};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint8_t code = coder.encode(samples[i]);
    if (predictors) predictors->push_back(static_cast<std::int16_t>(coder.predictor));
    // An even sample opens a byte and an odd one fills its high half. After an odd count the last
    // high half stays 0 and decodes as one extra sample.
    if (i % 2 == 0) {
      out.push_back(code);
    } else {
      out.back() = static_cast<std::uint8_t>(out.back() | (code << 4));
    }
  }
  return out;
}

std::vector<std::int16_t> adpcm_decode(std::span<const std::uint8_t> block) {
  std::vector<std::int16_t> out;
  if (block.size() < ADPCM_HEADER_BYTES) return out;
  auto first = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0] | (block[1] << 8)));
  // The index comes from the received block; without the limit it could read past the end of
  // STEP_TABLE.
  Coder coder{first, std::min<std::int32_t>(block[2], MAX_INDEX)};
  out.reserve(2 * (block.size() - ADPCM_HEADER_BYTES));
  for (std::size_t i = ADPCM_HEADER_BYTES; i < block.size(); ++i) {
    coder.apply(block[i] & 0x0F);
    out.push_back(static_cast<std::int16_t>(coder.predictor));
    coder.apply(block[i] >> 4);
    out.push_back(static_cast<std::int16_t>(coder.predictor));
  }
  return out;
}

}  // namespace qx
