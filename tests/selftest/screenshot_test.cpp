/*
 * Checks taking a screenshot from argument to finished file. The first tests cover the helpers
 * that read numbers, choose the region and print floats. The later ones run the whole path: a
 * made-up capture source is passed in as dependencies, the printed lines are collected, and the
 * written PNG is decoded again to compare its size and a few pixels. The last tests call the image
 * writer directly. Files go into a temporary folder per test, which also lets a test count what
 * was left behind.
 */
#include "selftest/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "selftest/image_file.h"
#include "selftest/picture_backend.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::PictureBackend;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A folder of its own under the temporary directory, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp() writes the chosen name over the X characters in place, so it needs a string of its
    // own that it may change.
    std::string tmpl = (fs::temp_directory_path() / "qx-schirm.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ParseDecimalArg, ReadsFloatsAndFallsBackOnAnythingElse) {
  struct Case {
    std::optional<std::string> text;
    float want;
  };
  // The number must fill the whole text: a space before or after it, a comma or a hex prefix leads
  // to the fallback. Values outside the float range are still numbers, so "1e50" becomes infinity
  // and "1e-50" zero. The fallback 9 is no case's real value, which keeps the two outcomes apart.
  const Case cases[] = {
      {"0.5", 0.5f},  {".25", 0.25f}, {"1e-1", 0.1f},   {"+0.5", 0.5f},  {"-0.5", -0.5f},
      {"1", 1.0f},    {"3.", 3.0f},   {"x", 9.0f},      {"", 9.0f},      {std::nullopt, 9.0f},
      {"0.5 ", 9.0f}, {" 0.5", 9.0f}, {"--flag", 9.0f}, {"0x10", 9.0f},  {"1,5", 9.0f},
      {"inf", INF},   {"-inf", -INF}, {"1e50", INF},    {"1e-50", 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_arg(c.text, 9.0f), c.want) << c.text.value_or("<none>");
  // NaN is unequal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(parse_decimal_arg(std::string("nan"), 9.0f)));
}

TEST(ScreenshotRegion, UnusableValuesTakeTheWholePicture) {
  const CaptureRegion whole{};
  struct Case {
    CaptureRegion asked;
    CaptureRegion want;
  };
  // One bad value discards the entire region; nothing is clamped. A left edge of 1.0 leaves no
  // picture, a width of 0 is empty and a width of 1.5 is larger than the picture.
  const Case cases[] = {
      {{0.5f, 0.0f, 0.5f, 1.0f}, {0.5f, 0.0f, 0.5f, 1.0f}},
      {{0.25f, 0.25f, 0.5f, 0.5f}, {0.25f, 0.25f, 0.5f, 0.5f}},
      {{NaN, 0.0f, 0.5f, 1.0f}, whole},
      {{0.0f, 0.0f, INF, 1.0f}, whole},
      {{-INF, 0.0f, 0.5f, 0.5f}, whole},
      {{-0.1f, 0.0f, 0.5f, 0.5f}, whole},
      {{1.0f, 0.0f, 0.5f, 0.5f}, whole},
      {{0.0f, 0.0f, 0.0f, 1.0f}, whole},
      {{0.0f, 0.0f, 1.5f, 1.0f}, whole},
      {{0.0f, 0.0f, 1.0f, NaN}, whole},
  };
  for (const Case& c : cases) EXPECT_EQ(screenshot_region(c.asked), c.want) << format_region(c.asked);
}

TEST(FloatText, ShortestFormWithPointOrExponent) {
  struct Case {
    float value;
    const char* want;
  };
  // The digits are the fewest that read back as the same float, so a third ends in 4 after eight
  // digits. Small values switch to an exponent between 1e-4 and 1e-5, and 1e16 is already written
  // with one.
  const Case cases[] = {
      {0.0f, "0.0"},     {1.0f, "1.0"},     {0.5f, "0.5"},       {0.1f, "0.1"},   {1.0f / 3.0f, "0.33333334"},
      {1e-4f, "0.0001"}, {1e-5f, "1e-5"},   {2.5e-7f, "2.5e-7"}, {1e16f, "1e16"}, {1.5e17f, "1.5e17"},
      {123.0f, "123.0"}, {-0.25f, "-0.25"}, {NaN, "NaN"},        {INF, "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.want);
  EXPECT_EQ(format_region(CaptureRegion{}), "(0.0, 0.0, 1.0, 1.0)");
}

// Screen capture deps around one PictureBackend of w x h.
ScreenCaptureDeps picture_deps(std::uint32_t w, std::uint32_t h, bool opens = true) {
  // With opens set to false the opener returns null, which stands for a screen that cannot be
  // captured. The display list is the same either way.
  return ScreenCaptureDeps{[w, h, opens](unsigned) -> std::unique_ptr<CaptureBackend> {
                             if (!opens) return nullptr;
                             return std::make_unique<PictureBackend>(w, h);
                           },
                           [] {
                             return std::vector<DisplayInfo>{{"Testschirm", 64, 48, 0, 0, true}};
                           },
                           std::chrono::milliseconds(20)};
}

std::vector<std::string> shoot(const ScreenshotRequest& request, ScreenCaptureDeps deps) {
  std::vector<std::string> lines;
  // The lines are collected by reference and returned right after the call, so the run has to be
  // finished when run_screenshot() returns.
  run_screenshot(
      request, [&](std::string_view l) { lines.emplace_back(l); }, std::move(deps));
  return lines;
}

struct Png {
  int w = 0, h = 0;
  std::vector<std::uint8_t> px;
  std::array<int, 3> at(int x, int y) const {
    // Pixels are four bytes each in rows without padding; alpha is skipped. The coordinates are
    // not checked, so callers must stay inside the picture.
    const std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Png> read_png(const fs::path& file) {
  Png png;
  int n = 0;
  // The last argument asks for four channels whatever the file holds, which fixes the buffer at w
  // * h * 4 bytes. The pixels are copied before stb's own buffer is freed.
  unsigned char* data = stbi_load(file.c_str(), &png.w, &png.h, &n, 4);
  if (!data) return std::nullopt;
  png.px.assign(data, data + std::size_t(png.w) * png.h * 4);
  stbi_image_free(data);
  return png;
}

bool near(std::array<int, 3> got, testing::Rgb want) {
  // A tolerance of 12 per channel allows for small colour changes on the way. The two halves
  // differ by 160 in red and in blue, so one cannot pass for the other.
  return std::abs(got[0] - want.r) <= 12 && std::abs(got[1] - want.g) <= 12 &&
         std::abs(got[2] - want.b) <= 12;
}

TEST(Screenshot, WritesThePictureAsPng) {
  TempDir dir;
  ScreenshotRequest request;
  request.file = (dir.path / "shot.png").string();
  request.seconds = 1;
  const auto lines = shoot(request, picture_deps(64, 48));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "SCHIRMSHOT quelle=Testschirm (64x48 -> 64x48, bild) ausschnitt=(0.0, 0.0, 1.0, 1.0)\n");
  EXPECT_EQ(lines[1], "SCHIRMSHOT OK " + request.file + " (64x48)\n");
  auto png = read_png(request.file);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->w, 64);
  EXPECT_EQ(png->h, 48);
  // Row 40 lies below the white square, which stays in the top 16 rows, and columns 8 and 56 are
  // well away from the colour edge at 32.
  EXPECT_TRUE(near(png->at(8, 40), testing::LEFT));
  EXPECT_TRUE(near(png->at(56, 40), testing::RIGHT));
}

TEST(Screenshot, RegionCropsAndUnusableRegionTakesTheWholePicture) {
  TempDir dir;
  ScreenshotRequest request;
  request.seconds = 1;
  request.file = (dir.path / "rechts.png").string();
  request.region = {0.5f, 0.0f, 0.5f, 1.0f};
  auto lines = shoot(request, picture_deps(64, 48));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ausschnitt=(0.5, 0.0, 0.5, 1.0)"), std::string::npos) << lines[0];
  auto png = read_png(request.file);
  ASSERT_TRUE(png);
  EXPECT_TRUE(near(png->at(8, 40), testing::RIGHT));  // the right half fills the picture

  for (const CaptureRegion bad : {CaptureRegion{NaN, 0.0f, 0.5f, 1.0f}, CaptureRegion{0.5f, 0.0f, INF, 1.0f},
                                  CaptureRegion{2.0f, -1.0f, 0.5f, 1.0f}}) {
    request.file = (dir.path / "ganz.png").string();
    request.region = bad;
    lines = shoot(request, picture_deps(64, 48));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ausschnitt=(0.0, 0.0, 1.0, 1.0)"), std::string::npos) << lines[0];
    png = read_png(request.file);
    ASSERT_TRUE(png);
    EXPECT_TRUE(near(png->at(8, 40), testing::LEFT)) << format_region(bad);
    EXPECT_TRUE(near(png->at(56, 40), testing::RIGHT)) << format_region(bad);
  }
}

TEST(Screenshot, FailuresAreLinesAndLeaveNoFile) {
  TempDir dir;
  ScreenshotRequest request;
  request.seconds = 1;

  request.file = (dir.path / "x.png").string();
  // When no source opens, the error is the sole line; the failures below come after the line
  // naming the source.
  EXPECT_EQ(shoot(request, picture_deps(64, 48, false)),
            std::vector<std::string>{"SCHIRMSHOT FEHLER kein Bildschirm aufnehmbar\n"});

  request.seconds = 0;  // the deadline has passed at the first look
  auto lines = shoot(request, picture_deps(64, 48));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "SCHIRMSHOT KEIN BILD ()\n");

  request.seconds = 1;
  // A wrong, a missing and an empty extension are reported as write errors after the capture. The
  // text behind the prefix is left open.
  for (const char* name : {"shot.jpg", "shot", "shot."}) {
    request.file = (dir.path / name).string();
    lines = shoot(request, picture_deps(64, 48));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("SCHIRMSHOT SCHREIBFEHLER ", 0), 0u) << lines[1];
  }
  request.file = (dir.path / "fehlt" / "shot.png").string();  // folder missing
  lines = shoot(request, picture_deps(64, 48));
  EXPECT_EQ(lines.back().rfind("SCHIRMSHOT SCHREIBFEHLER ", 0), 0u) << lines.back();
  // The folder is shared by all the failures above, so being empty shows that none left a picture
  // or a temporary file.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// Writing through the link would overwrite the file it points to. The link itself has to give way
// to a regular file, with the target's content unchanged.
TEST(ImageFile, ReplacesASymlinkInsteadOfFollowingIt) {
  TempDir dir;
  const fs::path target = dir.path / "fremd.txt";
  std::ofstream(target) << "bleibt";
  const fs::path link = dir.path / "bild.png";
  fs::create_symlink(target, link);
  const std::vector<std::uint8_t> rgba(4 * 3 * 4, 200);
  ASSERT_TRUE(write_image_file(link, rgba, 4, 3));
  EXPECT_FALSE(fs::is_symlink(link));
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "bleibt");
  auto png = read_png(link);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->w, 4);
  EXPECT_EQ(png->h, 3);
  // Only the two files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST(ImageFile, ShortPictureOrUnknownFormatIsAnError) {
  TempDir dir;
  const std::vector<std::uint8_t> rgba(4 * 3 * 4, 200);
  // A 4x4 picture needs 64 bytes and the buffer has 48, so the size has to be checked before
  // pixels are read.
  EXPECT_FALSE(write_image_file(dir.path / "a.png", rgba, 4, 4));
  EXPECT_FALSE(write_image_file(dir.path / "a.bmp", rgba, 4, 3));
  // The extension is matched without regard to case. This is the one call that succeeds, hence the
  // single file counted below.
  EXPECT_TRUE(write_image_file(dir.path / "a.PNG", rgba, 4, 3));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qx
