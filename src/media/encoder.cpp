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
// Only blocks flagged in `only` are compared (all of them without it). Without `only`, each
// pixel row is compared whole first; only a differing row is split into the blocks that are
// not yet known to have changed.
std::vector<std::uint8_t> changed_blocks(const std::uint8_t* now, const std::uint8_t* ref, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t bw, std::uint32_t bh,
                                         const std::uint8_t* only, std::size_t& compared) {
  std::vector<std::uint8_t> flags(std::size_t{bw} * bh, 0);
  const std::size_t row_bytes = std::size_t{width} * 3;
  const std::size_t block_bytes = std::size_t{DELTA_BLOCK} * 3;
  compared = 0;
  for (std::uint32_t by = 0; by < bh; ++by) {
    std::uint8_t* row_flags = flags.data() + std::size_t{by} * bw;
    const std::uint8_t* row_only = only ? only + std::size_t{by} * bw : nullptr;
    std::uint32_t open = row_only ? static_cast<std::uint32_t>(std::count(row_only, row_only + bw, 1)) : bw;
    compared += open;
    const std::uint32_t y_end = std::min<std::uint32_t>(height, (by + 1) * DELTA_BLOCK);
    for (std::uint32_t y = by * DELTA_BLOCK; y < y_end && open > 0; ++y) {
      const std::size_t offset = std::size_t{y} * row_bytes;
      if (!row_only && std::memcmp(now + offset, ref + offset, row_bytes) == 0) continue;
      for (std::uint32_t bx = 0; bx < bw; ++bx) {
        if (row_flags[bx] || (row_only && !row_only[bx])) continue;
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

std::uint32_t blocks_across(std::uint32_t pixels) { return pixels / DELTA_BLOCK + (pixels % DELTA_BLOCK != 0); }

// Flags the blocks a rectangle of pixels touches (cut at the picture's edges).
void mark_blocks(std::vector<std::uint8_t>& map, std::uint32_t width, std::uint32_t height, const PixelRect& r) {
  if (r.width == 0 || r.height == 0 || r.x >= width || r.y >= height) return;
  const std::uint32_t bw = blocks_across(width);
  const std::uint64_t right = std::min<std::uint64_t>(width, std::uint64_t{r.x} + r.width);
  const std::uint64_t bottom = std::min<std::uint64_t>(height, std::uint64_t{r.y} + r.height);
  const std::uint32_t bx_end = static_cast<std::uint32_t>((right + DELTA_BLOCK - 1) / DELTA_BLOCK);
  const std::uint32_t by_end = static_cast<std::uint32_t>((bottom + DELTA_BLOCK - 1) / DELTA_BLOCK);
  for (std::uint32_t by = r.y / DELTA_BLOCK; by < by_end; ++by)
    for (std::uint32_t bx = r.x / DELTA_BLOCK; bx < bx_end; ++bx) map[std::size_t{by} * bw + bx] = 1;
}

// After a whole picture: nothing owed, the full-compare count starts again.
void settle(DeltaEncoder& enc) {
  enc.owed.assign(std::size_t{blocks_across(enc.width)} * blocks_across(enc.height), 0);
  enc.owed_all = false;
  enc.since_full_compare = 0;
}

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
  enc.owed.clear();
  enc.owed_all = true;
}

void note_changes(DeltaEncoder& enc, const ChangedAreas& changes, std::uint32_t width, std::uint32_t height) {
  const std::size_t blocks = std::size_t{blocks_across(enc.width)} * blocks_across(enc.height);
  if (!changes || width != enc.width || height != enc.height || enc.owed.size() != blocks) {
    enc.owed_all = true;
    return;
  }
  for (const PixelRect& r : *changes) mark_blocks(enc.owed, width, height, r);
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
  settle(enc);
  EncodedFrame out;
  out.parts = 1;
  out.bytes = jpeg->size();
  out.changed = 1.0f;
  out.full = true;
  out.message = msg::JpegFrame{width, height, std::move(*jpeg)};
  return out;
}

EncodedFrame encode_delta_frame(DeltaEncoder& enc, std::span<const std::uint8_t> rgb, std::uint32_t width,
                                std::uint32_t height, const ChangedAreas& changes) {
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

  const std::uint32_t bw = blocks_across(width);
  const std::uint32_t bh = blocks_across(height);
  note_changes(enc, changes, width, height);
  const bool compare_all = enc.owed_all || ++enc.since_full_compare >= DELTA_FULL_COMPARE_EVERY;
  if (compare_all) enc.since_full_compare = 0;
  const auto compare_start = std::chrono::steady_clock::now();
  std::size_t compared = 0;
  const auto flags =
      changed_blocks(rgb.data(), enc.prev.data(), width, height, bw, bh, compare_all ? nullptr : enc.owed.data(), compared);
  const auto compare_time = std::chrono::steady_clock::now() - compare_start;
  // Compared blocks are settled: a changed one goes out below or is owed again.
  std::fill(enc.owed.begin(), enc.owed.end(), 0);
  enc.owed_all = false;
  const auto rects = to_pixels(changed_rectangles(flags, bw, bh), width, height);
  auto timed = [&](EncodedFrame out) {
    out.compared_blocks = compared;
    out.compare_time = std::chrono::duration_cast<std::chrono::nanoseconds>(compare_time);
    return out;
  };
  if (rects.empty()) return timed(nothing());

  std::uint64_t area = 0;
  for (const PixelRect& r : rects) area += std::uint64_t{r.width} * r.height;
  const float changed =
      static_cast<float>(area) / std::max(static_cast<float>(width) * static_cast<float>(height), 1.0f);

  if (changed > DELTA_MAX_CHANGED || rects.size() > DELTA_MAX_RECTANGLES) {
    EncodedFrame out = encode_full_frame(enc, rgb, width, height);
    if (!out.message) enc.owed_all = true;  // the reference stays old everywhere
    out.changed = changed;
    return timed(std::move(out));
  }

  // Unchanged blocks already equal the reference byte for byte, so the reference becomes
  // the new picture by copying the rectangles whose tile went out. A rectangle whose JPEG
  // failed keeps the old reference there and is owed: it is compared and sent next time.
  const std::size_t pitch = std::size_t{width} * 3;
  msg::DeltaTiles tiles{width, height, {}};
  std::size_t bytes = 0;
  for (const PixelRect& r : rects) {
    const std::size_t offset = std::size_t{r.y} * pitch + std::size_t{r.x} * 3;
    auto jpeg = encode_rect(enc, RgbRect{rgb.data() + offset, pitch, r.width, r.height}, enc.tile_quality);
    if (!jpeg) {
      mark_blocks(enc.owed, width, height, r);
      continue;
    }
    for (std::uint32_t row = 0; row < r.height; ++row) {
      const std::size_t at = offset + std::size_t{row} * pitch;
      std::memcpy(enc.prev.data() + at, rgb.data() + at, std::size_t{r.width} * 3);
    }
    bytes += jpeg->size();
    tiles.tiles.push_back(Tile{std::move(*jpeg), r.x, r.y, r.width, r.height});
  }
  if (tiles.tiles.empty()) return timed(nothing());

  EncodedFrame out;
  out.parts = tiles.tiles.size();
  out.bytes = bytes;
  out.changed = changed;
  out.full = false;
  out.message = std::move(tiles);
  return timed(std::move(out));
}

}  // namespace qx
