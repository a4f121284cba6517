// Camera frames into the 640x360 NV12 picture: YUYV repacked at the wanted size, other
// sizes cropped to 16:9 around the centre and scaled, MJPEG decoded with libjpeg-turbo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "media/encoder.h"
#include "media/pixel_convert.h"
#include "meet/camera_convert.h"

namespace qx {
namespace {

using platform::CameraFrameView;
using F = platform::CameraPixelFormat;
using Outcome = CameraConverter::Outcome;

// Plain ints, so that the difference of two bytes can go negative without wrapping.
struct Yuv {
  int y, u, v;
};
// Expected colours come from the project's own RGB conversion, so the tests carry no coefficients
// of their own. A 2x2 picture has four luma bytes, followed by one U at index 4 and one V at index
// 5.
Yuv yuv_of(int r, int g, int b) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 4; ++i) px.insert(px.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
  std::vector<std::uint8_t> nv12;
  rgb_to_nv12(px.data(), px.size(), 2, 2, nv12);
  return {nv12[0], nv12[4], nv12[5]};
}
// Chroma is stored once per 2x2 pixels as U, V pairs after the luma plane, so y is halved and x
// rounded down to even. In a 640x360 picture, (639, 179) has luma at 179 * 640 + 639 = 115199 and
// U at 230400 + 89 * 640 + 638 = 287998. The width must be even.
Yuv at(const std::vector<std::uint8_t>& nv12, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  const std::size_t uv = std::size_t{w} * h + std::size_t{y / 2} * w + (x & ~1u);
  return {nv12[std::size_t{y} * w + x], nv12[uv], nv12[uv + 1]};
}
// Largest difference of any of Y, U, V.
int distance(Yuv a, Yuv b) { return std::max({std::abs(a.y - b.y), std::abs(a.u - b.u), std::abs(a.v - b.v)}); }

// A w x h YUYV frame of one colour per row band: rows [0, top) `a`, the rest `b`.
std::vector<std::uint8_t> yuyv_bands(std::uint32_t w, std::uint32_t h, std::uint32_t top, Yuv a, Yuv b) {
  std::vector<std::uint8_t> f(std::size_t{w} * h * 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    const Yuv c = y < top ? a : b;
    // Two neighbouring pixels share one U and one V in four bytes, so the loop moves by pairs and
    // needs an even width.
    for (std::uint32_t x = 0; x < w; x += 2) {
      std::uint8_t* p = &f[(std::size_t{y} * w + x) * 2];
      p[0] = std::uint8_t(c.y), p[1] = std::uint8_t(c.u), p[2] = std::uint8_t(c.y), p[3] = std::uint8_t(c.v);
    }
  }
  return f;
}

TEST(CameraConvert, YuyvAtTheWantedSizeIsRepackedExactly) {
  // Luma differs per pixel; chroma differs between the two rows of each pair.
  std::vector<std::uint8_t> f(640 * 360 * 2);
  for (std::uint32_t y = 0; y < 360; ++y)
    for (std::uint32_t x = 0; x < 640; x += 2) {
      std::uint8_t* p = &f[(std::size_t{y} * 640 + x) * 2];
      p[0] = std::uint8_t(16 + (x + y) % 200);
      p[2] = std::uint8_t(16 + (x + 1 + y) % 200);
      // The two rows of a pair merge into one chroma row. (100 + 101) / 2 = 100.5 must become 101,
      // so a mean that rounds down is caught.
      p[1] = std::uint8_t(y % 2 ? 101 : 100);  // U mean 100.5 rounds up
      p[3] = std::uint8_t(y % 2 ? 200 : 60);   // V mean 130
    }
  CameraConverter conv;
  std::vector<std::uint8_t> nv12;
  auto r = conv.convert({f, 640, 360, F::Yuyv}, 640, 360, nv12);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Outcome::Delivered);
  // 640 * 360 luma bytes plus half as many for chroma: 230400 + 115200.
  ASSERT_EQ(nv12.size(), 345600u);
  int wrong = 0;
  for (std::uint32_t y = 0; y < 360; ++y)
    for (std::uint32_t x = 0; x < 640; ++x) {
      const Yuv got = at(nv12, 640, 360, x, y);
      // Mismatches are counted and asserted once, so a fault does not print up to 230400 failures.
      wrong += got.y != 16 + int((x + y) % 200) || got.u != 101 || got.v != 130;
    }
  EXPECT_EQ(wrong, 0);
}

TEST(CameraConvert, FourThreeYuyvLosesSixtyRowsTopAndBottom) {
  const Yuv red = yuv_of(220, 30, 30), green = yuv_of(30, 200, 60);
  // 640x480: rows 0-59 red, 60-419 green, 420-479 red.
  auto f = yuyv_bands(640, 480, 60, red, green);
  const auto bottom = yuyv_bands(640, 60, 60, red, red);
  std::copy(bottom.begin(), bottom.end(), f.end() - std::ptrdiff_t(bottom.size()));
  CameraConverter conv;
  std::vector<std::uint8_t> nv12;
  auto r = conv.convert({f, 640, 480, F::Yuyv}, 640, 360, nv12);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(nv12.size(), 345600u);
  int far = 0;
  // Each row is looked at, because a crop that is off by one shows only in the outermost rows. The
  // step of 7 reaches both even and odd columns.
  for (std::uint32_t y = 0; y < 360; ++y)
    for (std::uint32_t x = 0; x < 640; x += 7) far += distance(at(nv12, 640, 360, x, y), green) > 2;
  EXPECT_EQ(far, 0) << "red rows left in the picture";
}

