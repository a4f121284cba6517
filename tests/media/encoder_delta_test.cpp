// The delta encoder: which rectangles go out, when a whole picture replaces tiles,
// and that a viewer applying what it receives ends up with the new picture.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <random>

#include "media/encoder.h"

namespace qx {
namespace {

// An RGB picture with a smooth gradient, so JPEG errors stay small.
struct Picture {
  // Pixels are packed R, G, B with no row padding, so rgb holds width * height * 3 bytes and can
  // go straight to the encoder.
  std::uint32_t width = 0, height = 0;
  Bytes rgb;
  Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgb(std::size_t{w} * h * 3) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = at(x, y);
        // Integer division keeps the ramp inside a byte: at width 640 the last column gives 639 *
        // 255 / 640 = 254.
        p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w, 1u));
        p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h, 1u));
        p[2] = 96;
      }
  }
  // No bounds check: x and y must lie inside the picture. Widening y first makes the offset
  // arithmetic run in size_t.
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return rgb.data() + (std::size_t{y} * width + x) * 3; }
  // Flips the top bit of every byte in the rectangle: a change no JPEG error hides.
  void flip(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    // The XOR moves each byte by exactly 128 and is its own inverse, so flipping the same area
    // twice restores it. The rectangle is not clipped; callers keep it inside the picture.
    for (std::uint32_t yy = y; yy < y + h; ++yy)
      for (std::uint32_t xx = x; xx < x + w; ++xx)
        for (int c = 0; c < 3; ++c) at(xx, yy)[c] ^= 0x80;
  }
  // Takes block coordinates and clips at the right and bottom edges: in a 480-high picture, block
  // row 7 starts at 448 and is 32 high. The block's origin must be inside the picture, or the
  // unsigned subtraction wraps.
  void flip_block(std::uint32_t bx, std::uint32_t by) {
    flip(bx * 64, by * 64, std::min(64u, width - bx * 64), std::min(64u, height - by * 64));
  }
};

// Returns packed RGB and reports the size through w and h. The header has to be read first because
// it supplies the size of the output buffer; pitch 0 means rows of w * 3 bytes. It uses EXPECT
// because ASSERT needs a function returning void.
Bytes decode_rgb(const Bytes& jpeg, int& w, int& h) {
  tjhandle d = tjInitDecompress();
  int sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  Bytes out(std::size_t(w) * h * 3);
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), out.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  return out;
}

// Needs a frame whose message is set; std::get throws if the message holds a whole picture
// instead. The reference points into f, so f must outlive it.
const msg::DeltaTiles& tiles_of(const EncodedFrame& f) { return std::get<msg::DeltaTiles>(*f.message); }

// The defaulted comparison lets whole vectors of rectangles be compared with EXPECT_EQ.
struct Rect {
  std::uint32_t x, y, w, h;
  bool operator==(const Rect&) const = default;
};
// Keeps the order of the tiles in the message, so comparisons against it check order as well as
// content.
std::vector<Rect> rects_of(const EncodedFrame& f) {
  std::vector<Rect> out;
  for (const Tile& t : tiles_of(f).tiles) out.push_back({t.x, t.y, t.width, t.height});
  return out;
}

// ---- block map -> rectangles ----

struct RectCase {
  // The map is row by row, bw * bh entries, with 1 for a changed block. The wanted rectangles are
  // x, y, width, height in blocks, not pixels.
  const char* name;
  std::uint32_t bw, bh;
  std::vector<std::uint8_t> map;
  std::vector<BlockRect> want;
};

