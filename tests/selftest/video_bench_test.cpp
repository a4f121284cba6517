/*
 * Checks the size arithmetic and the synthetic test picture by value, and the encoder and capture
 * runs by the text report they return. Captures come from scripted PictureBackend objects passed
 * in through opener_of, so the numbers of new and unchanged pictures are known beforehand, while
 * measured times are matched only by their format. Reports are split into lines and checked by
 * position, or searched for one matching line. An added, removed or reordered report line
 * therefore breaks these tests even when the measuring is unchanged.
 */
#include "selftest/video_bench.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "selftest/picture_backend.h"

namespace qx {
namespace {

using testing::opener_of;
using testing::PictureBackend;

// A newline at the end of the text gives no empty last line, so the result has one entry per
// printed line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The pattern has to cover a whole line, not a part of it; patterns that leave the rest open need
// their own ".*".
bool has_line(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  for (const auto& line : lines_of(text))
    if (std::regex_match(line, re)) return true;
  return false;
}

TEST(BenchTargetSize, ScalesToTheLimitAndMakesSidesEven) {
  struct Case {
    std::uint32_t w, h, limit, tw, th;
  };
  // Sides are scaled down to the limit, never up, then rounded down to even numbers with 2 as the
  // minimum. For 1512x982 at limit 1280 the height is 982 * 1280 / 1512 = 831.3, which becomes
  // 830. For 3000x1 the height would be 0 and is raised to 2.
  const Case cases[] = {
      {2560, 1440, 1920, 1920, 1080},
      {2560, 1440, 1280, 1280, 720},
      {1920, 1080, 1920, 1920, 1080},
      {1920, 1080, 1280, 1280, 720},
      {1512, 982, 1920, 1512, 982},
      {1512, 982, 1280, 1280, 830},
      {1279, 719, 1920, 1278, 718},
      {1, 1, 1920, 2, 2},
      {0, 0, 1920, 2, 2},
      {5, 3, 1920, 4, 2},
      {3000, 1, 1920, 1920, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bench_target_size(c.w, c.h, c.limit), std::make_pair(c.tw, c.th))
        << c.w << "x" << c.h << " limit " << c.limit;
  }
}

TEST(H264TestPicture, BackgroundAndMovingBox) {
  std::vector<std::uint8_t> rgb;
  // Reads through a reference to rgb, so after each new h264_test_picture call it shows the latest
  // picture.
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = rgb.data() + (std::size_t{y} * 1920 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::array<int, 3> yellow{250, 250, 40};
  h264_test_picture(0, rgb);
  ASSERT_EQ(rgb.size(), 1920u * 1080 * 3);
  EXPECT_EQ(px(0, 0), yellow);
  EXPECT_EQ(px(159, 89), yellow);
  // The first column right of the box shows the background: red ramps with the column, green with
  // the row, and blue alternates in 8x8 squares. Here 160 / 8 = 20 and 89 / 8 = 11 add up to an
  // odd 31, which gives blue 40.
  EXPECT_EQ(px(160, 89), (std::array<int, 3>{160 * 255 / 1920, 89 * 255 / 1080, (20 + 11) % 2 ? 40 : 200}));
  EXPECT_EQ(px(1000, 500), (std::array<int, 3>{132, 118, 40}));
  // Four rows further down the square index goes from 62 to 63; 125 + 63 = 188 is even, so blue
  // changes to 200.
  EXPECT_EQ(px(1000, 504), (std::array<int, 3>{132, 119, 200}));

  // Picture 113: the box starts at column 1921 mod 1920 = 1 and row 1243 mod 1080 = 163.
  h264_test_picture(113, rgb);
  // The box is 160x90, so it covers columns 1 to 160 and rows 163 to 252. The two corners are
  // tested inside, then one pixel beyond each of the four sides.
  EXPECT_EQ(px(1, 163), yellow);
  EXPECT_EQ(px(160, 252), yellow);
  EXPECT_NE(px(0, 163), yellow);
  EXPECT_NE(px(161, 163), yellow);
  EXPECT_NE(px(1, 162), yellow);
  EXPECT_NE(px(1, 253), yellow);

  // Near the corner the box is cut off at the right and bottom edges.
  h264_test_picture(1919 * 113, rgb);  // column (1919*113*17) mod 1920, row (1919*113*11) mod 1080
  // Works out to column 1919 and row 677, so a single column of the box is still inside the
  // picture.
  const std::uint32_t bx = std::uint64_t{1919} * 113 * 17 % 1920, by = std::uint64_t{1919} * 113 * 11 % 1080;
  EXPECT_EQ(px(bx, by), yellow);
  EXPECT_EQ(px(std::min<std::uint32_t>(bx + 159, 1919), std::min<std::uint32_t>(by + 89, 1079)), yellow);
}

TEST(H264SelfTest, NoFramesGivesTheEmptySummaryAndFails) {
  // With no frames the averages have nothing to divide by; they must print as zeros, and the
  // report ends at the FAIL line without a decoding part.
  EXPECT_EQ(h264_self_test(0),
            "encoder: libx264 via libavcodec (Software/CPU) 1920x1080 @30 fps, Ziel 10000 kbit/s\n"
            "decoder: libavcodec h264 (CPU)\n"
            "0 Frames -> 0 Einheiten (0 Keyframes), 0.0 KB/Frame, 0.00 Mbit/s bei 30 fps\n"
            "RGB->NV12 0.00 ms/Frame (CPU) | encode 0.00 ms/Frame\n"
            "FAIL: der Encoder hat nichts geliefert\n");
}

TEST(H264SelfTest, RoundTripStaysCloseToTheOriginal) {
  const std::string report = h264_self_test(5);
  const auto lines = lines_of(report);
  // Stops here on a short report, since the checks below index fixed lines.
  ASSERT_EQ(lines.size(), 8u) << report;
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(
          R"(5 Frames -> 5 Einheiten \(1 Keyframes\), \d+\.\d KB/Frame, \d+\.\d\d Mbit/s bei 30 fps)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(R"(RGB->NV12 \d+\.\d\d ms/Frame \(CPU\) \| encode \d+\.\d\d ms/Frame)")));
  // H.264 codes whole blocks of 16 rows, so 1080 rows are coded as 1088. The report still has to
  // give 1080 in both places.
  EXPECT_EQ(lines[4], "Decoder-Geometrie: sichtbar 1920x1080, intern 1920x1080 (Zeilenabstand 1920)");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(decode 5 Bilder, \d+\.\d\d ms/Bild)"))) << lines[5];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[6], m,
      std::regex(R"(Bildfehler nach Encode\+Decode: Mittel (\d+\.\d\d), Max (\d+) \(von 255\))")))
      << lines[6];
  // 10 Mbit/s at 1080p keeps the ramps and the checkerboard: a few levels of error on average.
  EXPECT_LT(std::stod(m[1]), 6.0);
  // Lossy coding leaves some error; a mean of exactly 0 would suggest that the original was
  // compared with itself.
  EXPECT_GT(std::stod(m[1]), 0.0);
  EXPECT_LT(std::stoi(m[2]), 255);
  EXPECT_EQ(lines[7], "OK");
}

TEST(VideoPipelineTest, WithoutBackendTheWholeReportIsOneLine) {
  EXPECT_EQ(video_pipeline_test_with(opener_of([] { return nullptr; }), 3), "kein Capture-Backend\n");
  EXPECT_EQ(delta_capture_test_with(opener_of([] { return nullptr; }), 3), "kein Capture-Backend\n");
}

TEST(VideoPipelineTest, BothPresetsCodeEveryNewPicture) {
  const std::string report =
      video_pipeline_test_with(opener_of([] { return std::make_unique<PictureBackend>(2560, 1440); }), 3);
  const auto lines = lines_of(report);
  // Seven lines for each of the two presets, so the second preset starts at index 7.
  ASSERT_EQ(lines.size(), 14u) << report;
  EXPECT_EQ(lines[0], "== Fernwartung == bild 2560x1440 -> 1920x1080 @60 fps");
  EXPECT_EQ(lines[1], "encoder libx264 via libavcodec (CPU)");
  EXPECT_EQ(lines[2], "NV12 wird auf der CPU erzeugt (kein GPU-Scaler)");
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex(R"(3 Frames, 0 unveraendert \| capture \d+\.\d\d ms \| scale \d+\.\d\d ms)")));
  EXPECT_TRUE(std::regex_match(
      lines[4],
      std::regex(
          R"(H\.264 : RGB->NV12 \d+\.\d\d ms \+ encode \d+\.\d\d ms = \d+\.\d\d ms/Frame \| 3 Einheiten \(1 Key\), \d+\.\d KB/Frame, \d+\.\d\d Mbit/s bei 60 fps)")))
      << lines[4];
  EXPECT_TRUE(std::regex_match(
      lines[5],
      std::regex(
          R"(JPEG  : encode \d+\.\d\d ms/Frame \| 3 gesendet, \d+\.\d KB/Frame, \d+\.\d\d Mbit/s bei 60 fps)")))
      << lines[5];
  EXPECT_TRUE(std::regex_match(
      lines[6],
      std::regex(R"(=> H\.264 braucht \d+\.\d\dx der JPEG-Datenmenge und \d+\.\d\dx der Encode-Zeit)")));
  EXPECT_EQ(lines[7], "== Spiel == bild 2560x1440 -> 1280x720 @60 fps");
  EXPECT_TRUE(has_line(report, R"(H\.264 : .* \| 3 Einheiten \(1 Key\), .*)"));
}

