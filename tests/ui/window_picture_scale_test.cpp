// The picture drawn onto the window without OpenGL: scaling only the rectangles a picture
// changed must leave exactly what scaling the whole picture would, and the parts left to the
// X server must never reach under what is drawn over the picture.
#include "ui/window/picture_scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qx {
namespace {

std::vector<std::uint8_t> noise(int w, int h, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(gen());
  return rgba;
}

std::vector<std::uint8_t> scaled_whole(const std::vector<std::uint8_t>& src, int sw, int sh, int dw, int dh) {
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(dw) * dh * 4);
  EXPECT_TRUE(scale_rect_bgrx(src.data(), sw, sh, dst.data(), dw * 4, dw, dh, FbRect{0, 0, dw, dh}));
  return dst;
}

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
    std::mt19937 gen(2);
    for (int y = c.changed.y; y < c.changed.y + c.changed.height; ++y)
      for (int x = c.changed.x; x < c.changed.x + c.changed.width; ++x)
        for (int k = 0; k < 3; ++k) after[(static_cast<std::size_t>(y) * c.sw + x) * 4 + k] = static_cast<std::uint8_t>(gen());
    const auto expected = scaled_whole(after, c.sw, c.sh, c.dw, c.dh);
    auto kept = scaled_whole(before, c.sw, c.sh, c.dw, c.dh);
    TexturedQuad q;
    q.x1 = static_cast<float>(c.dw), q.y1 = static_cast<float>(c.dh);
    q.clip_x1 = q.x1, q.clip_y1 = q.y1;
    const auto on = texels_on_screen(q, c.sw, c.sh, c.changed, c.dw, c.dh);
    ASSERT_TRUE(on) << c.what;
    ASSERT_TRUE(scale_rect_bgrx(after.data(), c.sw, c.sh, kept.data(), c.dw * 4, c.dw, c.dh, *on)) << c.what;
    std::size_t wrong = 0, first = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (kept[i] != expected[i] && wrong++ == 0) first = i / 4;
    EXPECT_EQ(wrong, 0u) << c.what << ": first wrong pixel at " << first % static_cast<std::size_t>(c.dw) << ","
                         << first / static_cast<std::size_t>(c.dw);
  }
}

TEST(PictureScale, PixelsComeOutInTheServersOrderAndOnlyInsideTheRectangle) {
  std::vector<std::uint8_t> src(4 * 4 * 4);
  for (std::size_t i = 0; i < src.size(); i += 4) src[i] = 10, src[i + 1] = 20, src[i + 2] = 30, src[i + 3] = 255;
  std::vector<std::uint8_t> dst(4 * 4 * 4, 7);
  ASSERT_TRUE(scale_rect_bgrx(src.data(), 4, 4, dst.data(), 16, 4, 4, FbRect{1, 1, 2, 2}));
  const std::uint8_t* in = &dst[(1 * 4 + 1) * 4];
  EXPECT_EQ(in[0], 30);
  EXPECT_EQ(in[1], 20);
  EXPECT_EQ(in[2], 10);
  EXPECT_EQ(in[3], 255);
  EXPECT_EQ(dst[0], 7) << "outside the rectangle nothing is written";
  EXPECT_EQ(dst[(3 * 4 + 3) * 4], 7);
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
    const auto parts = subtract_rects(c.r, c.holes);
    const auto under = intersect_rects(c.r, c.holes);
    for (int y = c.r.y; y < c.r.y + c.r.height; ++y)
      for (int x = c.r.x; x < c.r.x + c.r.width; ++x) {
        auto in = [x, y](const FbRect& p) { return x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height; };
        int in_parts = 0;
        for (const FbRect& p : parts) in_parts += in(p);
        bool in_hole = false, in_under = false;
        for (const FbRect& h : c.holes) in_hole = in_hole || in(h);
        for (const FbRect& u : under) in_under = in_under || in(u);
        ASSERT_EQ(in_parts, in_hole ? 0 : 1) << c.what << " at " << x << "," << y;
        ASSERT_EQ(in_under, in_hole) << c.what << " at " << x << "," << y;
      }
    for (const FbRect& p : parts) {
      EXPECT_GE(p.x, c.r.x) << c.what;
      EXPECT_LE(p.x + p.width, c.r.x + c.r.width) << c.what;
    }
  }
}

}  // namespace
}  // namespace qx
