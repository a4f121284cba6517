// Per-stream H.264 decoding of meeting video with our own encoder's streams, the moving
// test picture and the brightness measure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "media/pixel_convert.h"
#include "media/h264_coder.h"
#include "media/h264_test_util.h"
#include "meet/stream_decoders.h"
#include "platform/avcodec_annexb.h"

namespace qx {
namespace {

// A w x h RGB picture of one colour.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
  return px;
}

// The units of `count` pictures of one colour from our encoder (the first a key unit).
std::vector<H264Unit> encode_solid(std::uint32_t w, std::uint32_t h, std::uint8_t v, int count) {
  auto enc = h264_encoder_new(w, h, 30, 1'000'000);
  EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error());
  std::vector<H264Unit> units;
  if (!enc) return units;
  const auto px = solid(w, h, v, v, v);
  for (int i = 0; i < count; ++i) {
    auto out = h264_encode_rgb(*enc, px.data(), px.size());
    EXPECT_TRUE(out.has_value());
    if (out) units.insert(units.end(), out->begin(), out->end());
  }
  return units;
}

void feed(DecoderMap& map, std::uint64_t key, const H264Unit& u) { decode_stream_frame(map, key, u.data.data(), u.data.size()); }

TEST(DecoderMap, StreamsAreDecodedPerKeyAndKeptApart) {
  const auto bright = encode_solid(320, 180, 235, 3);
  const auto dark = encode_solid(160, 96, 20, 2);
  ASSERT_EQ(bright.size(), 3u);
  ASSERT_EQ(dark.size(), 2u);
  ASSERT_TRUE(bright[0].keyframe);

  DecoderMap map;
  feed(map, 7, bright[0]);
  feed(map, 9, dark[0]);
  feed(map, 7, bright[1]);
  feed(map, 9, dark[1]);
  feed(map, 7, bright[2]);

  EXPECT_EQ(map.last_error, "");
  EXPECT_EQ(map.decoders.size(), 2u);  // one decoder per key, reused
  EXPECT_EQ(map.decoded.at(7), 3u);
  EXPECT_EQ(map.decoded.at(9), 2u);
  EXPECT_EQ(map.total_decoded, 5u);
  const DecodedPicture& a = map.pictures.at(7);
  const DecodedPicture& b = map.pictures.at(9);
  EXPECT_EQ(a.width, 320u);
  EXPECT_EQ(a.height, 180u);
  EXPECT_EQ(a.rgba.size(), 320u * 180 * 4);
  EXPECT_EQ(b.width, 160u);
  EXPECT_EQ(b.height, 96u);
  EXPECT_NEAR(frame_brightness(map, 7), 235.0 / 255, 0.03);
  EXPECT_NEAR(frame_brightness(map, 9), 20.0 / 255, 0.03);
}

TEST(DecoderMap, RemovedStreamStartsAfreshAndTotalsStay) {
  const auto units = encode_solid(160, 96, 128, 2);
  ASSERT_EQ(units.size(), 2u);
  DecoderMap map;
  feed(map, 1, units[0]);
  feed(map, 1, units[1]);
  feed(map, 2, units[0]);
  remove_stream_decoder(map, 55);  // never seen: nothing changes
  EXPECT_EQ(map.decoders.size(), 2u);
  EXPECT_EQ(map.total_decoded, 3u);

  remove_stream_decoder(map, 1);
  EXPECT_EQ(map.decoders.count(1), 0u);
  EXPECT_EQ(map.pictures.count(1), 0u);
  EXPECT_EQ(map.decoded.count(1), 0u);
  EXPECT_EQ(map.decoded.at(2), 1u);
  EXPECT_EQ(map.total_decoded, 3u);
  EXPECT_EQ(frame_brightness(map, 1), 0.0f);

  // A unit without parameter sets gives nothing for a fresh decoder, and no error.
  feed(map, 1, units[1]);
  EXPECT_EQ(map.decoders.count(1), 1u);
  EXPECT_EQ(map.decoders.at(1).width, 640u);  // size before the first picture
  EXPECT_EQ(map.decoders.at(1).height, 360u);
  EXPECT_EQ(map.decoded.count(1), 0u);
  EXPECT_EQ(map.last_error, "");
  feed(map, 1, units[0]);
  EXPECT_EQ(map.decoded.at(1), 1u);
  EXPECT_EQ(map.total_decoded, 4u);
}