TEST(VideoPipelineTest, UnchangedAndLostCapturesShapeTheCounts) {
  // Each preset opens its own back-end with the same script: unchanged, new, unchanged, new, lost.
  auto make = [] {
    return std::make_unique<PictureBackend>(
        320, 200,
        std::deque{CaptureStatus::Unchanged, CaptureStatus::NewFrame, CaptureStatus::Unchanged,
                   CaptureStatus::NewFrame, CaptureStatus::Lost});
  };
  const std::string report = video_pipeline_test_with(opener_of(make), 10);
  // The script ends in Lost, so the run stops after two new and two unchanged pictures although 10
  // were asked for.
  EXPECT_TRUE(has_line(report, R"(2 Frames, 2 unveraendert \| capture .*)")) << report;
  // Unchanged captures are not encoded: two new pictures give two units, and only one of them is a
  // key unit.
  EXPECT_TRUE(has_line(report, R"(H\.264 : .* \| 2 Einheiten \(1 Key\), .*)")) << report;
  // Losing the capture does not cut the report short; both presets still print their seven lines.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 14);
}

TEST(VideoPipelineTest, GpuPictureIsComparedWithTheCpuConversion) {
  const std::string report = video_pipeline_test_with(
      opener_of([] { return std::make_unique<PictureBackend>(640, 360, std::deque<CaptureStatus>{}, true); }),
      2);
  EXPECT_TRUE(has_line(
      report,
      R"(NV12 kommt von der GPU \| Abweichung zur CPU-Konvertierung: Mittel 0\.00, Max 0 \(Y-Ebene 230400 Byte\))"))
      << report;
}