// A rectangle grows downwards while the next row has a run with the same start and width. In the L
// shape, row 0 has a run of width 1 at x 0 and row 1 a run of width 2 at x 0, so the first closes
// at height 1 and a second one starts.
TEST(EncoderRectangles, BlockMapsBecomeRectanglesInClosingOrder) {
  const std::vector<RectCase> cases = {
      {"nothing changed", 3, 2, {0, 0, 0, 0, 0, 0}, {}},
      {"one block", 3, 2, {0, 0, 0, 0, 1, 0}, {{1, 1, 1, 1}}},
      {"everything: one rectangle", 3, 2, {1, 1, 1, 1, 1, 1}, {{0, 0, 3, 2}}},
      {"L shape: widths differ, no growth", 2, 2, {1, 0, 1, 1}, {{0, 0, 1, 1}, {0, 1, 2, 1}}},
      {"two runs continue identically", 5, 2, {1, 1, 0, 1, 0, 1, 1, 0, 1, 0}, {{0, 0, 2, 2}, {3, 0, 1, 2}}},
      {"runs side by side never merge", 4, 1, {1, 1, 0, 1}, {{0, 0, 2, 1}, {3, 0, 1, 1}}},
      {"closed before the open ones", 3, 3, {1, 0, 1, 0, 0, 1, 0, 0, 1}, {{0, 0, 1, 1}, {2, 0, 1, 3}}},
      {"same x, other width: new rectangle", 3, 2, {1, 1, 1, 1, 1, 0}, {{0, 0, 3, 1}, {0, 1, 2, 1}}},
      {"a gap row ends a rectangle", 1, 3, {1, 0, 1}, {{0, 0, 1, 1}, {0, 2, 1, 1}}},
      {"run at the right edge", 4, 1, {0, 0, 1, 1}, {{2, 0, 2, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed_rectangles(c.map, c.bw, c.bh), c.want) << c.name;
  }
}

// ---- tiles in pixels ----

struct TileCase {
  // Both lists are in pixels. The flips may lie anywhere, while the wanted tiles are widened to
  // the 64-pixel grid and cut at the picture's edges.
  const char* name;
  std::uint32_t width, height;
  std::vector<Rect> flips;  // changed pixel rectangles
  std::vector<Rect> want;   // tiles
};

// Example for the thin last column of a 200x100 picture: pixel 199,80 is in block 3,1, whose
// origin is 192,64, which leaves 200 - 192 = 8 columns and 100 - 64 = 36 rows.
TEST(EncoderDelta, ChangedPixelsBecomeTilesOnTheBlockGrid) {
  const std::vector<TileCase> cases = {
      {"one pixel", 1920, 1080, {{100, 70, 1, 1}}, {{64, 64, 64, 64}}},
      {"bottom-right corner cut at the edges", 1000, 700, {{999, 699, 1, 1}}, {{960, 640, 40, 60}}},
      {"a block boundary crossed", 1920, 1080, {{63, 0, 2, 1}}, {{0, 0, 128, 64}}},
      {"two rows of blocks with the same run", 640, 480, {{70, 10, 100, 100}}, {{64, 0, 128, 128}}},
      {"thin last column, short last row", 200, 100, {{199, 80, 1, 1}}, {{192, 64, 8, 36}}},
  };
  for (const auto& c : cases) {
    DeltaEncoder enc;
    Picture pic(c.width, c.height);
    // A new encoder has no reference, so this first picture must go out whole; the flips below are
    // then measured against it.
    ASSERT_TRUE(encode_delta_frame(enc, pic.rgb, c.width, c.height).full) << c.name;
    for (const Rect& f : c.flips) pic.flip(f.x, f.y, f.w, f.h);
    const EncodedFrame out = encode_delta_frame(enc, pic.rgb, c.width, c.height);
    ASSERT_TRUE(out.message) << c.name;
    EXPECT_FALSE(out.full) << c.name;
    EXPECT_EQ(rects_of(out), c.want) << c.name;
    EXPECT_EQ(out.parts, c.want.size()) << c.name;
    std::size_t bytes = 0;
    for (const Tile& t : tiles_of(out).tiles) {
      bytes += t.jpeg.size();
      int w = 0, h = 0;
      // Only the decoded size matters here: a viewer places the tile by its stated width and
      // height, so the JPEG must agree with them.
      decode_rgb(t.jpeg, w, h);
      EXPECT_EQ(std::uint32_t(w), t.width) << c.name;
      EXPECT_EQ(std::uint32_t(h), t.height) << c.name;
    }
    // The byte count is the sum of the JPEG data alone, without message overhead.
    EXPECT_EQ(out.bytes, bytes) << c.name;
  }
}

TEST(EncoderDelta, IdenticalPictureSendsNothingAndKeepsTheReference) {
  DeltaEncoder enc;
  Picture pic(1920, 1080);
  const EncodedFrame first = encode_delta_frame(enc, pic.rgb, 1920, 1080);
  ASSERT_TRUE(first.message);
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.changed, 1.0f);
  EXPECT_EQ(first.parts, 1u);
  // The reference holds the source pixels, not the decoded JPEG. With lossy pixels in it, an
  // unchanged picture would compare as different.
  EXPECT_EQ(enc.prev, pic.rgb);

  // Run twice to show that a picture which sends nothing leaves the state fit for the next
  // comparison.
  for (int i = 0; i < 2; ++i) {
    const EncodedFrame same = encode_delta_frame(enc, pic.rgb, 1920, 1080);
    EXPECT_FALSE(same.message);
    EXPECT_EQ(same.parts, 0u);
    EXPECT_EQ(same.bytes, 0u);
    EXPECT_EQ(same.changed, 0.0f);
    EXPECT_FALSE(same.full);
  }
  EXPECT_EQ(enc.prev, pic.rgb);
}

// Only the height differs, so comparing widths alone would miss the new size. The encoder must
// also take over the new dimensions, or the next picture would be measured against the old ones.
TEST(EncoderDelta, NewSizeGoesOutWholeEvenWhenMostlyEqual) {
  DeltaEncoder enc;
  Picture a(640, 480), b(640, 416);
  ASSERT_TRUE(encode_delta_frame(enc, a.rgb, 640, 480).full);
  const EncodedFrame out = encode_delta_frame(enc, b.rgb, 640, 416);
  ASSERT_TRUE(out.message);
  EXPECT_TRUE(out.full);
  EXPECT_EQ(out.changed, 1.0f);
  const auto& jf = std::get<msg::JpegFrame>(*out.message);
  EXPECT_EQ(jf.width, 640u);
  EXPECT_EQ(jf.height, 416u);
  EXPECT_EQ(out.bytes, jf.jpeg.size());
  EXPECT_EQ(enc.width, 640u);
  EXPECT_EQ(enc.height, 416u);
}

// The 60 % edge: 640x64 is ten blocks; six changed is exactly 0.6 as a 32-bit float.
TEST(EncoderDelta, SixtyPercentIsStillTilesAboveIsWhole) {
  struct Case {
    std::uint32_t blocks;
    bool full;
    float changed;
  };
  // Six blocks give 6 * 4096 / 40960 = 0.6, which must not count as above the limit; seven give
  // 0.7. The flipped blocks are neighbours and form one rectangle, so the limit on the number of
  // rectangles plays no part.
  for (const Case c : {Case{6, false, 0.6f}, Case{7, true, 0.7f}}) {
    DeltaEncoder enc;
    Picture pic(640, 64);
    encode_delta_frame(enc, pic.rgb, 640, 64);
    for (std::uint32_t bx = 0; bx < c.blocks; ++bx) pic.flip_block(bx, 0);
    const EncodedFrame out = encode_delta_frame(enc, pic.rgb, 640, 64);
    ASSERT_TRUE(out.message) << c.blocks;
    EXPECT_EQ(out.full, c.full) << c.blocks;
    // Exact float equality is intended: the edge case only tests the limit if the share is
    // precisely 0.6f.
    EXPECT_EQ(out.changed, c.changed) << c.blocks;
    EXPECT_EQ(std::holds_alternative<msg::JpegFrame>(*out.message), c.full) << c.blocks;
  }
}

// 96 separate rectangles are tiles, 97 a whole picture (a checkerboard never merges).
TEST(EncoderDelta, NinetySevenRectanglesGoOutWhole) {
  for (const std::uint32_t count : {96u, 97u}) {
    DeltaEncoder enc;
    Picture pic(1920, 1080);
    encode_delta_frame(enc, pic.rgb, 1920, 1080);
    std::uint32_t done = 0;
    // The grid is 30x17 blocks and each row takes every second one, 15 per row. 96 is six full
    // rows plus 6 blocks and 97 is one more, so all lie in the first seven rows, where every block
    // is a full 64x64.
    for (std::uint32_t by = 0; by < 17 && done < count; ++by)
      for (std::uint32_t bx = by % 2; bx < 30 && done < count; bx += 2, ++done) pic.flip_block(bx, by);
    const EncodedFrame out = encode_delta_frame(enc, pic.rgb, 1920, 1080);
    ASSERT_TRUE(out.message);
    // Rules out the changed share as the reason for a whole picture: 97 blocks cover only about 19
    // % of the area.
    EXPECT_LT(out.changed, 0.6f);
    if (count == 96) {
      EXPECT_FALSE(out.full);
      EXPECT_EQ(out.parts, 96u);
    } else {
      EXPECT_TRUE(out.full);
      EXPECT_EQ(out.parts, 1u);
      EXPECT_FLOAT_EQ(out.changed, 97.0f * 4096 / (1920.0f * 1080));
    }
  }
}

// The pixels stay the same throughout, so a whole picture can only come from an emptied reference;
// with the reference intact nothing would be sent.
TEST(EncoderDelta, QualityChangeAndKeyFrameRequestEmptyTheReference) {
  DeltaEncoder enc;
  Picture pic(320, 240);
  encode_delta_frame(enc, pic.rgb, 320, 240);

  set_quality(enc, 62, 72);  // unchanged: the reference stays
  EXPECT_FALSE(encode_delta_frame(enc, pic.rgb, 320, 240).message);

  set_quality(enc, 62, 80);  // tile quality alone changed
  EXPECT_EQ(enc.tile_quality, 80);
  EXPECT_TRUE(encode_delta_frame(enc, pic.rgb, 320, 240).full);

  clear_reference(enc);
  EXPECT_TRUE(enc.prev.empty());
  EXPECT_TRUE(encode_delta_frame(enc, pic.rgb, 320, 240).full);
}

// The strong property: a viewer that draws whole pictures and pastes tiles onto what it
// has shows the newest picture within JPEG error, picture after picture. Pasting the
// source pixels of each tile instead of the decoded ones must give the picture exactly
// (the tiles cover every changed pixel).
TEST(EncoderDelta, ViewerApplyingTilesSeesTheNewPicture) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(7);
  const std::uint32_t W = 800, H = 600;
  DeltaEncoder enc;
  Picture pic(W, H);
  // canvas is what a viewer would show, built from decoded JPEGs; exact receives the source pixels
  // of the same areas. The first shows misplaced or stale tiles, the second shows changed pixels
  // that no tile covered.
  Bytes canvas, exact;
  int tiled = 0;
  for (int step = 0; step < 40; ++step) {
    // Step 0 has no changes either but still goes out whole, because the encoder has no reference
    // yet. That also gives canvas and exact their size before any tile is pasted.
    const int changes = step % 5;  // 0 = unchanged picture
    for (int i = 0; i < changes; ++i) {
      const std::uint32_t w = 1 + rng() % 150, h = 1 + rng() % 150;
      // Taking the position modulo W - w and H - h keeps the rectangle inside the picture, as flip
      // requires.
      pic.flip(rng() % (W - w), rng() % (H - h), w, h);
    }
    const EncodedFrame out = encode_delta_frame(enc, pic.rgb, W, H);
    if (!out.message) {
      ASSERT_EQ(changes, 0) << step;
    } else if (const auto* jf = std::get_if<msg::JpegFrame>(&*out.message)) {
      int w = 0, h = 0;
      canvas = decode_rgb(jf->jpeg, w, h);
      ASSERT_EQ(w, int(W));
      exact = pic.rgb;
    } else {
      ++tiled;
      for (const Tile& t : tiles_of(out).tiles) {
        ASSERT_EQ(t.x % 64, 0u);
        ASSERT_EQ(t.y % 64, 0u);
        // A width off the 64 grid is allowed only where the tile touches the right edge: 800 is
        // twelve and a half blocks, so the last column is 32 wide. Likewise the last row is 600 -
        // 576 = 24 high.
        ASSERT_TRUE(t.width % 64 == 0 || t.x + t.width == W);
        ASSERT_TRUE(t.height % 64 == 0 || t.y + t.height == H);
        int w = 0, h = 0;
        const Bytes px = decode_rgb(t.jpeg, w, h);
        ASSERT_EQ(w, int(t.width));
        ASSERT_EQ(h, int(t.height));
        for (int y = 0; y < h; ++y) {
          // Byte offset of the tile's row y in the full picture. Rows are W pixels apart there but
          // only w apart in the decoded tile.
          const std::size_t at = ((std::size_t(t.y) + y) * W + t.x) * 3;
          std::copy_n(px.data() + std::size_t(y) * w * 3, std::size_t(w) * 3, canvas.data() + at);
          std::copy_n(pic.rgb.data() + at, std::size_t(w) * 3, exact.data() + at);
        }
      }
    }
    ASSERT_EQ(exact, pic.rgb) << "step " << step;
    // Mean error per 64x64 block: a misplaced or stale tile would be near 128.
    for (std::uint32_t by = 0; by < H; by += 64)
      for (std::uint32_t bx = 0; bx < W; bx += 64) {
        // Averaging per block keeps one bad tile visible: a full block off by 128 would add only
        // about 1.1 to the mean of the whole 800x600 picture. Counting n as it goes handles the
        // smaller edge blocks.
        std::uint64_t sum = 0, n = 0;
        for (std::uint32_t y = by; y < std::min(H, by + 64); ++y)
          for (std::uint32_t x = bx; x < std::min(W, bx + 64); ++x)
            for (int c = 0; c < 3; ++c) {
              const std::size_t i = (std::size_t(y) * W + x) * 3 + c;
              sum += std::abs(int(canvas[i]) - int(pic.rgb[i]));
              ++n;
            }
        ASSERT_LT(double(sum) / double(n), 24.0) << "step " << step << " block " << bx << "," << by;
      }
  }
  // Guards the test itself: if nearly every picture went out whole, the tile path would pass
  // without being exercised.
  EXPECT_GT(tiled, 10);
}

