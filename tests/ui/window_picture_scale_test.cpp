// The picture drawn onto the window without OpenGL: scaling only the rectangles a picture
// changed must leave exactly what scaling the whole picture would, and the parts left to the
// X server must never reach under what is drawn over the picture.
#include "ui/window/picture_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qx {
namespace {

// Alpha is fixed at 255 and takes no number from the generator; the three colours are random. The
// same size and seed give the same bytes on each run, so a failure repeats, and neighbouring
// pixels differ enough that a wrong weight or a shifted position shows.
std::vector<std::uint8_t> noise(int w, int h, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(gen());
  return rgba;
}

// The reference the tests compare with: the clip is the whole destination and the rows have no
// padding (stride dw * 4). The check is EXPECT because ASSERT cannot be used in a function that
// returns a value; if scaling fails, the failure is recorded and the buffer is still returned.
std::vector<std::uint8_t> scaled_whole(const std::vector<std::uint8_t>& src, int sw, int sh, int dw, int dh) {
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(dw) * dh * 4);
  EXPECT_TRUE(scale_rect_bgrx(src.data(), sw, sh, dst.data(), dw * 4, dw, dh, FbRect{0, 0, dw, dh}));
  return dst;
}

// Plays a partial update: the old picture is scaled whole, then only the rectangle that
// texels_on_screen names is scaled again from the new picture. The result must equal the new
// picture scaled whole, byte for byte, so a rectangle one pixel too small leaves old pixels behind
// and fails.
TEST(PictureScale, ChangedRectanglesScaledAloneMatchTheWholePictureScaled) {
  struct Case {
    const char* what;
    int sw, sh, dw, dh;
    TextureRect changed;
  } cases[] = {
      {"enlarged 1.5 times, a tile inside", 1280, 720, 1920, 1080, {640, 320, 64, 64}},
      {"enlarged 1.5 times, the top-left tile", 1280, 720, 1920, 1080, {0, 0, 64, 64}},
      {"enlarged 1.5 times, the bottom-right pixel", 1280, 720, 1920, 1080, {1279, 719, 1, 1}},
      {"enlarged by an odd factor, a thin column", 640, 360, 1013, 570, {301, 0, 3, 360}},
      {"reduced to 0.6, a tile", 1920, 1080, 1152, 648, {960, 512, 64, 64}},
      {"reduced to a third, a tile at the edge", 1920, 1080, 640, 360, {1856, 1016, 64, 64}},
      {"same size, one pixel", 320, 180, 320, 180, {100, 50, 1, 1}},
  };
  for (const Case& c : cases) {
    const auto before = noise(c.sw, c.sh, 1);
    auto after = before;
    // Another seed than the picture's own, so the tile gets new colours. Alpha stays at 255, as k
    // stops at 2.
    std::mt19937 gen(2);
    for (int y = c.changed.y; y < c.changed.y + c.changed.height; ++y)
      for (int x = c.changed.x; x < c.changed.x + c.changed.width; ++x)
        for (int k = 0; k < 3; ++k) after[(static_cast<std::size_t>(y) * c.sw + x) * 4 + k] = static_cast<std::uint8_t>(gen());
    const auto expected = scaled_whole(after, c.sw, c.sh, c.dw, c.dh);
    auto kept = scaled_whole(before, c.sw, c.sh, c.dw, c.dh);
    // The quad fills the destination and its clip is the same rectangle, so clipping cannot hide a
    // changed pixel.
    TexturedQuad q;
    q.x1 = static_cast<float>(c.dw), q.y1 = static_cast<float>(c.dh);
    q.clip_x1 = q.x1, q.clip_y1 = q.y1;
    // The rectangle must reach past the plainly scaled tile, since a destination pixel mixes
    // neighbouring texels. For the first case 640..703 times 1.5 gives columns 960..1055, but by
    // the formula in bilinear() column 959 lies at 959 * 1279 / 1919 = 639.17 and takes in texel
    // 640, and column 1056 lies at 703.82 and takes in texel 703.
    const auto on = texels_on_screen(q, c.sw, c.sh, c.changed, c.dw, c.dh);
    ASSERT_TRUE(on) << c.what;
    ASSERT_TRUE(scale_rect_bgrx(after.data(), c.sw, c.sh, kept.data(), c.dw * 4, c.dw, c.dh, *on)) << c.what;
    std::size_t wrong = 0, first = 0;
    // The right side of && runs only on a mismatch, so wrong counts differing bytes and first is
    // set once, by the earliest. Dividing by 4 turns the byte index into a pixel index, which the
    // message splits into column and row.
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (kept[i] != expected[i] && wrong++ == 0) first = i / 4;
    EXPECT_EQ(wrong, 0u) << c.what << ": first wrong pixel at " << first % static_cast<std::size_t>(c.dw) << ","
                         << first / static_cast<std::size_t>(c.dw);
  }
}

