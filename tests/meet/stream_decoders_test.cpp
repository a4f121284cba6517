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

// A copy of a key unit whose sequence parameter set announces w_mbs x h_mbs macroblocks.
H264Unit with_announced_size(const H264Unit& key, std::uint32_t w_mbs, std::uint32_t h_mbs) {
  H264Unit out;
  out.keyframe = true;
  for (auto nal : annexb::split_nal_units(key.data)) {
    if (annexb::nal_type(nal) == annexb::NAL_SPS) annexb::append_nal(out.data, test::baseline_sps(w_mbs, h_mbs));
    else annexb::append_nal(out.data, nal);
  }
  return out;
}

TEST(DecoderMap, PictureSizeBoundsOfAParticipantStream) {
  const auto units = encode_solid(160, 96, 90, 1);
  ASSERT_EQ(units.size(), 1u);
  struct Case {
    std::uint32_t w_mbs, h_mbs;
    bool refused;
  };
  const Case cases[] = {
      {1024, 1000, true},  // 16384x16000
      {480, 270, true},    // 7680x4320
      {241, 135, true},    // 3856x2160: just over the pixel bound
      {513, 1, true},      // 8208 wide, few pixels: over the side bound
      {1, 513, true},      // 8208 high
      {512, 64, true},     // 8192x1024: side at the bound, pixels over
      {240, 135, false},   // 3840x2160: the pixel bound itself
      {512, 63, false},    // 8192x1008
      {120, 68, false},    // 1920x1088
  };
  for (const Case& c : cases) {
    DecoderMap map;
    feed(map, 3, with_announced_size(units[0], c.w_mbs, c.h_mbs));
    const std::string what = std::to_string(c.w_mbs * 16) + "x" + std::to_string(c.h_mbs * 16);
    EXPECT_EQ(map.refused.count(3), c.refused ? 1u : 0u) << what;
    EXPECT_EQ(map.decoders.count(3), c.refused ? 0u : 1u) << what;
    EXPECT_EQ(map.last_error.find("zu gross") != std::string::npos, c.refused) << what << ": " << map.last_error;
  }
}

TEST(DecoderMap, RefusedStreamWaitsForASaneKeyUnitWhileOthersGoOn) {
  const auto units = encode_solid(160, 96, 200, 3);
  const auto other = encode_solid(320, 180, 40, 4);
  ASSERT_EQ(units.size(), 3u);
  ASSERT_EQ(other.size(), 4u);
  DecoderMap map;
  feed(map, 4, units[0]);
  feed(map, 8, other[0]);

  feed(map, 4, with_announced_size(units[0], 1024, 1000));
  EXPECT_EQ(map.last_error, "dekodieren: Bild von #4 zu gross (16384x16000), warte auf ein Schluesselbild");
  EXPECT_EQ(map.decoded.at(4), 1u);  // the earlier picture and counts stay
  EXPECT_EQ(map.pictures.at(4).width, 160u);

  // Until a key unit of a sane size, the stream's units are dropped; the other stream goes on.
  map.last_error.clear();
  feed(map, 4, units[1]);
  feed(map, 4, with_announced_size(units[0], 480, 270));
  feed(map, 8, other[1]);
  feed(map, 4, units[2]);
  feed(map, 8, other[2]);
  EXPECT_EQ(map.decoded.at(4), 1u);
  EXPECT_EQ(map.decoded.at(8), 3u);
  EXPECT_EQ(map.decoders.count(4), 0u);
  EXPECT_EQ(map.last_error, "");  // one line per refusal, not per unit

  feed(map, 4, units[0]);
  EXPECT_EQ(map.refused.count(4), 0u);
  EXPECT_EQ(map.decoded.at(4), 2u);
  EXPECT_NEAR(frame_brightness(map, 4), 200.0 / 255, 0.03);
  feed(map, 8, other[3]);
  EXPECT_EQ(map.decoded.at(8), 4u);
  EXPECT_NEAR(frame_brightness(map, 8), 40.0 / 255, 0.03);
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