TEST(DeltaCaptureTest, NoCapturesGivesTwoLinesPerPreset) {
  const std::string report =
      delta_capture_test_with(opener_of([] { return std::make_unique<PictureBackend>(1920, 1080); }), 0);
  const auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 4u) << report;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(Fernwartung  bild \(1920x1080 -> 1920x1080\) \| 0 Frames, 0 unveraendert in \d+\.\d\ds)")))
      << lines[0];
  // With no captures there is no time to divide by, and the rate prints as a finite number. The 13
  // leading spaces match the width of the padded preset name in the line above.
  const std::string idle =
      "             capture 0.0 ms | scale 0.0 ms | encode 0.0 ms => 1000000.0 fps moeglich, 0 gesendet (0 "
      "Keyframes), 0.0 KB/Frame";
  EXPECT_EQ(lines[1], idle);
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(R"(Spiel        bild \(1920x1080 -> 1280x720\) \| 0 Frames, 0 unveraendert in \d+\.\d\ds)")))
      << lines[2];
  EXPECT_EQ(lines[3], idle);
}

TEST(DeltaCaptureTest, FirstPictureWholeThenTiles) {
  auto make = [] {
    return std::make_unique<PictureBackend>(640, 360,
                                            std::deque{CaptureStatus::NewFrame, CaptureStatus::Unchanged});
  };
  // Four captures are asked for but only two are scripted; after the script the back-end goes on
  // with new pictures, which makes 3 frames and 1 unchanged.
  const std::string report = delta_capture_test_with(opener_of(make), 4);
  const auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 4u) << report;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(Fernwartung  bild \(640x360 -> 640x360\) \| 3 Frames, 1 unveraendert in .*)")))
      << lines[0];
  // The moving square changes a few tiles per picture: one whole picture, then tiles.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          R"( {13}capture \d+\.\d ms \| scale \d+\.\d ms \| encode \d+\.\d ms => \d+\.\d fps moeglich, 3 gesendet \(1 Keyframes\), \d+\.\d KB/Frame)")))
      << lines[1];
}

}  // namespace
}  // namespace qx