// The bilinear value of one destination pixel, written out plainly: enlarging maps the first and
// last pixel centres onto each other, reducing maps pixel areas (centre to centre); the four
// nearest source pixels are weighed by distance. Channel k of the source's RGBA.
double bilinear(const std::vector<std::uint8_t>& src, int sw, int sh, int dw, int dh, int x, int y, int k) {
  // Enlarging 64 to 96 puts pixel 95 at 95 * 63 / 95 = 63, the last source pixel. Reducing 100 to
  // 60 puts pixel 0 at 0.5 * 100 / 60 - 0.5 = 0.33 and pixel 59 at 98.67. Equal sizes take the
  // second branch, which gives d itself.
  auto source_position = [](int d, int s_size, int d_size) {
    double p = d_size > s_size ? (s_size > 1 && d_size > 1 ? double(d) * (s_size - 1) / (d_size - 1) : 0.0)
                               : (d + 0.5) * s_size / d_size - 0.5;
    return std::clamp(p, 0.0, double(s_size - 1));
  };
  const double sx = source_position(x, sw, dw), sy = source_position(y, sh, dh);
  // The position is clamped to zero or more, so the cast rounds down and the fractions below lie
  // from 0 up to, but not including, 1.
  const int x0 = int(sx), y0 = int(sy);
  // On the last column or row there is no further neighbour; the same pixel is used twice instead
  // of reading past the picture.
  const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
  const double fx = sx - x0, fy = sy - y0;
  auto at = [&](int px, int py) { return double(src[(std::size_t(py) * sw + px) * 4 + k]); };
  const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
  const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// A rectangle of the scaled picture, drawn alone, against the plain formula: enlarged, reduced
// and by odd factors, a rectangle inside and one at the far edge. The library weighs in steps
// of 1/128, so a few levels of difference are rounding; a nearest-pixel scaler misses by far
// more on a noisy picture.
TEST(PictureScale, RectanglesAreScaledBilinearlyAsTheFormulaHasIt) {
  struct Case {
    const char* what;
    int sw, sh, dw, dh;
    FbRect clip;
  } cases[] = {
      {"enlarged 1.5 times", 64, 36, 96, 54, {10, 7, 40, 30}},
      {"enlarged by an odd factor, at the far edge", 40, 30, 97, 71, {60, 40, 37, 31}},
      {"reduced to 0.6", 100, 60, 60, 36, {5, 5, 30, 20}},
      {"reduced by an odd factor, at the far edge", 90, 70, 53, 41, {30, 20, 23, 21}},
  };
  for (const Case& c : cases) {
    const auto src = noise(c.sw, c.sh, 5);
    std::vector<std::uint8_t> dst(std::size_t(c.dw) * c.dh * 4, 0);
    ASSERT_TRUE(scale_rect_bgrx(src.data(), c.sw, c.sh, dst.data(), c.dw * 4, c.dw, c.dh, c.clip)) << c.what;
    double worst = 0;
    int worst_x = 0, worst_y = 0;
    for (int y = c.clip.y; y < c.clip.y + c.clip.height; ++y)
      for (int x = c.clip.x; x < c.clip.x + c.clip.width; ++x)
        for (int k = 0; k < 3; ++k) {
          // The window's order: B, G, R.
          const double got = dst[(std::size_t(y) * c.dw + x) * 4 + (2 - k)];
          const double diff = std::abs(got - bilinear(src, c.sw, c.sh, c.dw, c.dh, x, y, k));
          if (diff > worst) worst = diff, worst_x = x, worst_y = y;
        }
    // One step of 1/128 between neighbours 255 apart is about 2 levels, so a limit of 4 leaves
    // room for one step of error across and one down.
    EXPECT_LE(worst, 4.0) << c.what << ": worst at " << worst_x << "," << worst_y;
  }
}

// Picture and destination have the same size and the picture is one flat colour, so scaling cannot
// alter the values and only their order can. The three colours differ, which makes a swap of red
// and blue visible.
TEST(PictureScale, PixelsComeOutInTheServersOrderAndOnlyInsideTheRectangle) {
  std::vector<std::uint8_t> src(4 * 4 * 4);
  for (std::size_t i = 0; i < src.size(); i += 4) src[i] = 10, src[i + 1] = 20, src[i + 2] = 30, src[i + 3] = 255;
  // 7 occurs in none of the expected pixels, so a byte still holding it was not written.
  std::vector<std::uint8_t> dst(4 * 4 * 4, 7);
  ASSERT_TRUE(scale_rect_bgrx(src.data(), 4, 4, dst.data(), 16, 4, 4, FbRect{1, 1, 2, 2}));
  const std::uint8_t* in = &dst[(1 * 4 + 1) * 4];
  EXPECT_EQ(in[0], 30);
  EXPECT_EQ(in[1], 20);
  EXPECT_EQ(in[2], 10);
  EXPECT_EQ(in[3], 255);
  EXPECT_EQ(dst[0], 7) << "outside the rectangle nothing is written";
  EXPECT_EQ(dst[(3 * 4 + 3) * 4], 7);
  // The rectangle would end at 3 + 2 = 5 on a destination of 4. The call must refuse it, not cut
  // it to fit.
  EXPECT_FALSE(scale_rect_bgrx(src.data(), 4, 4, dst.data(), 16, 4, 4, FbRect{3, 3, 2, 2})) << "rectangle past the edge";
}

TEST(PictureScale, SubtractedPartsCoverTheRectangleExceptTheHolesExactlyOnce) {
  struct Case {
    const char* what;
    FbRect r;
    std::vector<FbRect> holes;
  } cases[] = {
      {"no hole", {0, 0, 100, 50}, {}},
      {"a bar across the top", {0, 0, 1920, 1080}, {{600, 0, 700, 44}}},
      {"a hole in the middle", {10, 10, 100, 100}, {{40, 40, 20, 20}}},
      {"overlapping holes", {0, 0, 200, 200}, {{50, 50, 100, 100}, {100, 100, 150, 20}, {-10, 190, 500, 50}}},
      {"a hole covering all", {5, 5, 10, 10}, {{0, 0, 100, 100}}},
      {"a hole beside it", {0, 0, 10, 10}, {{20, 20, 5, 5}}},
  };
  for (const Case& c : cases) {
    // The two functions are checked as complements: a pixel of the rectangle belongs either to the
    // parts or to the intersections, according to whether a hole covers it.
    const auto parts = subtract_rects(c.r, c.holes);
    const auto under = intersect_rects(c.r, c.holes);
    for (int y = c.r.y; y < c.r.y + c.r.height; ++y)
      for (int x = c.r.x; x < c.r.x + c.r.width; ++x) {
        auto in = [x, y](const FbRect& p) { return x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height; };
        int in_parts = 0;
        // Parts are counted, not just detected, so two overlapping parts fail as well as a gap.
        // For the intersections one hit is enough, and they may overlap where the holes do.
        for (const FbRect& p : parts) in_parts += in(p);
        bool in_hole = false, in_under = false;
        for (const FbRect& h : c.holes) in_hole = in_hole || in(h);
        for (const FbRect& u : under) in_under = in_under || in(u);
        ASSERT_EQ(in_parts, in_hole ? 0 : 1) << c.what << " at " << x << "," << y;
        ASSERT_EQ(in_under, in_hole) << c.what << " at " << x << "," << y;
      }
    // The loop above visits only pixels of the rectangle, so a part sticking out sideways would go
    // unnoticed there.
    for (const FbRect& p : parts) {
      EXPECT_GE(p.x, c.r.x) << c.what;
      EXPECT_LE(p.x + p.width, c.r.x + c.r.width) << c.what;
    }
  }
}

// A mirrored picture (an own preview) drawn in rectangles: each pixel is the one the whole
// picture, scaled and then turned left to right, has there.
TEST(PictureScale, MirroredRectanglesMatchTheWholeScaledPictureTurnedRound) {
  const int sw = 640, sh = 360, dw = 403, dh = 226;
  const auto src = noise(sw, sh, 3);
  const auto whole = scaled_whole(src, sw, sh, dw, dh);
  std::vector<std::uint8_t> dst(whole.size()), scratch;
  // The whole picture, one with equal margins of 15 at both sides (15 + 373 + 15 = 403), a strip
  // at each side, and a single pixel. The strips catch a rectangle taken from the wrong side:
  // columns 0..6 must show columns 402..396 of the unmirrored picture.
  const FbRect rects[] = {{0, 0, dw, dh}, {15, 3, 373, 220}, {0, 100, 7, 20}, {dw - 9, 0, 9, dh}, {200, 113, 1, 1}};
  for (const FbRect& r : rects) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.width << "x" << r.height);
    // Pixels left from the previous rectangle would otherwise count as written outside this one.
    std::fill(dst.begin(), dst.end(), 0);
    ASSERT_TRUE(scale_rect_bgrx_mirrored(src.data(), sw, sh, dst.data(), dw * 4, dw, dh, r, scratch));
    std::size_t wrong = 0, outside = 0;
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x) {
        const std::uint8_t* got = &dst[(static_cast<std::size_t>(y) * dw + x) * 4];
        const bool in = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        if (!in) {
          outside += got[0] || got[1] || got[2] || got[3];
          continue;
        }
        // Column x shows column dw - 1 - x of the scaled picture: 0 shows 402, and 200 shows 202.
        // Rows are not turned.
        const std::uint8_t* want = &whole[(static_cast<std::size_t>(y) * dw + (dw - 1 - x)) * 4];
        wrong += std::memcmp(got, want, 4) != 0;
      }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(outside, 0u) << "pixels written outside the rectangle";
  }
}

