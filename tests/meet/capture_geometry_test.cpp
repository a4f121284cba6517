// Which part of a picture the meeting's capture threads use and how big the output is:
// the region rule of the shared screen, the output size of a display, the camera's
// centred crop, and the crop-and-scale itself on pictures whose answer is known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "meet/capture_scale.h"

namespace qx {
namespace {

constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

TEST(ScreenRegion, RegionsBecomePixelRectanglesInsideThePicture) {
  struct Case {
    const char* what;
    CaptureRegion region;
    CropRect want;
  };
  const Case cases[] = {
      {"whole", {0, 0, 1, 1}, {0, 0, 2880, 1800}},
      {"quarter in the middle", {0.25f, 0.25f, 0.5f, 0.5f}, {720, 450, 1440, 900}},
      {"zero width: two pixels", {0.5f, 0.5f, 0, 0.5f}, {1440, 900, 2, 900}},
      {"x = 1: last two columns", {1, 0, 1, 1}, {2878, 0, 2, 1800}},
      {"negative clamped to 0", {-3, -0.5f, 0.5f, 0.5f}, {0, 0, 1440, 900}},
      {"larger than 1 clamped", {0.5f, 0.5f, 7, 2}, {1440, 900, 1440, 900}},
      {"NaN position: origin", {NOT_A_NUMBER, NOT_A_NUMBER, 0.5f, 0.5f}, {0, 0, 1440, 900}},
      {"NaN size: to the edge", {0.5f, 0.25f, NOT_A_NUMBER, NOT_A_NUMBER}, {1440, 450, 1440, 1350}},
      {"infinities clamped", {-INFINITY, INFINITY, INFINITY, -INFINITY}, {0, 1798, 2880, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(region_crop(c.region, 2880, 1800), c.want) << c.what;
}

TEST(ScreenRegion, TinyPictureKeepsTwoByTwo) {
  EXPECT_EQ(region_crop({0.9f, 0.9f, 0.01f, 0.01f}, 2, 2), (CropRect{0, 0, 2, 2}));
  EXPECT_EQ(region_crop({0.5f, 0.5f, 1, 1}, 3, 3), (CropRect{1, 1, 2, 2}));
}

TEST(ScreenOutputSize, FitsFullHdNeverEnlargesEvenSides) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  const Case cases[] = {
      {2880, 1800, 1728, 1080},  // s = 0.6
      {1920, 1080, 1920, 1080},
      {1280, 800, 1280, 800},    // no enlargement
      {2560, 1440, 1920, 1080},
      {3840, 1600, 1920, 800},
      {1365, 768, 1364, 768},    // odd width made even
      {1, 500, 2, 2},            // below 2: fixed 2x2
      {7, 3, 6, 2},
      {3, 3, 2, 2},
      {20000, 10, 1920, 2},      // very wide: the height keeps its minimum
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen_output_size(c.w, c.h), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

TEST(CameraCrop, CentredPartWithTheTargetAspect) {
  struct Case {
    std::uint32_t w, h;
    CropRect want;
  };
  const Case cases[] = {
      {1280, 720, {0, 0, 1280, 720}},   // same aspect: no crop
      {640, 480, {0, 60, 640, 360}},    // 60 rows off at the top and at the bottom
      {480, 640, {0, 185, 480, 270}},   // portrait: full width, a centred band
      {1920, 800, {249, 0, 1422, 800}}, // wider than 16:9: columns off both sides
      {2, 2, {0, 0, 2, 2}},             // at least 2
  };
  for (const Case& c : cases) EXPECT_EQ(aspect_crop(c.w, c.h, 640, 360), c.want) << c.w << "x" << c.h;
}

// A w x h RGBA picture of four solid quarters: red, green / blue, white.
std::vector<std::uint8_t> quarters(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      const bool right = x >= w / 2, bottom = y >= h / 2;
      const std::uint8_t c[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      const auto& k = c[(bottom ? 2 : 0) + (right ? 1 : 0)];
      p[0] = k[0], p[1] = k[1], p[2] = k[2], p[3] = 255;
    }
  return px;
}

TEST(CropScale, QuarterRegionFillsTheWholeOutput) {
  const auto px = quarters(400, 200);
  std::vector<std::uint8_t> scratch;
  Rgb24Frame out;
  struct Case {
    CropRect crop;
    std::uint8_t r, g, b;
  };
  const Case cases[] = {{{0, 0, 200, 100}, 255, 0, 0},
                        {{200, 0, 200, 100}, 0, 255, 0},
                        {{0, 100, 200, 100}, 0, 0, 255},
                        {{250, 150, 50, 50}, 255, 255, 255}};
  for (const Case& c : cases) {
    crop_scale_rgb(px.data(), 400, 200, c.crop, 64, 36, false, scratch, out);
    ASSERT_EQ(out.data.size(), 64u * 36 * 3);
    int wrong = 0;
    for (std::size_t i = 0; i < out.data.size(); i += 3)
      wrong += out.data[i] != c.r || out.data[i + 1] != c.g || out.data[i + 2] != c.b;
    EXPECT_EQ(wrong, 0) << c.crop.x << "," << c.crop.y;
  }
}

TEST(CropScale, WholePictureAveragesBlocksAndHonoursBgra) {
  const auto px = quarters(4, 4);
  std::vector<std::uint8_t> scratch;
  Rgb24Frame out;
  crop_scale_rgb(px.data(), 4, 4, {0, 0, 4, 4}, 1, 1, false, scratch, out);
  // Mean of red, green, blue and white, truncated.
  EXPECT_EQ(out.data, (std::vector<std::uint8_t>{127, 127, 127}));
  crop_scale_rgb(px.data(), 4, 4, {0, 0, 2, 2}, 2, 2, true, scratch, out);
  ASSERT_EQ(out.data.size(), 2u * 2 * 3);
  for (std::size_t i = 0; i < out.data.size(); i += 3) {
    EXPECT_EQ(out.data[i], 0);  // red read as blue
    EXPECT_EQ(out.data[i + 2], 255);
  }
}

}  // namespace
}  // namespace qx
