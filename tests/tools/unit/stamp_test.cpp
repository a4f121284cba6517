// The drawer's stamp must survive what the host does to a screen picture (scaling to the
// session mode's width, JPEG at the lowest quality in use) and the viewer's decoding; a
// damaged stamp must be refused rather than read as a wrong time.
#include <gtest/gtest.h>

#include <vector>

#include "media/encoder.h"
#include "media/pixel_convert.h"
#include "session/picture.h"
#include "stamp.h"

namespace qx::testtools {
namespace {

constexpr std::uint32_t SCREEN_W = 1920, SCREEN_H = 1080;

// A screen with a busy background and the stamp drawn as the drawer draws it (RGBA).
std::vector<std::uint8_t> screen_with_stamp(const Stamp& stamp) {
  std::vector<std::uint8_t> rgba(std::size_t{SCREEN_W} * SCREEN_H * 4);
  for (std::uint32_t y = 0; y < SCREEN_H; ++y) {
    for (std::uint32_t x = 0; x < SCREEN_W; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * SCREEN_W + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>((x ^ y) * 3);
      p[2] = static_cast<std::uint8_t>(y * 5);
      p[3] = 255;
    }
  }
  auto paint = [&](int x0, int y0, int w, int h, std::uint8_t v) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        for (int c = 0; c < 3; ++c) rgba[(std::size_t(y) * SCREEN_W + x) * 4 + c] = v;
  };
  paint(STAMP_X - STAMP_MARGIN, STAMP_Y - STAMP_MARGIN, STAMP_COLS * STAMP_BLOCK + 2 * STAMP_MARGIN,
        STAMP_ROWS * STAMP_BLOCK + 2 * STAMP_MARGIN, 255);
  auto bits = stamp_bits(stamp);
  for (int i = 0; i < STAMP_BITS; ++i) {
    if (bits[i]) {
      paint(STAMP_X + (i % STAMP_COLS) * STAMP_BLOCK, STAMP_Y + (i / STAMP_COLS) * STAMP_BLOCK, STAMP_BLOCK,
            STAMP_BLOCK, 0);
    }
  }
  return rgba;
}

// Host side (scale, JPEG) and viewer side (the picture path) of one whole picture.
std::shared_ptr<const RemoteFrame> through_session(const std::vector<std::uint8_t>& screen, std::uint32_t width,
                                           std::uint32_t height, std::uint8_t quality) {
  Rgb24Frame rgb = rgba_to_rgb_scaled(screen.data(), screen.size(), SCREEN_W, SCREEN_H, width, height, false);
  auto jpeg = jpeg_encode(rgb.data, width, height, quality);
  if (!jpeg) return nullptr;
  auto shared = std::make_shared<SharedState>();
  PictureBuffer picture;
  PictureCounters counters;
  std::shared_ptr<DecoderQueue> decoder;
  handle_picture_msg(SessionMsg{msg::JpegFrame{width, height, std::move(*jpeg)}}, picture, counters, decoder, shared);
  return shared->remote_frame.get();
}

struct PathCase {
  const char* name;
  std::uint32_t width, height;
  std::uint8_t quality;
};

TEST(Stamp, SurvivesScalingJpegAndTheViewerPicturePath) {
  const PathCase cases[] = {
      {"remote maintenance, whole picture", 1920, 1080, 68},
      {"game mode, scaled, whole picture", 1280, 720, 48},
      {"small window", 960, 540, 48},
  };
  const Stamp stamps[] = {{0, 0}, {STAMP_COUNTER_MASK, STAMP_MILLIS_MASK}, {123456, 987654321012}};
  for (const auto& c : cases) {
    for (const auto& stamp : stamps) {
      auto frame = through_session(screen_with_stamp(stamp), c.width, c.height, c.quality);
      ASSERT_TRUE(frame) << c.name;
      ASSERT_EQ(frame->width, c.width);
      auto read = read_stamp(frame->rgba.data(), frame->width, frame->height, SCREEN_W, SCREEN_H);
      ASSERT_TRUE(read) << c.name << " counter " << stamp.counter;
      EXPECT_EQ(*read, stamp) << c.name;
    }
  }
}

TEST(Stamp, KeepsOnlyItsFieldWidths) {
  auto screen = screen_with_stamp(Stamp{0x1234567, (std::uint64_t{1} << 40) + 99});
  auto read = read_stamp(screen.data(), SCREEN_W, SCREEN_H, SCREEN_W, SCREEN_H);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Stamp{0x234567, 99}));
}

TEST(Stamp, DamagedOrMissingStampIsRefused) {
  const Stamp stamp{4242, 1000000};
  auto screen = screen_with_stamp(stamp);
  ASSERT_TRUE(read_stamp(screen.data(), SCREEN_W, SCREEN_H, SCREEN_W, SCREEN_H));

  // One square inverted (the last payload bit): the check byte no longer fits.
  auto damaged = screen;
  const int bit = 63;
  const bool black = stamp_bits(stamp)[bit];
  for (int y = 0; y < STAMP_BLOCK; ++y) {
    for (int x = 0; x < STAMP_BLOCK; ++x) {
      std::size_t at = (std::size_t(STAMP_Y + (bit / STAMP_COLS) * STAMP_BLOCK + y) * SCREEN_W + STAMP_X +
                        (bit % STAMP_COLS) * STAMP_BLOCK + x) * 4;
      for (int c = 0; c < 3; ++c) damaged[at + c] = black ? 255 : 0;
    }
  }
  EXPECT_FALSE(read_stamp(damaged.data(), SCREEN_W, SCREEN_H, SCREEN_W, SCREEN_H));

  // A screen without a stamp: all white and all black grids both fail the check.
  std::vector<std::uint8_t> white(std::size_t{SCREEN_W} * SCREEN_H * 4, 255);
  std::vector<std::uint8_t> dark(std::size_t{SCREEN_W} * SCREEN_H * 4, 0);
  EXPECT_FALSE(read_stamp(white.data(), SCREEN_W, SCREEN_H, SCREEN_W, SCREEN_H));
  EXPECT_FALSE(read_stamp(dark.data(), SCREEN_W, SCREEN_H, SCREEN_W, SCREEN_H));

  // A picture too small to hold the grid is refused without reading past it.
  std::vector<std::uint8_t> tiny(64 * 64 * 4, 255);
  EXPECT_FALSE(read_stamp(tiny.data(), 64, 64, 64, 64));
  EXPECT_FALSE(read_stamp(screen.data(), SCREEN_W, SCREEN_H, 0, 0));
}

}  // namespace
}  // namespace qx::testtools