// A tile split for the X painter: its direct part shows nothing but the picture (no corner,
// no side band, nothing drawn over it), goes to the screen once per pixel, and with the drawn
// part covers the whole tile; the drawn part stays a few rectangles.
TEST(PictureScale, ATileSplitsIntoPicturePixelsAndAFewRectanglesForTheRest) {
  // The two limits pull against each other: least_direct fails a split that draws everything,
  // most_drawn one that cuts the rest into many small pieces.
  struct Row {
    const char* name;
    FbRect place;
    int corner, edge;
    std::vector<FbRect> over;
    double least_direct;  // share of the tile
    std::size_t most_drawn;
  };
  const std::vector<Row> rows = {
      {"square, nothing over it", {10, 20, 400, 225}, 0, 0, {}, 1.0, 0},
      {"rounded", {10, 20, 400, 225}, 15, 3, {}, 0.93, 8},
      {"rounded with a plate and an outline",
       {52, 289, 403, 226},
       15,
       3,
       {{56, 482, 70, 24}, {60, 486, 40, 14}, {52, 289, 403, 3}, {52, 512, 403, 3}, {52, 289, 3, 226}},
       0.9,
       8},
      {"a badge in the middle", {0, 0, 300, 200}, 15, 3, {{140, 90, 20, 20}}, 0.9, 8},
      {"over lies beside the tile", {0, 0, 300, 200}, 0, 0, {{300, 0, 50, 50}, {-40, -40, 30, 30}}, 1.0, 0},
      {"covered whole", {0, 0, 300, 200}, 15, 3, {{-5, -5, 400, 400}}, 0.0, 1},
      {"smaller than its corners", {0, 0, 20, 12}, 15, 3, {}, 0.0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TileSplit split = split_tile(row.place, row.corner, row.edge, row.over);
    const FbRect& p = row.place;
    // One counter per pixel of the tile, indexed from the tile's own corner: direct counts the
    // direct part alone, covered both parts together.
    std::vector<int> direct(static_cast<std::size_t>(p.width) * p.height), covered(direct.size());
    // The ASSERT leaves only this lambda, not the test, but it does so before the counter is
    // touched, so a rectangle outside the tile never indexes past the grid.
    auto mark = [&](const FbRect& r, std::vector<int>& grid) {
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) {
          ASSERT_TRUE(x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height) << "outside the tile";
          ++grid[static_cast<std::size_t>(y - p.y) * p.width + (x - p.x)];
        }
    };
    for (const FbRect& r : split.direct) mark(r, direct);
    for (const FbRect& r : split.direct) mark(r, covered);
    for (const FbRect& r : split.drawn) mark(r, covered);
    std::size_t direct_pixels = 0;
    for (int y = p.y; y < p.y + p.height; ++y)
      for (int x = p.x; x < p.x + p.width; ++x) {
        const std::size_t at = static_cast<std::size_t>(y - p.y) * p.width + (x - p.x);
        // Drawn rectangles may overlap, so one hit or more will do; only direct pixels are held to
        // exactly one.
        ASSERT_GE(covered[at], 1) << "pixel " << x << "," << y << " is left out";
        if (!direct[at]) continue;
        ++direct_pixels;
        ASSERT_EQ(direct[at], 1) << "pixel " << x << "," << y << " goes to the screen twice";
        // Distances to the nearest side, 0 on the outermost pixel, so an edge of 3 bars distances
        // 0 to 2. A corner is the full square, not just the part outside the arc: on the 20x12
        // tile dx is at most 9 and dy at most 5, both below 15, so no pixel may be direct.
        const int dx = std::min(x - p.x, p.x + p.width - 1 - x), dy = std::min(y - p.y, p.y + p.height - 1 - y);
        ASSERT_GE(std::min(dx, dy), row.edge) << "pixel " << x << "," << y << " lies in the side band";
        ASSERT_FALSE(dx < row.corner && dy < row.corner) << "pixel " << x << "," << y << " lies in a rounded corner";
        for (const FbRect& o : row.over)
          ASSERT_FALSE(x >= o.x && x < o.x + o.width && y >= o.y && y < o.y + o.height)
              << "pixel " << x << "," << y << " is drawn over";
      }
    // For the rounded 400x225 tile the bands leave 394 * 219 = 86286 pixels and the corners take 4
    // * 12 * 12 = 576 more, so at most 85710 of 90000 (0.952) can be direct; 0.93 leaves a little
    // slack for how the split is cut.
    EXPECT_GE(static_cast<double>(direct_pixels), row.least_direct * p.width * p.height - 1e-9);
    EXPECT_LE(split.drawn.size(), row.most_drawn);
  }
}

}  // namespace
}  // namespace qx
