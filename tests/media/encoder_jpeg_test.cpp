// The JPEG call: quality limits, refused sizes, and output a decoder reads back.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "media/encoder.h"

namespace qx {
namespace {

// Each byte grows by 7 and wraps at 256, so pixel 0 is (0, 7, 14): the channels differ and the
// picture has detail that the quality setting can act on.
Bytes gray(std::uint32_t w, std::uint32_t h) {
  Bytes rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  return rgb;
}

TEST(EncoderJpeg, QualityIsClampedToOneAndHundred) {
  const Bytes rgb = gray(40, 30);
  // Whole outputs are compared byte for byte, so this also needs the encoder to give the same
  // bytes for the same input.
  EXPECT_EQ(*jpeg_encode(rgb, 40, 30, 0), *jpeg_encode(rgb, 40, 30, 1));
  EXPECT_EQ(*jpeg_encode(rgb, 40, 30, 255), *jpeg_encode(rgb, 40, 30, 100));
  // Without this line, an encoder that ignored the quality would pass both comparisons above.
  EXPECT_NE(*jpeg_encode(rgb, 40, 30, 1), *jpeg_encode(rgb, 40, 30, 100));
}

TEST(EncoderJpeg, RefusesWrongSizes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t len;
  };
  // A 10 x 10 picture needs 300 bytes, so 299 and 301 miss by one on either side. 65536 x 1 has
  // the matching length, which leaves only the side itself as a ground for refusal: JPEG stores it
  // in 16 bits.
  for (const Case c : {Case{0, 10, 0}, Case{10, 0, 0}, Case{10, 10, 299}, Case{10, 10, 301},
                       Case{65536, 1, 65536 * 3}}) {
    const Bytes rgb(c.len, 1);
    const auto r = jpeg_encode(rgb, c.w, c.h, 70);
    ASSERT_FALSE(r) << c.w << "x" << c.h << " " << c.len;
    EXPECT_EQ(r.error().rfind("JPEG-Kodierung: ", 0), 0u) << r.error();
  }
}

TEST(EncoderJpeg, BaselineThreeComponentsOfTheRightSize) {
  const auto jpeg = jpeg_encode(gray(33, 17), 33, 17, 72);
  ASSERT_TRUE(jpeg);
  ASSERT_GT(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg->data(), jpeg->size(), &w, &h, &sub, &cs), 0);
  tjDestroy(d);
  EXPECT_EQ(w, 33);
  EXPECT_EQ(h, 17);
  EXPECT_EQ(cs, TJCS_YCbCr);
  // A baseline frame header (SOF0) is present.
  bool sof0 = false;
  // Entropy-coded data puts a stuffed 0x00 after each 0xFF byte, so picture data cannot be taken
  // for this marker.
  for (std::size_t i = 0; i + 1 < jpeg->size(); ++i) sof0 |= (*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0;
  EXPECT_TRUE(sof0);
}

}  // namespace
}  // namespace qx
