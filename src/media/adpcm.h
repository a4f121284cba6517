// IMA ADPCM blocks of the session sound.
//
// Block layout: first sample (i16 LE, the predictor's start), step index (u8, the encoder
// writes 24), then one 4-bit code per sample, the first sample included, two per byte, the
// earlier sample in the low nibble. Each block starts afresh; no state runs between blocks.
// 480 samples give 243 bytes; no samples give 00 00 18.
#ifndef QX_MEDIA_ADPCM_H
#define QX_MEDIA_ADPCM_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/session_msg.h"

namespace qx {

inline constexpr std::uint8_t ADPCM_START_INDEX = 24;
inline constexpr std::size_t ADPCM_HEADER_BYTES = 3;

// Encodes samples into one block. When `predictors` is given, it receives the encoder's
// predictor after each sample (what a decoder will output).
Bytes adpcm_encode(std::span<const std::int16_t> samples, std::vector<std::int16_t>* predictors = nullptr);

// Decodes one block into 2 * (size - 3) samples; a block shorter than 3 bytes gives none.
// A step index above 88 counts as 88.
std::vector<std::int16_t> adpcm_decode(std::span<const std::uint8_t> block);

}  // namespace qx

#endif