// ---- JPEG failures ----

bool fail_wide_tiles = false;
// Stands in for the encoder's JPEG function and fails only for rectangles exactly 128 wide while
// the flag is set. One tile of a picture can thus fail while its neighbour succeeds.
Result<Bytes> failing_jpeg(const RgbRect& rect, std::uint8_t quality) {
  if (fail_wide_tiles && rect.width == 128) return fail("kaputt");
  return jpeg_encode_rect(rect, quality);
}
// Fails for tiles and whole pictures alike.
Result<Bytes> always_failing_jpeg(const RgbRect&, std::uint8_t) { return fail("kaputt"); }

// With or without change reports: a report that names the changes once (the second picture
// shows nothing new) must not leave the failed tile behind.
TEST(EncoderDelta, FailedTileIsSentAgainWithTheNextPicture) {
  // An absent report means the changes are unknown; an empty list states that nothing changed. The
  // second case therefore needs the encoder to remember the failed area by itself.
  struct Case {
    const char* name;
    ChangedAreas first_report, second_report;
  } cases[] = {
      {"no reports", std::nullopt, std::nullopt},
      {"reported once", std::vector<PixelRect>{{0, 0, 1, 1}, {192, 192, 128, 64}}, std::vector<PixelRect>{}},
  };
  for (const Case& c : cases) {
    DeltaEncoder enc;
    enc.jpeg = failing_jpeg;
    Picture pic(640, 480);
    encode_delta_frame(enc, pic.rgb, 640, 480);
    // Block 0,0 stays a tile of its own, while 3,3 and 4,3 merge into one 128 wide, the width that
    // fails.
    pic.flip_block(0, 0);
    pic.flip_block(3, 3);
    pic.flip_block(4, 3);

    fail_wide_tiles = true;
    const EncodedFrame first = encode_delta_frame(enc, pic.rgb, 640, 480, c.first_report);
    // Cleared before any assertion, since a failing ASSERT returns at once and would leave the
    // global flag set for later tests.
    fail_wide_tiles = false;
    ASSERT_TRUE(first.message) << c.name;
    EXPECT_EQ(rects_of(first), (std::vector<Rect>{{0, 0, 64, 64}})) << c.name;

    // Same picture again: the area whose tile failed still differs from the reference.
    const EncodedFrame again = encode_delta_frame(enc, pic.rgb, 640, 480, c.second_report);
    ASSERT_TRUE(again.message) << c.name;
    EXPECT_EQ(rects_of(again), (std::vector<Rect>{{192, 192, 128, 64}})) << c.name;
    // Only after the retry may the reference match the picture completely; had the failed area
    // been copied into it earlier, the retry would have found no difference.
    EXPECT_EQ(enc.prev, pic.rgb) << c.name;
    EXPECT_FALSE(encode_delta_frame(enc, pic.rgb, 640, 480, c.second_report).message) << c.name;
  }
}

