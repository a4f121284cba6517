// The delta encoder: compare 64x64 blocks against the reference, group the changed
// blocks into rectangles, and send them as JPEG tiles, a whole picture or nothing.
#include "media/encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qx {
namespace {

Result<Bytes> encode_rect(const DeltaEncoder& enc, const RgbRect& rect, std::uint8_t quality) {
  return enc.jpeg ? enc.jpeg(rect, quality) : jpeg_encode_rect(rect, quality);
}

// width*height*3, or nothing when it does not fit a size_t.
std::optional<std::size_t> rgb_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t{width} * height;  // u32*u32 fits 64 bits
  if (pixels > std::numeric_limits<std::size_t>::max() / 3) return std::nullopt;
  return pixels * 3;
}

// One flag per block (row-major): does any byte of the block differ from the reference?
// Each pixel row is compared whole first; only a differing row is split into the blocks
// that are not yet known to have changed.
std::vector<std::uint8_t> changed_blocks(const std::uint8_t* now, const std::uint8_t* ref, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t bw, std::uint32_t bh) {
  std::vector<std::uint8_t> flags(std::size_t{bw} * bh, 0);
  const std::size_t row_bytes = std::size_t{width} * 3;
  const std::size_t block_bytes = std::size_t{DELTA_BLOCK} * 3;
  for (std::uint32_t by = 0; by < bh; ++by) {
    std::uint8_t* row_flags = flags.data() + std::size_t{by} * bw;
    std::uint32_t open = bw;  // blocks of this row not yet marked
    const std::uint32_t y_end = std::min<std::uint32_t>(height, (by + 1) * DELTA_BLOCK);
    for (std::uint32_t y = by * DELTA_BLOCK; y < y_end && open > 0; ++y) {
      const std::size_t offset = std::size_t{y} * row_bytes;
      if (std::memcmp(now + offset, ref + offset, row_bytes) == 0) continue;
      for (std::uint32_t bx = 0; bx < bw; ++bx) {
        if (row_flags[bx]) continue;
        const std::size_t start = std::size_t{bx} * block_bytes;
        const std::size_t len = std::min(block_bytes, row_bytes - start);
        if (std::memcmp(now + offset + start, ref + offset + start, len) != 0) {
          row_flags[bx] = 1;
          --open;
        }
      }
    }
  }
  return flags;
}

struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Block rectangles in pixels, cut at the right and bottom edges; empty ones dropped.
std::vector<PixelRect> to_pixels(const std::vector<BlockRect>& blocks, std::uint32_t width,
                                 std::uint32_t height) {
  std::vector<PixelRect> out;
  out.reserve(blocks.size());
  for (const BlockRect& b : blocks) {
    const std::uint64_t x = std::uint64_t{b.x} * DELTA_BLOCK;
    const std::uint64_t y = std::uint64_t{b.y} * DELTA_BLOCK;
    if (x >= width || y >= height) continue;
    const std::uint64_t w = std::min<std::uint64_t>(width - x, std::uint64_t{b.width} * DELTA_BLOCK);
    const std::uint64_t h = std::min<std::uint64_t>(height - y, std::uint64_t{b.height} * DELTA_BLOCK);
    if (w == 0 || h == 0) continue;
    out.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(w),
                   static_cast<std::uint32_t>(h)});
  }
  return out;
}

EncodedFrame nothing() { return EncodedFrame{}; }

}  // namespace

std::vector<BlockRect> changed_rectangles(std::span<const std::uint8_t> changed, std::uint32_t bw,
                                          std::uint32_t bh) {
  std::vector<BlockRect> open, next, closed;
  if (changed.size() < std::size_t{bw} * bh) return closed;
  for (std::uint32_t by = 0; by < bh; ++by) {
    const std::uint8_t* row = changed.data() + std::size_t{by} * bw;
    next.clear();
    std::uint32_t bx = 0;
    while (bx < bw) {
      if (!row[bx]) {
        ++bx;
        continue;
      }
      const std::uint32_t start = bx;
      while (bx < bw && row[bx]) ++bx;
      const std::uint32_t run = bx - start;
      auto above = std::find_if(open.begin(), open.end(), [&](const BlockRect& r) {
        return r.x == start && r.width == run && r.y + r.height == by;
      });
      if (above != open.end()) {
        BlockRect grown = *above;
        open.erase(above);
        grown.height += 1;
        next.push_back(grown);
      } else {
        next.push_back(BlockRect{start, by, run, 1});
      }
    }
    closed.insert(closed.end(), open.begin(), open.end());
    std::swap(open, next);
  }
  closed.insert(closed.end(), open.begin(), open.end());
  return closed;
}

