// The X11 layers against a private Xvfb: monitors with the main display, and screen
// pictures through XShm and XGetImage, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/x11_capture.h"
#include "platform/x11_display.h"
#include "platform/x11_test_server.h"

namespace qx::platform {
namespace {

using qx::testing::TestXServer;

// Gives a 0xRRGGBB value that changes with a step of one pixel in either direction, so a shifted
// picture or a wrong stride shows up. For (16, 25) red is 16*7+25 = 137, green 75 and blue 16^25 =
// 9, together 0x894b09.
std::uint32_t pattern(int x, int y) {
  return (std::uint32_t((x * 7 + y) & 0xff) << 16) | (std::uint32_t((y * 3) & 0xff) << 8) | std::uint32_t((x ^ y) & 0xff);
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; in a
// helper it would end only the helper.
#define REQUIRE_TEST_ENV()                                                          \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY not set: run under scripts/testenv"

TEST(X11Display, OneScreenIsOneMainDisplayWithoutModel) {
  REQUIRE_TEST_ENV();
  // RandR monitors, Xinerama screens, and the root window when neither is there.
  for (const auto& extra : std::vector<std::vector<std::string>>{
           {}, {"-extension", "RANDR", "+xinerama"}, {"-extension", "RANDR"}}) {
    TestXServer x(640, 480, 24, extra);
    ASSERT_FALSE(x.name().empty());
    const auto list = read_x11_displays(x.name().c_str());
    // The number of extra arguments (0, 3 or 2) tells in a failure message which of the three
    // servers was running.
    ASSERT_TRUE(list) << extra.size();
    ASSERT_EQ(list->size(), 1u) << extra.size();
    EXPECT_EQ((*list)[0].x, 0);
    EXPECT_EQ((*list)[0].width, 640);
    EXPECT_EQ((*list)[0].height, 480);
    EXPECT_TRUE((*list)[0].main);
    EXPECT_EQ((*list)[0].model, 0u);
  }
}

TEST(X11Display, RandrMonitorsWithThePrimaryAsMain) {
  REQUIRE_TEST_ENV();
  TestXServer x(640, 480, 24);
  ASSERT_FALSE(x.name().empty());
  // The geometry is width/mm x height/mm + x + y, and the star marks the primary monitor. The
  // primary sits at x = 320 and not at the origin, so choosing the main display by position would
  // fail here.
  ASSERT_EQ(x.xrandr({"--setmonitor", "*right", "320/100x480/150+320+0", "screen"}), 0);
  ASSERT_EQ(x.xrandr({"--setmonitor", "left", "320/100x480/150+0+0", "none"}), 0);
  const auto list = read_x11_displays(x.name().c_str());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  int mains = 0;
  for (const RawDisplay& d : *list) {
    mains += d.main;
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.main, d.x == 320) << d.x;
  }
  EXPECT_EQ(mains, 1);
}

TEST(X11Display, NoServerGivesNothing) {
  // No server is expected under this display number. Both calls have to come back empty, and the
  // test needs no environment of its own.
  EXPECT_FALSE(read_x11_displays(":65000"));
  EXPECT_FALSE(open_x11_screen(":65000"));
}

TEST(X11Capture, PicturesMatchWhatWasDrawnWithAndWithoutShm) {
  REQUIRE_TEST_ENV();
  TestXServer x(640, 480, 24);
  ASSERT_FALSE(x.name().empty());
  x.paint_root(pattern);
  struct Case {
    bool shm;
    const char* method;
  };
  for (const Case c : {Case{true, "XShm"}, Case{false, "XGetImage"}}) {
    auto screen = open_x11_screen(x.name().c_str(), c.shm);
    ASSERT_TRUE(screen);
    // Twice, and once with another size: the shared image is reused and rebuilt.
    for (const auto& [rx, ry, rw, rh] : std::vector<std::array<int, 4>>{{0, 0, 640, 480}, {0, 0, 640, 480}, {101, 37, 333, 77}}) {
      const auto img = screen->grab(rx, ry, rw, rh);
      ASSERT_TRUE(img) << c.method;
      EXPECT_EQ(screen->method(), c.method);
      ASSERT_EQ(img->width, std::uint32_t(rw));
      ASSERT_EQ(img->height, std::uint32_t(rh));
      ASSERT_EQ(img->layout.bits_per_pixel, 32u);
      ASSERT_FALSE(img->layout.msb_first);
      ASSERT_EQ(img->layout.red_mask, 0xff0000u);
      // The stride may be larger than four bytes per pixel times the width, so rows are addressed
      // through it below.
      ASSERT_GE(img->size, img->stride * img->height);
      int wrong = 0;
      for (int y = 0; y < rh; ++y)
        for (int xx = 0; xx < rw; ++xx) {
          // With the least significant byte first, the bytes lie as blue, green, red, and the
          // fourth is ignored.
          const std::uint8_t* p = img->data + std::size_t(y) * img->stride + std::size_t(xx) * 4;
          const std::uint32_t got = (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
          // Adding the rectangle's origin turns picture coordinates back into screen coordinates:
          // the first pixel of the third rectangle must equal pattern(101, 37). Mismatches are
          // counted so that a bad picture gives one message and not one per pixel.
          wrong += got != pattern(rx + xx, ry + y);
        }
      EXPECT_EQ(wrong, 0) << c.method << " " << rx << "," << ry;
    }
  }
}

TEST(X11Capture, WithoutSharedMemoryTheScreenUsesXGetImage) {
  REQUIRE_TEST_ENV();
  TestXServer x(320, 240, 24, {"-extension", "MIT-SHM"});
  ASSERT_FALSE(x.name().empty());
  x.paint_root(pattern);
  // Shared memory is asked for although this server lacks the extension, so the screen has to fall
  // back by itself.
  auto screen = open_x11_screen(x.name().c_str(), true);
  ASSERT_TRUE(screen);
  const auto img = screen->grab(10, 20, 30, 40);
  ASSERT_TRUE(img);
  EXPECT_EQ(screen->method(), "XGetImage");
  const std::uint8_t* p = img->data + 5 * img->stride + 6 * 4;  // pixel (16, 25)
  EXPECT_EQ((std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0], pattern(16, 25));
}

TEST(X11Capture, RectangleOutsideTheScreenFailsWithoutEndingTheProcess) {
  REQUIRE_TEST_ENV();
  TestXServer x(320, 240, 24);
  ASSERT_FALSE(x.name().empty());
  for (const bool shm : {true, false}) {
    auto screen = open_x11_screen(x.name().c_str(), shm);
    ASSERT_TRUE(screen);
    // 300+100 and 200+100 reach past the 320x240 screen. XGetImage answers that with a BadMatch
    // error, and Xlib's default handler would end the process. An empty width must fail as well.
    EXPECT_FALSE(screen->grab(300, 200, 100, 100)) << shm;
    EXPECT_FALSE(screen->grab(0, 0, 0, 10)) << shm;
    EXPECT_TRUE(screen->grab(0, 0, 320, 240)) << shm;  // still usable afterwards
  }
}


// Whether the areas cover the rectangle's centre.
bool covers(const std::vector<ScreenArea>& areas, int x, int y) {
  // Right and bottom edges are exclusive: an area at x = 200 with width 20 covers 200 to 219.
  for (const ScreenArea& a : areas)
    if (x >= a.x && y >= a.y && x < a.x + static_cast<int>(a.width) && y < a.y + static_cast<int>(a.height)) return true;
  return false;
}

TEST(X11Capture, ChangesReportWhereTheScreenWasDrawnOnAndNothingForAStillScreen) {
  REQUIRE_TEST_ENV();
  TestXServer x(320, 240, 24);
  ASSERT_FALSE(x.name().empty());
  auto source = open_x11_screen(x.name().c_str());
  ASSERT_TRUE(source);
  auto first = source->wait_changes(0);
  ASSERT_TRUE(first) << "Xvfb has X Damage";
  EXPECT_TRUE(covers(*first, 0, 0) && covers(*first, 319, 239)) << "the first look reports the whole screen";
  // A quiet wait gives a list that is present but empty, which differs from a missing result.
  auto still = source->wait_changes(100);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->empty()) << "nothing drawn, nothing reported";

  Display* d = x.display();
  XFillRectangle(d, DefaultRootWindow(d), DefaultGC(d, DefaultScreen(d)), 200, 150, 20, 10);
  // XSync returns once the server has handled the drawing, so the change exists before the wait
  // below begins.
  XSync(d, False);
  auto drawn = source->wait_changes(2000);
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(covers(*drawn, 210, 155));
  EXPECT_FALSE(covers(*drawn, 10, 10)) << "only the drawn area";
  // Reported once: the next look finds nothing new.
  auto after = source->wait_changes(50);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace qx::platform