TEST(EncoderDelta, FailedJpegsSendNothingAndKeepTheReference) {
  DeltaEncoder enc;
  Picture pic(640, 480);
  encode_delta_frame(enc, pic.rgb, 640, 480);
  // A copy, because the check at the end needs the reference as it was before both failures.
  const Bytes before = enc.prev;
  enc.jpeg = always_failing_jpeg;

  // Each attempt changes its own copy, so both are measured against the same untouched reference.
  Picture tiles = pic;
  tiles.flip_block(2, 2);
  const EncodedFrame t = encode_delta_frame(enc, tiles.rgb, 640, 480);
  EXPECT_FALSE(t.message);
  // When every tile fails the share is reported as 0, unlike the failed whole picture below, which
  // still reports what it measured.
  EXPECT_EQ(t.changed, 0.0f);
  EXPECT_EQ(t.parts, 0u);

  Picture most = pic;
  // 400 rows touch 7 of the 8 block rows, 448 of 480 pixel rows or about 93 %, which is well past
  // the limit for tiles.
  most.flip(0, 0, 640, 400);
  const EncodedFrame w = encode_delta_frame(enc, most.rgb, 640, 480);
  EXPECT_FALSE(w.message);
  EXPECT_FALSE(w.full);
  EXPECT_GT(w.changed, 0.6f);
  EXPECT_EQ(enc.prev, before);
}

