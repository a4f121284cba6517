// Where changed texture pixels show on a window: the rectangles a partial frame draws and
// puts on the screen must cover every pixel the change can reach, and little more.
#include "ui/window/damage.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

// A 1280x720 picture drawn at 1.5 times its size below a 40-pixel bar of a 1920x1120 window.
TexturedQuad scaled_picture() {
  TexturedQuad q;
  q.x0 = 0, q.y0 = 40, q.x1 = 1920, q.y1 = 1120;
  q.u0 = 0, q.v0 = 0, q.u1 = 1, q.v1 = 1;
  q.clip_x0 = 0, q.clip_y0 = 40, q.clip_x1 = 1920, q.clip_y1 = 1120;
  return q;
}

bool inside(const FbRect& outer, int x0, int y0, int x1, int y1) {
  return outer.x <= x0 && outer.y <= y0 && outer.x + outer.width >= x1 && outer.y + outer.height >= y1;
}

TEST(WindowDamage, ChangedTexelsMapToThePixelsTheyReachWithTheFilterMargin) {
  const TexturedQuad q = scaled_picture();
  struct Case {
    const char* what;
    TextureRect changed;
    int x0, y0, x1, y1;  // these pixels must be covered
    int max_extra;       // and at most this much more on each side
  } cases[] = {
      {"one tile in the middle", {640, 320, 64, 64}, 960, 520, 1056, 616, 3},
      {"top-left tile", {0, 0, 64, 64}, 0, 40, 96, 136, 3},
      {"bottom-right corner pixel", {1279, 719, 1, 1}, 1918, 1118, 1920, 1120, 3},
  };
  for (const auto& c : cases) {
    const auto r = texels_on_screen(q, 1280, 720, c.changed, 1920, 1120);
    ASSERT_TRUE(r) << c.what;
    EXPECT_TRUE(inside(*r, c.x0, c.y0, c.x1, c.y1)) << c.what << ": " << r->x << "," << r->y << " " << r->width << "x" << r->height;
    EXPECT_LE(c.x0 - r->x, c.max_extra) << c.what;
    EXPECT_LE(r->x + r->width - c.x1, c.max_extra) << c.what;
    EXPECT_GE(r->y, 40) << c.what << ": never onto the bar above the picture";
    EXPECT_LE(r->y + r->height, 1120) << c.what;
  }
}

TEST(WindowDamage, ClipAndFrameBufferCutTheRectangle) {
  TexturedQuad q = scaled_picture();
  q.clip_y0 = 100;  // a bar lies over the picture's top
  EXPECT_FALSE(texels_on_screen(q, 1280, 720, TextureRect{0, 0, 64, 30}, 1920, 1120)) << "hidden under the bar";
  const auto half = texels_on_screen(q, 1280, 720, TextureRect{0, 0, 64, 64}, 1920, 1120);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->y, 100);
  EXPECT_FALSE(texels_on_screen(q, 1280, 720, TextureRect{0, 0, 64, 64}, 1920, 60)) << "below a smaller frame buffer";
  EXPECT_FALSE(texels_on_screen(q, 1280, 720, TextureRect{0, 0, 0, 64}, 1920, 1120)) << "empty change";
}

TEST(WindowDamage, QuadWithoutTextureExtentCountsWhole) {
  TexturedQuad q = scaled_picture();
  q.u1 = q.u0;  // no usable mapping
  const auto r = texels_on_screen(q, 1280, 720, TextureRect{10, 10, 4, 4}, 1920, 1120);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (FbRect{0, 40, 1920, 1080}));
}

TEST(WindowDamage, ManyRectanglesBecomeTheirBoundingBox) {
  std::vector<FbRect> few{{0, 0, 10, 10}, {100, 100, 10, 10}};
  EXPECT_EQ(merge_damage(few, 4), few);
  std::vector<FbRect> many;
  for (int i = 0; i < 6; ++i) many.push_back(FbRect{i * 20, 5 + i, 10, 10});
  const auto merged = merge_damage(many, 4);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], (FbRect{0, 5, 110, 15}));
}