void set_quality(DeltaEncoder& enc, std::uint8_t full_quality, std::uint8_t tile_quality) {
  if (full_quality == enc.full_quality && tile_quality == enc.tile_quality) return;
  enc.full_quality = full_quality;
  enc.tile_quality = tile_quality;
  clear_reference(enc);
}

void clear_reference(DeltaEncoder& enc) {
  enc.prev.clear();
  enc.width = 0;
  enc.height = 0;
}

EncodedFrame encode_full_frame(DeltaEncoder& enc, std::span<const std::uint8_t> rgb, std::uint32_t width,
                               std::uint32_t height) {
  const auto need = rgb_size(width, height);
  if (!need || rgb.size() != *need) return nothing();
  auto jpeg = encode_rect(enc, RgbRect{rgb.data(), std::size_t{width} * 3, width, height}, enc.full_quality);
  if (!jpeg) return nothing();
  enc.prev.assign(rgb.begin(), rgb.end());
  enc.width = width;
  enc.height = height;
  EncodedFrame out;
  out.parts = 1;
  out.bytes = jpeg->size();
  out.changed = 1.0f;
  out.full = true;
  out.message = msg::JpegFrame{width, height, std::move(*jpeg)};
  return out;
}

EncodedFrame encode_delta_frame(DeltaEncoder& enc, std::span<const std::uint8_t> rgb, std::uint32_t width,
                                std::uint32_t height) {
  if (width != enc.width || height != enc.height || rgb.size() != enc.prev.size()) {
    return encode_full_frame(enc, rgb, width, height);
  }
  const auto need = rgb_size(width, height);
  if (!need || rgb.size() < *need) {
    // A short picture is never tiled: the whole picture is tried (and its JPEG refuses it).
    EncodedFrame out = encode_full_frame(enc, rgb, width, height);
    out.changed = 1.0f;
    return out;
  }

  const std::uint32_t bw = width / DELTA_BLOCK + (width % DELTA_BLOCK != 0);
  const std::uint32_t bh = height / DELTA_BLOCK + (height % DELTA_BLOCK != 0);
  const auto flags = changed_blocks(rgb.data(), enc.prev.data(), width, height, bw, bh);
  const auto rects = to_pixels(changed_rectangles(flags, bw, bh), width, height);
  if (rects.empty()) return nothing();

  std::uint64_t area = 0;
  for (const PixelRect& r : rects) area += std::uint64_t{r.width} * r.height;
  const float changed =
      static_cast<float>(area) / std::max(static_cast<float>(width) * static_cast<float>(height), 1.0f);

  if (changed > DELTA_MAX_CHANGED || rects.size() > DELTA_MAX_RECTANGLES) {
    EncodedFrame out = encode_full_frame(enc, rgb, width, height);
    out.changed = changed;
    return out;
  }

  // Unchanged blocks already equal the reference byte for byte, so the reference becomes
  // the new picture by copying the rectangles whose tile went out. A rectangle whose JPEG
  // failed keeps the old reference there: it differs again next time and is sent then.
  const std::size_t pitch = std::size_t{width} * 3;
  msg::DeltaTiles tiles{width, height, {}};
  std::size_t bytes = 0;
  for (const PixelRect& r : rects) {
    const std::size_t offset = std::size_t{r.y} * pitch + std::size_t{r.x} * 3;
    auto jpeg = encode_rect(enc, RgbRect{rgb.data() + offset, pitch, r.width, r.height}, enc.tile_quality);
    if (!jpeg) continue;
    for (std::uint32_t row = 0; row < r.height; ++row) {
      const std::size_t at = offset + std::size_t{row} * pitch;
      std::memcpy(enc.prev.data() + at, rgb.data() + at, std::size_t{r.width} * 3);
    }
    bytes += jpeg->size();
    tiles.tiles.push_back(Tile{std::move(*jpeg), r.x, r.y, r.width, r.height});
  }
  if (tiles.tiles.empty()) return nothing();

  EncodedFrame out;
  out.parts = tiles.tiles.size();
  out.bytes = bytes;
  out.changed = changed;
  out.full = false;
  out.message = std::move(tiles);
  return out;
}

}  // namespace qx
