// Pixel conversions: colour table, layouts of odd sizes, strides, and the fast
// forms against the one-pixel-at-a-time forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "media/pixel_convert.h"

namespace qx {
namespace {

std::vector<uint8_t> solid_rgb(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px;
  for (size_t i = 0; i < size_t{w} * h; ++i) px.insert(px.end(), {r, g, b});
  return px;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct ColourCase {
  uint8_t r, g, b;
  uint8_t y, u, v;
};

TEST(ConvertRgbToNv12, SolidColoursGiveTheirBt601VideoRangeValues) {
  const ColourCase cases[] = {
      {0, 0, 0, 16, 128, 128},       // black
      {255, 255, 255, 235, 128, 128},  // white
      {255, 0, 0, 82, 90, 240},      // red
      {0, 0, 255, 41, 240, 110},     // blue
      {0, 255, 0, 144, 54, 34},      // green
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    const auto rgb = solid_rgb(2, 2, c.r, c.g, c.b);
    rgb_to_nv12(rgb.data(), rgb.size(), 2, 2, out);
    const std::vector<uint8_t> want = {c.y, c.y, c.y, c.y, c.u, c.v};
    EXPECT_EQ(out, want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(ConvertRgbToNv12, ChromaIsTheRoundedDownMeanOfEachBlock) {
  // One 2x2 block: R 255,0,0,0 -> mean 63 (63.75 rounded down); G, B 0.
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> out;
  rgb_to_nv12(rgb.data(), rgb.size(), 2, 2, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4], ((-38 * 63 + 128) >> 8) + 128);  // arithmetic shift of a negative sum
  EXPECT_EQ(out[5], ((112 * 63 + 128) >> 8) + 128);
}

TEST(ConvertRgbToNv12, OddSizesKeepUnusedBytesGrey) {
  // 3x3: 9 luma bytes, one U,V pair for the top-left block, two unused bytes.
  const auto rgb = solid_rgb(3, 3, 255, 0, 0);
  std::vector<uint8_t> out;
  rgb_to_nv12(rgb.data(), rgb.size(), 3, 3, out);
  const std::vector<uint8_t> want = {82, 82, 82, 82, 82, 82, 82, 82, 82, 90, 240, 128, 128};
  EXPECT_EQ(out, want);

  // 5x3: chroma row of 5 bytes (two pairs and one unused), then 2 unused bytes.
  const auto rgb53 = solid_rgb(5, 3, 0, 0, 255);
  rgb_to_nv12(rgb53.data(), rgb53.size(), 5, 3, out);
  ASSERT_EQ(out.size(), 15u + 7u);
  const std::vector<uint8_t> chroma(out.begin() + 15, out.end());
  EXPECT_EQ(chroma, (std::vector<uint8_t>{240, 110, 240, 110, 128, 128, 128}));

  // A single row or column has no chroma at all.
  const auto row = solid_rgb(4, 1, 0, 0, 0);
  rgb_to_nv12(row.data(), row.size(), 4, 1, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{16, 16, 16, 16, 128, 128}));
}

TEST(ConvertRgbToNv12, InputThatDoesNotFitGivesAGreyPictureOfTheRightSize) {
  const auto rgb = solid_rgb(4, 4, 0, 0, 0);
  std::vector<uint8_t> out = {1, 2, 3};
  rgb_to_nv12(rgb.data(), rgb.size() - 1, 4, 4, out);
  EXPECT_EQ(out, std::vector<uint8_t>(24, 128));
  rgb_to_nv12(rgb.data(), rgb.size(), 0, 4, out);
  EXPECT_TRUE(out.empty());
}

TEST(ConvertNv12ToRgba, ColourTable) {
  struct Case {
    uint8_t y, u, v;
    uint8_t r, g, b;
  };
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},
      {255, 128, 128, 255, 255, 255},  // clamps
      {0, 128, 128, 0, 0, 0},          // clamps below
      {82, 90, 240, 255, 1, 0},        // red comes back (G off by one)
      {41, 240, 110, 0, 0, 255},       // blue comes back
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> nv12 = {c.y, c.y, c.y, c.y, c.u, c.v};
    std::vector<uint8_t> out;
    ASSERT_TRUE(nv12_to_rgba(nv12.data(), nv12.size(), 2, 2, 2, 2, out));
    ASSERT_EQ(out.size(), 16u);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(out[p * 4 + 0], c.r) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[p * 4 + 1], c.g) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[p * 4 + 2], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
      EXPECT_EQ(out[p * 4 + 3], 255);
    }
  }
}