// A bar over the picture lists its background and then each control on it: one copy to the
// screen is enough, and nothing outside the rectangles given is added.
TEST(WindowDamage, RectanglesInsideOthersAreDropped) {
  const struct {
    std::vector<FbRect> in;
    std::vector<FbRect> out;
  } cases[] = {
      {{{531, 0, 856, 39}, {542, 9, 16, 16}, {558, 3, 413, 33}, {1292, 7, 86, 23}}, {{531, 0, 856, 39}}},
      {{{542, 9, 16, 16}, {531, 0, 856, 39}}, {{531, 0, 856, 39}}},
      {{{0, 0, 10, 10}, {0, 0, 10, 10}}, {{0, 0, 10, 10}}},
      {{{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 10, 10}, {5, 5, 10, 10}}},  // overlapping, neither inside
      {{{0, 0, 0, 10}, {3, 3, 4, 4}}, {{3, 3, 4, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_damage(c.in, 16), c.out);
  // Dropped before the limit is applied: no bounding box of far-apart rectangles.
  std::vector<FbRect> bar{{0, 0, 100, 20}};
  for (int i = 0; i < 20; ++i) bar.push_back(FbRect{i * 4, 2, 3, 3});
  bar.push_back(FbRect{500, 500, 5, 5});
  EXPECT_EQ(merge_damage(bar, 4), (std::vector<FbRect>{{0, 0, 100, 20}, {500, 500, 5, 5}}));
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The texels a drawn rectangle needs must all be up to date before OpenGL draws it: every
// texel whose pixels reach into the rectangle lies in texels_under.
TEST(WindowDamage, TexelsUnderARectangleIncludeEveryTexelThatShowsInIt) {
  TexturedQuad q;
  q.x0 = 30, q.y0 = 40, q.x1 = 30 + 480, q.y1 = 40 + 270;  // 320x180 at 1.5 times
  q.clip_x0 = 0, q.clip_y0 = 0, q.clip_x1 = 600, q.clip_y1 = 400;
  TexturedQuad small = q;
  small.x1 = 30 + 100, small.y1 = 40 + 56;  // 320x180 at about a third
  struct Case {
    const char* what;
    TexturedQuad quad;
    FbRect r;
  } cases[] = {
      {"a bar over the picture's top", q, {200, 38, 220, 30}},
      {"one pixel", q, {300, 200, 1, 1}},
      {"past the picture's corner", q, {500, 300, 50, 50}},
      {"reduced picture", small, {60, 50, 10, 10}},
  };
  for (const Case& c : cases) {
    const auto under = texels_under(c.quad, 320, 180, c.r);
    ASSERT_TRUE(under) << c.what;
    for (int y = 0; y < 180; ++y)
      for (int x = 0; x < 320; ++x) {
        const auto on = texels_on_screen(c.quad, 320, 180, TextureRect{x, y, 1, 1}, 600, 400);
        if (!on) continue;
        const bool reaches = on->x < c.r.x + c.r.width && on->x + on->width > c.r.x && on->y < c.r.y + c.r.height &&
                             on->y + on->height > c.r.y;
        if (!reaches) continue;
        const bool inside = x >= under->x && x < under->x + under->width && y >= under->y && y < under->y + under->height;
        ASSERT_TRUE(inside) << c.what << ": texel " << x << "," << y;
      }
    const float sx = (c.quad.x1 - c.quad.x0) / 320.0f, sy = (c.quad.y1 - c.quad.y0) / 180.0f;
    EXPECT_LE(under->width, static_cast<int>(c.r.width / sx) + 4) << c.what << ": not far more than needed";
    EXPECT_LE(under->height, static_cast<int>(c.r.height / sy) + 4) << c.what;
  }
  EXPECT_FALSE(texels_under(q, 320, 180, FbRect{0, 0, 20, 20})) << "beside the picture";
}

}  // namespace
}  // namespace qx
