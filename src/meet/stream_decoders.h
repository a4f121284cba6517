// Incoming meeting video: one H.264 decoder per stream (the sending participant's id),
// the newest RGBA picture and a count per stream; plus the moving test picture that
// the meeting tests send instead of a camera, and a picture's mean brightness.
// Used by one thread only; no locks.
#ifndef QX_MEET_STREAM_DECODERS_H
#define QX_MEET_STREAM_DECODERS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/pixel_convert.h"
#include "media/h264_coder.h"

namespace qx {

// The largest picture a participant's stream may bring. Our own senders scale to 1920x1080 at
// most; a 4K camera fits; anything beyond is refused before a decoder allocates for it.
inline constexpr std::uint64_t MEET_PICTURE_PIXELS_MAX = 8'294'400;
inline constexpr std::uint64_t MEET_PICTURE_SIDE_MAX = 8192;

// True when a picture of w x h (as coded) is within the bounds above.
bool meet_picture_size_ok(std::uint64_t width, std::uint64_t height);

struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // RgbaFrame
};

struct DecoderMap {
  std::string last_error;  // "dekodieren: {}"; never cleared
  std::map<std::uint64_t, VtDecoder> decoders;
  std::map<std::uint64_t, DecodedPicture> pictures;
  std::map<std::uint64_t, std::uint64_t> decoded;
  std::uint64_t total_decoded = 0;
  std::vector<std::uint8_t> spare;  // the buffer the next picture is decoded into
  // Streams whose parameter set announced an oversized picture: their decoder is gone and
  // their units are dropped until a key unit of a sane size arrives.
  std::set<std::uint64_t> refused;
};

// Decodes one Annex-B access unit of stream `key`, creating its decoder on first use. A unit
// whose parameter set announces a picture beyond the bounds is not decoded: the stream is
// refused (one log line) until it sends a key unit of a sane size; other streams go on.
void decode_stream_frame(DecoderMap& map, std::uint64_t key, const std::uint8_t* unit, std::size_t len);
// Forgets a stream: its decoder, picture and count. Unknown keys change nothing.
void remove_stream_decoder(DecoderMap& map, std::uint64_t key);

// Releases every decoder and picture of the map.
void drop_decoder_map(DecoderMap map);

struct TestPattern {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t frame = 0;
};

// Colour bars moving 4 pixels left per picture and a white square moving 7 pixels
// right, as an Rgb24Frame; advances the frame number.
Rgb24Frame video_test_frame(TestPattern& pattern);

// Mean of R, G and B over the stream's picture, 0 (black or none) to 1 (white).
float frame_brightness(const DecoderMap& map, std::uint64_t key);

}  // namespace qx

#endif