TEST(ConvertNv12ToRgba, ReadsRowsAtTheStrideAndChromaAfterTheLumaRows) {
  // 1920x1080 in a platform buffer: stride 2048, chroma from row 1088. Bytes
  // outside the picture hold values that would show up if they were read.
  const uint32_t w = 1920, h = 1080, ly = 1088;
  const size_t s = 2048;
  std::vector<uint8_t> buf(s * (ly + h / 2), 0xEE);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) buf[y * s + x] = 235;
  for (size_t r = 0; r < h / 2; ++r)
    for (size_t x = 0; x < w; ++x) buf[(ly + r) * s + x] = 128;
  std::vector<uint8_t> out;
  ASSERT_TRUE(nv12_to_rgba(buf.data(), buf.size(), w, h, s, ly, out));
  EXPECT_EQ(out, std::vector<uint8_t>(size_t{w} * h * 4, 255));
}

TEST(ConvertNv12ToRgba, RefusesGeometryItCannotReadAndLeavesTheOutput) {
  struct Case {
    const char* name;
    uint32_t w, h;
    size_t stride;
    uint32_t luma_rows;
    size_t len;
  };
  const Case cases[] = {
      {"stride below width", 4, 2, 3, 2, 100},
      {"odd width without room for its last pair", 3, 2, 3, 2, 100},
      {"one byte short", 4, 4, 4, 4, 4 * 6 - 1},
      {"short for the luma rows", 4, 2, 4, 8, 4 * 9 - 1},
      {"stride times rows overflows", 4, 4, SIZE_MAX / 2, 4, 1000},
  };
  std::vector<uint8_t> in(1000, 128);
  for (const auto& c : cases) {
    std::vector<uint8_t> out = {7, 7};
    EXPECT_FALSE(nv12_to_rgba(in.data(), c.len, c.w, c.h, c.stride, c.luma_rows, out)) << c.name;
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 7})) << c.name;
  }
  std::vector<uint8_t> out = {7};
  EXPECT_TRUE(nv12_to_rgba(in.data(), 4 * 6, 4, 4, 4, 4, out)) << "exact length";
  EXPECT_TRUE(nv12_to_rgba(in.data(), 0, 0, 0, 0, 0, out)) << "empty picture";
  EXPECT_TRUE(out.empty());
}

TEST(ConvertNv12ToRgba, OddWidthTakesTheLastPairFromColumnsWAndWPlusOne) {
  // 3x2, stride 4: the last column's pair sits at chroma columns 2 and 3.
  const std::vector<uint8_t> nv12 = {16, 16, 16, 0, 16, 16, 16, 0, 128, 128, 128, 240};
  std::vector<uint8_t> out;
  ASSERT_TRUE(nv12_to_rgba(nv12.data(), nv12.size(), 3, 2, 4, 2, out));
  EXPECT_EQ(out[0], 0);                                    // first pixel: grey chroma, black
  EXPECT_EQ(out[2 * 4 + 0], std::clamp((128 + 409 * 112) >> 8, 0, 255));  // last pixel: V 240
}

TEST(ConvertRoundTrip, SolidColoursComeBackWithinThree) {
  for (const auto& c : {std::array<uint8_t, 3>{10, 200, 30}, {128, 128, 128}, {250, 250, 5}, {5, 5, 250}}) {
    const auto rgb = solid_rgb(6, 4, c[0], c[1], c[2]);
    std::vector<uint8_t> nv12, rgba;
    rgb_to_nv12(rgb.data(), rgb.size(), 6, 4, nv12);
    ASSERT_TRUE(nv12_to_rgba(nv12.data(), nv12.size(), 6, 4, 6, 4, rgba));
    for (size_t p = 0; p < 24; ++p)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgba[p * 4 + k], c[k], 3) << p << "/" << k;
  }
}

// The fast forms equal the scalar formulas for every byte, on random pictures
// whose widths are not multiples of any vector width.
TEST(ConvertFastForms, EqualTheScalarFormsBitForBit) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {2, 2},  {3, 5},   {15, 3},  {16, 16},
                                                  {17, 9}, {31, 2}, {33, 33}, {64, 7},  {127, 11},
                                                  {130, 6}, {1921, 3}};
  uint32_t seed = 1;
  for (auto [w, h] : sizes) {
    const auto rgb = random_bytes(size_t{w} * h * 3, seed++);
    std::vector<uint8_t> fast, slow;
    rgb_to_nv12(rgb.data(), rgb.size(), w, h, fast);
    scalar::rgb_to_nv12(rgb.data(), rgb.size(), w, h, slow);
    EXPECT_EQ(fast, slow) << "rgb_to_nv12 " << w << "x" << h;

    for (size_t stride : {size_t{w} + (w & 1), size_t{w} + 32}) {
      const uint32_t ly = h + 3;
      const auto nv12 = random_bytes(stride * (ly + (h + 1) / 2), seed++);
      std::vector<uint8_t> fo = {1}, so = {1};
      const bool a = nv12_to_rgba(nv12.data(), nv12.size(), w, h, stride, ly, fo);
      const bool b = scalar::nv12_to_rgba(nv12.data(), nv12.size(), w, h, stride, ly, so);
      EXPECT_EQ(a, b);
      EXPECT_EQ(fo, so) << "nv12_to_rgba " << w << "x" << h << " stride " << stride;
    }
  }
}