TEST(DecoderMap, RejectedUnitOnlySetsTheErrorAndTheDecoderGoesOn) {
  const auto units = encode_solid(160, 96, 200, 3);
  ASSERT_EQ(units.size(), 3u);
  DecoderMap map;
  feed(map, 4, units[0]);

  // A key unit whose parameter set claims a picture far beyond the decoder's limit.
  H264Unit broken;
  for (auto nal : annexb::split_nal_units(units[0].data)) {
    if (annexb::nal_type(nal) == 7) annexb::append_nal(broken.data, test::baseline_sps(1025, 2));
    else annexb::append_nal(broken.data, nal);
  }
  feed(map, 4, broken);
  EXPECT_EQ(map.last_error, "dekodieren: Formatbeschreibung: Bild zu gross (16400x32)");
  EXPECT_EQ(map.decoded.at(4), 1u);  // the earlier picture and counts stay
  EXPECT_EQ(map.pictures.at(4).width, 160u);
  const std::uint64_t decoded = map.decoded.at(4);

  map.last_error.clear();
  feed(map, 4, units[0]);  // the decoder is still there and takes the next key unit
  EXPECT_EQ(map.decoders.size(), 1u);
  EXPECT_EQ(map.decoded.at(4), decoded + 1);
  EXPECT_NEAR(frame_brightness(map, 4), 200.0 / 255, 0.03);
}

TEST(TestFrame, BarsAndSquareAtFrameZeroAndOne) {
  TestPattern p;  // 640x360 from frame 0
  const Rgb24Frame f0 = video_test_frame(p);
  ASSERT_EQ(f0.data.size(), 640u * 360 * 3);
  auto px = [](const Rgb24Frame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* q = &f.data[(std::size_t{y} * f.width + x) * 3];
    return std::vector<int>{q[0], q[1], q[2]};
  };
  const std::vector<int> red{220, 40, 40}, yellow{220, 200, 40}, white{255, 255, 255};
  EXPECT_EQ(px(f0, 79, 0), red);
  EXPECT_EQ(px(f0, 80, 0), yellow);
  EXPECT_EQ(px(f0, 159, 359), yellow);
  EXPECT_EQ(px(f0, 160, 100), (std::vector<int>{40, 200, 80}));
  EXPECT_EQ(px(f0, 479, 0), (std::vector<int>{230, 230, 230}));
  EXPECT_EQ(px(f0, 639, 0), yellow);  // the seventh bar starts the colours over
  // Square: side 60, rows 150-209, columns 0-59.
  EXPECT_EQ(px(f0, 0, 150), white);
  EXPECT_EQ(px(f0, 59, 209), white);
  EXPECT_EQ(px(f0, 60, 150), red);
  EXPECT_EQ(px(f0, 0, 149), red);
  EXPECT_EQ(px(f0, 0, 210), red);
  EXPECT_EQ(p.frame, 1u);

  const Rgb24Frame f1 = video_test_frame(p);
  EXPECT_EQ(px(f1, 6, 150), red);  // the square moved 7 to the right
  EXPECT_EQ(px(f1, 7, 150), white);
  EXPECT_EQ(px(f1, 66, 150), white);
  EXPECT_EQ(px(f1, 75, 0), red);  // bars moved 4 to the left
  EXPECT_EQ(px(f1, 76, 0), yellow);
}

TEST(TestFrame, SmallAndDegenerateSizes) {
  TestPattern tiny{3, 2, 5};
  const Rgb24Frame f = video_test_frame(tiny);
  EXPECT_EQ(f.data.size(), 3u * 2 * 3);
  TestPattern empty{0, 0, 0};
  EXPECT_TRUE(video_test_frame(empty).data.empty());
}

TEST(Brightness, HalfWhiteIsOneHalf) {
  DecoderMap map;
  map.pictures[3] = DecodedPicture{2, 1, {255, 255, 255, 255, 0, 0, 0, 255}};
  EXPECT_FLOAT_EQ(frame_brightness(map, 3), 0.5f);
  map.pictures[4] = DecodedPicture{1, 1, {}};
  EXPECT_EQ(frame_brightness(map, 4), 0.0f);
  EXPECT_EQ(frame_brightness(map, 99), 0.0f);
}

}  // namespace
}  // namespace qx