// ---- where the screen reported changes ----

// One picture of a guided run: blocks flipped before it, what its change report says, and
// whether it is coded or only noted (a picture the host skipped).
struct GuidedStep {
  // Blocks to flip are in block coordinates, while the report and the wanted tiles are in pixels.
  // Flips stay in the picture for the later steps of the case.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> flip_blocks;
  ChangedAreas report;
  bool coded = true;
  std::vector<Rect> want;  // tiles of a coded picture
};

// The steps share one encoder and one picture, so what one step leaves unsent carries over to the
// next.
struct GuidedCase {
  const char* name;
  std::vector<GuidedStep> steps;
};

TEST(EncoderDelta, ReportedChangesAreComparedAndUnreportedOnesWaitForTheirReport) {
  // An empty report, which says that nothing changed; std::nullopt in the cases below says that
  // nothing is known and forces a full compare. The step expecting no tiles despite a pending
  // change relies on the periodic full compare not falling within these few pictures.
  const std::vector<PixelRect> none;
  const std::vector<GuidedCase> cases = {
      {"a reported change is found", {{{{2, 1}}, std::vector<PixelRect>{{130, 70, 10, 10}}, true, {{128, 64, 64, 64}}}}},
      {"a report across a block edge names both blocks",
       {{{{2, 1}, {3, 1}}, std::vector<PixelRect>{{190, 70, 4, 4}}, true, {{128, 64, 128, 64}}}}},
      {"a change outside the report goes out with the report that names it",
       {{{{2, 1}, {5, 5}}, std::vector<PixelRect>{{128, 64, 64, 64}}, true, {{128, 64, 64, 64}}},
        {{}, none, true, {}},
        {{}, std::vector<PixelRect>{{330, 330, 1, 1}}, true, {{320, 320, 64, 64}}}}},
      {"a skipped picture's report is owed to the next picture",
       {{{{1, 1}}, std::vector<PixelRect>{{64, 64, 64, 64}}, false, {}}, {{}, none, true, {{64, 64, 64, 64}}}}},
      {"a picture without a report is compared everywhere", {{{{3, 0}}, std::nullopt, true, {{192, 0, 64, 64}}}}},
      {"a skipped picture without a report makes the next compare everywhere",
       {{{{4, 4}}, std::nullopt, false, {}}, {{}, none, true, {{256, 256, 64, 64}}}}},
      {"a report outside the picture is cut off", {{{{9, 7}}, std::vector<PixelRect>{{630, 470, 500, 500}}, true, {{576, 448, 64, 32}}}}},
  };
  for (const auto& c : cases) {
    DeltaEncoder enc;
    Picture pic(640, 480);
    ASSERT_TRUE(encode_delta_frame(enc, pic.rgb, 640, 480).full) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const GuidedStep& step = c.steps[i];
      for (auto [bx, by] : step.flip_blocks) pic.flip_block(bx, by);
      if (!step.coded) {
        // The encoder does not see the skipped pixels, only the report. Without this call, the
        // empty report of the next picture would hide the change.
        note_changes(enc, step.report, 640, 480);
        continue;
      }
      const EncodedFrame out = encode_delta_frame(enc, pic.rgb, 640, 480, step.report);
      // Stays empty when nothing was sent, which matches an empty want.
      std::vector<Rect> got;
      if (out.message) got = rects_of(out);
      EXPECT_EQ(got, step.want) << c.name << ", picture " << i;
    }
    // Everything reported went out: the reference is the picture.
    EXPECT_EQ(enc.prev, pic.rgb) << c.name;
  }
}