TEST(ConvertScaled, MatchesTheScalarFormOnShrinkEnlargeAndShortInput) {
  struct Case {
    uint32_t w, h, tw, th;
    size_t cut;  // bytes missing from the input
    bool bgra;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1080, 0, false}, {1920, 1080, 1280, 720, 0, true}, {7, 5, 3, 2, 0, false},
      {3, 2, 7, 5, 0, true},             {100, 60, 33, 17, 1, false},     {100, 60, 33, 17, 4000, true},
      {8, 8, 8, 8, 0, true},             {8, 8, 8, 8, 13, false},         {5, 9, 5, 3, 0, false},
      // Spans of one and two pixels with a few target columns past the last
      // group of four; spans of up to 4x4 pixels; spans too large for 16-bit
      // sums (8x9); one wide column.
      {37, 23, 30, 20, 0, true},         {100, 60, 33, 17, 0, false},     {2000, 9, 333, 1, 0, true},
      {64, 72, 9, 8, 0, false},          {2, 300, 1, 299, 0, true},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    const auto px = random_bytes(size_t{c.w} * c.h * 4, seed++);
    const size_t len = px.size() - c.cut;
    const auto fast = rgba_to_rgb_scaled(px.data(), len, c.w, c.h, c.tw, c.th, c.bgra);
    const auto slow = scalar::rgba_to_rgb_scaled(px.data(), len, c.w, c.h, c.tw, c.th, c.bgra);
    EXPECT_EQ(fast.width, c.tw);
    EXPECT_EQ(fast.height, c.th);
    EXPECT_EQ(fast.data.size(), size_t{c.tw} * c.th * 3);
    EXPECT_TRUE(fast.data == slow.data) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " cut " << c.cut;
  }
}

TEST(ConvertScaled, AveragesAreasAndRoundsDown) {
  // 4x1 -> 2x1 with R 10, 20, 30, 41: 15 and 35.
  const std::vector<uint8_t> px = {10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 255, 41, 0, 0, 255};
  const auto out = scalar::rgba_to_rgb_scaled(px.data(), px.size(), 4, 1, 2, 1, false);
  EXPECT_EQ(out.data, (std::vector<uint8_t>{15, 0, 0, 35, 0, 0}));
  // With the bgra flag the first byte is blue.
  const auto swapped = rgba_to_rgb_scaled(px.data(), px.size(), 4, 1, 2, 1, true);
  EXPECT_EQ(swapped.data, (std::vector<uint8_t>{0, 0, 15, 0, 0, 35}));
}

TEST(ConvertScaled, EnlargingRepeatsSourcePixels) {
  // 2x2 -> 3x3: column and row spans [0,1), [0,1), [1,2).
  const std::vector<uint8_t> px = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  const auto out = rgba_to_rgb_scaled(px.data(), px.size(), 2, 2, 3, 3, false);
  std::vector<uint8_t> red;
  for (size_t i = 0; i < 9; ++i) red.push_back(out.data[i * 3]);
  EXPECT_EQ(red, (std::vector<uint8_t>{1, 1, 2, 1, 1, 2, 3, 3, 4}));
}

TEST(ConvertScaled, ShortInputAveragesTheRowsThatArePresent) {
  // 2x2 -> 1x1, the second row missing: the mean of the first row only.
  const std::vector<uint8_t> px = {100, 10, 0, 0, 200, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto out = rgba_to_rgb_scaled(px.data(), 8, 2, 2, 1, 1, false);
  EXPECT_EQ(out.data, (std::vector<uint8_t>{150, 20, 0}));
  // Nothing at all present: zeros. An empty target: an empty picture.
  EXPECT_EQ(rgba_to_rgb_scaled(px.data(), 0, 2, 2, 1, 1, false).data, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_TRUE(rgba_to_rgb_scaled(px.data(), px.size(), 2, 2, 0, 5, false).data.empty());
}

TEST(ConvertScaled, HugeSpansSumWithoutOverflow) {
  // 17 million white pixels averaged into one: a 32-bit sum would wrap.
  const uint32_t w = 4352, h = 4000;  // 17,408,000 pixels * 255 > 2^32
  std::vector<uint8_t> px(size_t{w} * h * 4, 255);
  const auto out = rgba_to_rgb_scaled(px.data(), px.size(), w, h, 1, 1, false);
  EXPECT_EQ(out.data, (std::vector<uint8_t>{255, 255, 255}));
}

}  // namespace
}  // namespace qx
