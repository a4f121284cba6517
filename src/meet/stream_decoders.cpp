#include "meet/stream_decoders.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/avcodec_annexb.h"

namespace qx {

namespace {

// Size a decoder reports before its first picture.
constexpr std::uint32_t INITIAL_WIDTH = 640;
constexpr std::uint32_t INITIAL_HEIGHT = 360;

enum class UnitSize { NoParameterSet, Sane, TooLarge };

// What the unit's sequence parameter sets announce: any one beyond the bounds refuses the unit
// (its size goes to `too_large`). An unreadable set is left to the decoder, which refuses it.
UnitSize announced_size(const std::uint8_t* unit, std::size_t len, annexb::SpsSize& too_large) {
  UnitSize out = UnitSize::NoParameterSet;
  for (auto nal : annexb::split_nal_units({unit, len})) {
    if (annexb::nal_type(nal) != annexb::NAL_SPS) continue;
    const auto size = annexb::sps_coded_size(nal);
    if (!size) continue;
    if (!meet_picture_size_ok(size->width, size->height)) {
      too_large = *size;
      return UnitSize::TooLarge;
    }
    out = UnitSize::Sane;
  }
  return out;
}

}  // namespace

bool meet_picture_size_ok(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= MEET_PICTURE_SIDE_MAX && height <= MEET_PICTURE_SIDE_MAX &&
         width * height <= MEET_PICTURE_PIXELS_MAX;
}

void decode_stream_frame(DecoderMap& map, std::uint64_t key, const std::uint8_t* unit, std::size_t len) {
  annexb::SpsSize announced;
  const UnitSize size = announced_size(unit, len, announced);
  if (size == UnitSize::TooLarge) {
    if (map.refused.insert(key).second) {
      map.last_error = fmt::format("dekodieren: Bild von #{} zu gross ({}x{}), warte auf ein Schluesselbild", key,
                                   announced.width, announced.height);
      std::fprintf(stderr, "meet: %s\n", map.last_error.c_str());
    }
    map.decoders.erase(key);  // its parameter sets must not outlive the refusal
    return;
  }
  if (map.refused.contains(key)) {
    if (size != UnitSize::Sane) return;  // still waiting for a key unit
    map.refused.erase(key);
  }
  auto it = map.decoders.find(key);
  if (it == map.decoders.end()) {
    VtDecoder fresh;
    fresh.width = INITIAL_WIDTH;
    fresh.height = INITIAL_HEIGHT;
    it = map.decoders.emplace(key, std::move(fresh)).first;
  }
  // Decoded into a spare buffer; a new picture swaps places with the stream's old one,
  // which becomes the next spare (no allocation per picture at a steady size).
  std::vector<std::uint8_t>& rgba = map.spare;
  auto result = vt_decode(it->second, unit, len, rgba);
  if (!result) {
    map.last_error = "dekodieren: " + result.error();
    return;
  }
  if (!*result) return;
  DecodedPicture& pic = map.pictures[key];
  pic.width = (*result)->width;
  pic.height = (*result)->height;
  pic.rgba.swap(rgba);
  ++map.decoded[key];
  ++map.total_decoded;
}

void remove_stream_decoder(DecoderMap& map, std::uint64_t key) {
  map.decoders.erase(key);
  map.pictures.erase(key);
  map.decoded.erase(key);
  map.refused.erase(key);
}

void drop_decoder_map(DecoderMap map) { (void)map; }

Rgb24Frame video_test_frame(TestPattern& p) {
  static constexpr std::uint8_t BARS[6][3] = {{220, 40, 40},  {220, 200, 40}, {40, 200, 80},
                                               {40, 160, 220}, {140, 60, 200}, {230, 230, 230}};
  const std::uint32_t W = p.width, H = p.height;
  const std::uint64_t n = p.frame;
  Rgb24Frame out;
  out.width = W;
  out.height = H;
  out.data.resize(std::size_t{W} * H * 3);
  if (W > 0 && H > 0) {
    // One row of bars, copied to every row.
    std::uint8_t* row0 = out.data.data();
    for (std::uint64_t x = 0; x < W; ++x) {
      const std::uint8_t* c = BARS[((4 * n + x) / 80) % 6];
      std::copy(c, c + 3, row0 + x * 3);
    }
    for (std::uint32_t y = 1; y < H; ++y) std::copy(row0, row0 + std::size_t{W} * 3, row0 + std::size_t{y} * W * 3);
  }
  const std::uint32_t s = std::max<std::uint32_t>(std::min(W, H) / 6, 4);
  const std::uint32_t left = s < W ? static_cast<std::uint32_t>((7 * n) % (W - s)) : 0;
  const std::uint32_t top = s <= H ? (H - s) / 2 : 0;
  const std::uint32_t bottom = std::min<std::uint64_t>(H, std::uint64_t{top} + s);
  const std::uint32_t right = std::min<std::uint64_t>(W, std::uint64_t{left} + s);
  for (std::uint32_t y = top; y < bottom; ++y) {
    std::uint8_t* row = out.data.data() + std::size_t{y} * W * 3;
    std::fill(row + std::size_t{left} * 3, row + std::size_t{right} * 3, std::uint8_t{255});
  }
  ++p.frame;
  return out;
}

float frame_brightness(const DecoderMap& map, std::uint64_t key) {
  const auto it = map.pictures.find(key);
  if (it == map.pictures.end() || it->second.rgba.empty()) return 0.0f;
  const std::vector<std::uint8_t>& px = it->second.rgba;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 4 <= px.size(); i += 4) sum += std::uint64_t{px[i]} + px[i + 1] + px[i + 2];
  const float pixels = static_cast<float>(std::max<std::size_t>(px.size() / 4, 1));
  return static_cast<float>(sum) / pixels / 765.0f;
}

}  // namespace qx