TEST(CameraConvert, LargerYuyvIsScaledWithoutCropping) {
  // 1280x720: top half blue, bottom half white; the halves stay halves.
  const Yuv blue = yuv_of(30, 60, 220), white = yuv_of(235, 235, 235);
  const auto f = yuyv_bands(1280, 720, 360, blue, white);
  CameraConverter conv;
  std::vector<std::uint8_t> nv12;
  ASSERT_TRUE(conv.convert({f, 1280, 720, F::Yuyv}, 640, 360, nv12));
  EXPECT_LE(distance(at(nv12, 640, 360, 0, 0), blue), 2);
  // Rows 179 and 180 are the last blue and the first white row at half scale: source row 360 lands
  // on 180. A crop or a shift would move this border.
  EXPECT_LE(distance(at(nv12, 640, 360, 639, 179), blue), 2);
  EXPECT_LE(distance(at(nv12, 640, 360, 0, 180), white), 2);
  EXPECT_LE(distance(at(nv12, 640, 360, 639, 359), white), 2);
}

TEST(CameraConvert, MjpegIsDecodedCroppedAndScaled) {
  // 1280x960 (4:3): 120 rows of red at top and bottom, green between, a white square in the middle.
  const std::uint32_t w = 1280, h = 960;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      // 1280 pixels of width need 720 rows at 16:9, so 120 go at each end, exactly the red bands.
      // Red in the result means the crop is wrong.
      const bool band = y < 120 || y >= 840;
      const bool square = x >= 560 && x < 720 && y >= 400 && y < 560;
      p[0] = square ? 255 : band ? 220 : 30;
      p[1] = square ? 255 : band ? 30 : 200;
      p[2] = square ? 255 : band ? 30 : 60;
    }
  auto jpeg = jpeg_encode(rgb, w, h, 95);
  ASSERT_TRUE(jpeg) << jpeg.error();
  CameraConverter conv;
  std::vector<std::uint8_t> nv12;
  auto r = conv.convert({*jpeg, w, h, F::Mjpeg}, 640, 360, nv12);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Outcome::Delivered);
  ASSERT_EQ(nv12.size(), 345600u);
  const Yuv green = yuv_of(30, 200, 60), white = yuv_of(255, 255, 255);
  // JPEG is lossy, so the tolerance is 4 here instead of the 2 used for raw frames. Output row 2
  // comes from about source row 2 * 2 + 120 = 124, just inside the green.
  EXPECT_LE(distance(at(nv12, 640, 360, 10, 2), green), 4) << "top row";
  EXPECT_LE(distance(at(nv12, 640, 360, 630, 357), green), 4) << "bottom row";
  // The square: source 560..719 x 400..559 -> 280..359 x 140..219 at half scale.
  EXPECT_LE(distance(at(nv12, 640, 360, 320, 180), white), 4) << "centre";
  // Column 276 lies four pixels left of the square's edge at 280, close enough to notice a picture
  // that is shifted or scaled wrongly.
  EXPECT_LE(distance(at(nv12, 640, 360, 276, 180), green), 4) << "left of the square";
}

TEST(CameraConvert, BrokenAndTinyFrames) {
  CameraConverter conv;
  std::vector<std::uint8_t> nv12;
  const std::vector<std::uint8_t> junk(500, 0x5a);
  auto bad = conv.convert({junk, 640, 360, F::Mjpeg}, 640, 360, nv12);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the decoder's own text open.
  EXPECT_EQ(bad.error().rfind("MJPEG: ", 0), 0u) << bad.error();

  // 100 rows of 640 pixels at two bytes are 128000 bytes, where 360 rows need 460800. The length
  // must be checked before any row is read.
  const std::vector<std::uint8_t> short_yuyv(640 * 2 * 100);
  auto cut = conv.convert({short_yuyv, 640, 360, F::Yuyv}, 640, 360, nv12);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "YUYV zu kurz (128000 statt 460800 Bytes)");

  const std::vector<std::uint8_t> one(4, 128);
  // A 1x1 frame is no error: the call succeeds but reports Dropped, so a caller has to look at the
  // outcome before using the picture. The same converter has just failed twice and still has to
  // work.
  auto tiny = conv.convert({one, 1, 1, F::Nv12}, 640, 360, nv12);
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_EQ(*tiny, Outcome::Dropped);
}

TEST(CameraConvert, Nv12AtTheWantedSizeIsTakenAsItIs) {
  std::vector<std::uint8_t> f(345600);
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats. Vertically
  // adjacent bytes differ by 128, so swapped or shifted rows are noticed as well.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::uint8_t(i * 13);
  CameraConverter conv;
  std::vector<std::uint8_t> nv12;
  ASSERT_TRUE(conv.convert({f, 640, 360, F::Nv12}, 640, 360, nv12));
  EXPECT_EQ(nv12, f);
}

}  // namespace
}  // namespace qx