TEST(EncoderDelta, UnreportedChangeGoesOutWithinTheFullCompareInterval) {
  DeltaEncoder enc;
  Picture pic(640, 480);
  encode_delta_frame(enc, pic.rgb, 640, 480);
  pic.flip_block(7, 5);  // never reported
  // Names only block 0,0, which has not changed, so the flipped block can be found only by a full
  // compare.
  const ChangedAreas elsewhere = std::vector<PixelRect>{{0, 0, 10, 10}};
  std::uint32_t pictures = 0;
  std::vector<Rect> sent;
  // Bounded at twice the interval, so an encoder that never sends the change fails the checks
  // below instead of looping forever.
  while (sent.empty() && pictures < 2 * DELTA_FULL_COMPARE_EVERY) {
    ++pictures;
    const EncodedFrame out = encode_delta_frame(enc, pic.rgb, 640, 480, elsewhere);
    if (out.message) sent = rects_of(out);
  }
  EXPECT_EQ(sent, (std::vector<Rect>{{448, 320, 64, 64}}));
  // Being found in the very first picture would mean that the report had been ignored.
  EXPECT_GT(pictures, 1u) << "the report is trusted between full compares";
  EXPECT_LE(pictures, DELTA_FULL_COMPARE_EVERY);
}

// Reports that are right most of the time but sometimes name less than changed (a lost
// report): once the screen stands still for a full-compare interval, the viewer has it all.
TEST(EncoderDelta, ViewerEndsWithThePictureDespiteLostReports) {
  std::mt19937 rng(11);
  const std::uint32_t W = 800, H = 600;
  DeltaEncoder enc;
  Picture pic(W, H);
  Bytes exact;
  // Pastes source pixels, so it must run before pic changes again. The first frame has to be a
  // whole picture, because that gives exact its size.
  auto apply = [&](const EncodedFrame& out) {
    if (!out.message) return;
    if (std::holds_alternative<msg::JpegFrame>(*out.message)) {
      exact = pic.rgb;
      return;
    }
    for (const Tile& t : tiles_of(out).tiles)
      for (std::uint32_t y = 0; y < t.height; ++y) {
        const std::size_t at = ((std::size_t(t.y) + y) * W + t.x) * 3;
        std::copy_n(pic.rgb.data() + at, std::size_t(t.width) * 3, exact.data() + at);
      }
  };
  apply(encode_delta_frame(enc, pic.rgb, W, H));
  std::size_t compared = 0, pictures = 0;
  for (int step = 0; step < 200; ++step) {
    std::vector<PixelRect> report;
    for (int i = 0; i < 2; ++i) {
      const std::uint32_t w = 1 + rng() % 100, h = 1 + rng() % 100;
      const std::uint32_t x = rng() % (W - w), y = rng() % (H - h);
      pic.flip(x, y, w, h);
      // The flip has already happened, so dropping the report leaves a real change that the
      // encoder has not been told about.
      if (rng() % 8 != 0) report.push_back({x, y, w, h});  // one in eight reports is lost
    }
    const EncodedFrame out = encode_delta_frame(enc, pic.rgb, W, H, report);
    compared += out.compared_blocks;
    ++pictures;
    apply(out);
  }
  // Shows that the run did lose something; otherwise the final equality would prove nothing about
  // recovery.
  EXPECT_NE(exact, pic.rgb) << "lost reports leave something behind for a while";
  // The picture stands still and the reports are empty, so anything still missing must come from
  // the full compare that falls within this many pictures.
  for (std::uint32_t i = 0; i < DELTA_FULL_COMPARE_EVERY; ++i)
    apply(encode_delta_frame(enc, pic.rgb, W, H, std::vector<PixelRect>{}));
  EXPECT_EQ(exact, pic.rgb);
  // 800 / 64 and 600 / 64 rounded up give 13 x 10 = 130 blocks.
  const std::size_t blocks = std::size_t{13} * 10;
  // Over 200 pictures the limit is 6500 blocks, or 32.5 per picture on average. Two changes of at
  // most 100 pixels a side touch at most 9 blocks each, which leaves room for the periodic full
  // compares.
  EXPECT_LT(compared, pictures * blocks / 4) << "reported areas, not the whole picture, are compared";
}

TEST(EncoderDelta, ShortPictureIsNeverTiled) {
  DeltaEncoder enc;
  // One byte less than the 12288 that 64x64 RGB needs. It must not become the reference either,
  // since later pictures would be compared against incomplete data.
  Bytes shortpic(64 * 64 * 3 - 1, 0);
  const EncodedFrame out = encode_delta_frame(enc, shortpic, 64, 64);
  EXPECT_FALSE(out.message);
  EXPECT_EQ(out.parts, 0u);
  EXPECT_TRUE(enc.prev.empty());
}

}  // namespace
}  // namespace qx
