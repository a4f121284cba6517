// Still pictures for the host's picture stream: one whole JPEG, JPEG tiles of the
// 64x64 blocks that changed since the last picture that went out, or nothing.
//
//   jpeg_encode          RGB picture -> baseline JPEG (libjpeg-turbo)
//   encode_full_frame    the whole picture as one JpegFrame
//   encode_delta_frame   whole picture, DeltaTiles or nothing; compares only where the
//                        picture may have changed when the caller knows where that is
//   note_changes         where a picture that was not coded changed (owed to the next one)
//   set_quality          the set-quality rule (changed qualities empty the reference)
//   clear_reference      a key-frame request: the next picture goes out whole
//   changed_rectangles   block map -> rectangles (the tiling rule, pure)
//
// The downscale from captured 4-byte pixels (rgba_to_rgb_scaled) lives with the
// pixel conversions in media/pixel_convert.h.
#ifndef QX_MEDIA_ENCODER_H
#define QX_MEDIA_ENCODER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/session_msg.h"
#include "core/shared.h"

namespace qx {

inline constexpr std::uint32_t DELTA_BLOCK = 64;        // block edge in pixels
inline constexpr float DELTA_MAX_CHANGED = 0.6f;        // above: one whole picture
inline constexpr std::size_t DELTA_MAX_RECTANGLES = 96; // above: one whole picture
// Every so many pictures every block is compared, whatever the pictures' change reports
// said: a change the display failed to report reaches the viewer within this many pictures.
inline constexpr std::uint32_t DELTA_FULL_COMPARE_EVERY = 60;

// Where a picture may differ from the picture before it, in its pixels; nothing: anywhere.
using ChangedAreas = std::optional<std::vector<PixelRect>>;

// A rectangle of an RGB picture (3 bytes per pixel) whose rows are `pitch` bytes apart.
struct RgbRect {
  const std::uint8_t* pixels = nullptr;
  std::size_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The JPEG call of the encoder: a rectangle at a quality (1..100) -> JPEG bytes.
using JpegRectFn = Result<Bytes> (*)(const RgbRect& rect, std::uint8_t quality);

// State of one host picture stream.
struct DeltaEncoder {
  Bytes prev;                    // the last Rgb24Frame that went out: the reference
  std::uint32_t width = 0;       // of prev
  std::uint32_t height = 0;
  std::uint8_t full_quality = 62;
  std::uint8_t tile_quality = 72;
  JpegRectFn jpeg = nullptr;     // test seam; nullptr = libjpeg-turbo
  // Blocks (row-major over prev) the next picture must compare: changes reported since the
  // last compare and tiles whose JPEG failed. `owed_all`: every block.
  std::vector<std::uint8_t> owed;
  bool owed_all = true;
  std::uint32_t since_full_compare = 0;  // pictures compared in part since the last full compare
};

struct EncodedFrame {
  std::optional<SessionMsg> message;  // msg::JpegFrame, msg::DeltaTiles, or none
  std::size_t parts = 0;              // 1 whole picture, n tiles, 0 none
  std::size_t bytes = 0;              // JPEG bytes in total
  float changed = 0.0f;               // share of the area that changed, 0..1
  bool full = false;                  // a whole picture was encoded
  std::size_t compared_blocks = 0;    // blocks compared against the reference
  std::chrono::nanoseconds compare_time{0};  // spent comparing
};

// A rectangle in blocks.
struct BlockRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const BlockRect&) const = default;
};

// One baseline JPEG (three 8-bit components) of an RGB picture of exactly
// width*height*3 bytes; width and height 1..65535. Quality 0 counts as 1, above 100 as 100.
Result<Bytes> jpeg_encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                          std::uint8_t quality);
// The same for a rectangle inside a larger picture (no copy of its rows).
Result<Bytes> jpeg_encode_rect(const RgbRect& rect, std::uint8_t quality);

// The whole picture as one JPEG at full_quality; on success it becomes the reference.
EncodedFrame encode_full_frame(DeltaEncoder& enc, std::span<const std::uint8_t> rgb, std::uint32_t width,
                               std::uint32_t height);

// A whole picture (new size, empty reference, > 60 % changed or more than 96 rectangles),
// the changed tiles, or nothing when no block changed. `changes` says where this picture may
// differ from the previous one handed here or to note_changes: only the blocks they touch (and
// the blocks still owed) are compared, except on every DELTA_FULL_COMPARE_EVERY-th picture.
EncodedFrame encode_delta_frame(DeltaEncoder& enc, std::span<const std::uint8_t> rgb, std::uint32_t width,
                                std::uint32_t height, const ChangedAreas& changes = std::nullopt);

// For a width x height picture that is not coded: its changes are compared with the next one.
void note_changes(DeltaEncoder& enc, const ChangedAreas& changes, std::uint32_t width, std::uint32_t height);

// Stores both qualities; when either differs from the stored one the reference is emptied.
void set_quality(DeltaEncoder& enc, std::uint8_t full_quality, std::uint8_t tile_quality);

// Empties the reference: the next picture goes out whole.
void clear_reference(DeltaEncoder& enc);

// Rectangles of a block map (row-major, bw x bh flags): runs of changed blocks per row,
// a rectangle grows downwards only under a run with the same left edge and width.
// Closed rectangles in the order they closed, then the ones open after the last row.
std::vector<BlockRect> changed_rectangles(std::span<const std::uint8_t> changed, std::uint32_t bw,
                                          std::uint32_t bh);

}  // namespace qx

#endif
