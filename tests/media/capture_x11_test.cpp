// The display list and the screenshot back-end on a real X server (a private Xvfb):
// screen numbers over two monitors, and the captured picture pixel for pixel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "media/capture.h"
#include "platform/x11_test_server.h"

namespace qx {
namespace {

using qx::testing::TestXServer;

// Points DISPLAY at the private server for the scope.
class DisplayEnv {
 public:
  explicit DisplayEnv(const std::string& name) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", name.c_str(), 1);
  }
  ~DisplayEnv() {
    if (old_) setenv("DISPLAY", old_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

std::uint32_t pattern(int x, int y) {
  return (std::uint32_t((x * 5 + y * 3) & 0xff) << 16) | (std::uint32_t((y * 7) & 0xff) << 8) |
         std::uint32_t((x ^ (y << 1)) & 0xff);
}
// Only 0 and 255 per channel: exact at any colour depth.
std::uint32_t blocks(int x, int y) {
  const int k = (x / 8 + y / 8) % 8;
  return (k & 4 ? 0xff0000u : 0) | (k & 2 ? 0x00ff00u : 0) | (k & 1 ? 0x0000ffu : 0);
}

// Mismatching pixels between the back-end's frame and colour() over the display at (ox, oy).
int mismatches(const CaptureBackend& b, int ox, int oy, std::uint32_t (*colour)(int, int)) {
  const FrameView f = b.frame();
  EXPECT_EQ(f.pixels.size(), std::size_t(f.width) * f.height * 4);
  int wrong = 0;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = f.pixels.data() + (std::size_t(y) * f.width + x) * 4;
      const std::uint32_t want = colour(ox + int(x), oy + int(y));
      wrong += p[0] != (want >> 16) || p[1] != ((want >> 8) & 0xff) || p[2] != (want & 0xff) || p[3] != 255;
    }
  return wrong;
}

#define REQUIRE_TEST_ENV()                                                          \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY not set: run under scripts/testenv"

// Two 320x480 monitors side by side, the main one on the left, over the pattern.
bool left_main_right_second(TestXServer& x) {
  if (x.name().empty() || x.xrandr({"--setmonitor", "*left", "320/100x480/150+0+0", "screen"}) != 0 ||
      x.xrandr({"--setmonitor", "right", "320/100x480/150+320+0", "none"}) != 0) {
    return false;
  }
  x.paint_root(pattern);
  return true;
}

TEST(CaptureX11, TwoMonitorsInDisplayOrderCapturedPixelForPixel) {
  REQUIRE_TEST_ENV();
  TestXServer x(640, 480, 24);
  ASSERT_FALSE(x.name().empty());
  // The main monitor on the right, a second one at the origin.
  ASSERT_EQ(x.xrandr({"--setmonitor", "*right", "320/100x480/150+320+0", "screen"}), 0);
  ASSERT_EQ(x.xrandr({"--setmonitor", "left", "320/100x480/150+0+0", "none"}), 0);
  x.paint_root(pattern);
  DisplayEnv env(x.name());

  const auto displays = list_displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], (DisplayInfo{"Display #0", 320, 480, 320, 0, true}));
  EXPECT_EQ(displays[1], (DisplayInfo{"Display #0", 320, 480, 0, 0, false}));
  EXPECT_EQ(list_shareable_monitors(),
            (std::vector<MonitorEntry>{{"Display #0", 320, 480, true}, {"Display #0", 320, 480, false}}));

  struct Case {
    unsigned n;
    int x;
  };
  for (const Case c : {Case{0, 320}, Case{1, 0}, Case{5, 0}}) {
    auto b = open_capture_backend(c.n);
    ASSERT_TRUE(b) << c.n;
    EXPECT_EQ(b->origin(), (std::pair<std::int32_t, std::int32_t>{c.x, 0})) << c.n;
    EXPECT_EQ(b->size(), (std::pair<std::uint32_t, std::uint32_t>{320, 480})) << c.n;
    EXPECT_EQ(mismatches(*b, c.x, 0, pattern), 0) << c.n;
    ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
    EXPECT_EQ(mismatches(*b, c.x, 0, pattern), 0) << c.n;
  }

  // Each capture takes the screen as it is now.
  auto b = open_capture_backend(0);
  ASSERT_TRUE(b);
  x.paint_root(blocks);
  ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
  EXPECT_EQ(mismatches(*b, 320, 0, blocks), 0);
}

// Drawing on the right-hand monitor: its back-end reports the area in its own pixels and
// when it was drawn; the left-hand one sees no change of its own.
TEST(CaptureX11, DrawingIsReportedToTheMonitorItFallsOn) {
  REQUIRE_TEST_ENV();
  TestXServer x(640, 480, 24);
  ASSERT_TRUE(left_main_right_second(x));
  DisplayEnv env(x.name());
  auto left = open_capture_backend(0);
  auto right = open_capture_backend(1);
  ASSERT_TRUE(left && right);
  ASSERT_EQ(right->origin(), (std::pair<std::int32_t, std::int32_t>{320, 0}));
  // The first look names the whole screen.
  ASSERT_TRUE(left->wait_for_change(0));
  ASSERT_TRUE(right->wait_for_change(0));

  Display* d = x.display();
  const auto before = std::chrono::steady_clock::now();
  XFillRectangle(d, DefaultRootWindow(d), DefaultGC(d, DefaultScreen(d)), 400, 100, 30, 20);
  XSync(d, False);
  ASSERT_TRUE(right->wait_for_change(2000));
  ASSERT_EQ(right->capture(16), CaptureStatus::NewFrame);
  const DisplayChanges seen = right->last_changes();
  ASSERT_TRUE(seen.areas);
  bool covered = false;
  for (const PixelRect& r : *seen.areas) {
    EXPECT_LE(r.x + r.width, 320u) << "cut to the monitor";
    covered = covered || (r.x <= 80 && r.y <= 100 && r.x + r.width >= 110 && r.y + r.height >= 120);
  }
  EXPECT_TRUE(covered) << "the drawn rectangle, counted from the monitor's origin";
  ASSERT_TRUE(seen.drawn) << "Xvfb stamps its damage events with our clock";
  EXPECT_GE(*seen.drawn, before - std::chrono::milliseconds(5));
  EXPECT_LE(*seen.drawn, std::chrono::steady_clock::now());
  EXPECT_FALSE(left->wait_for_change(200)) << "nothing drawn on the left monitor";
}

// A capture after a look that named the drawn areas takes only those; the kept picture must
// then be exactly what a whole grab sees, also when the drawing crosses into the other monitor,
// is scattered, or lands outside the reported areas after the look (then by the next look).
TEST(CaptureX11, PartialGrabEndsWithTheWholePicture) {
  REQUIRE_TEST_ENV();
  TestXServer x(640, 480, 24);
  ASSERT_TRUE(left_main_right_second(x));
  DisplayEnv env(x.name());
  Display* d = x.display();
  GC gc = DefaultGC(d, DefaultScreen(d));

  struct Rect {
    int x, y;
    unsigned w, h;
  };
  struct Case {
    const char* name;
    std::vector<Rect> before_look;  // screen coordinates
    std::vector<Rect> after_look;   // drawn between the look and the grab
  };
  std::vector<Rect> scattered;
  for (int i = 0; i < 12; ++i) scattered.push_back(Rect{330 + i * 25, 10 + i * 37, 3, 5});
  const std::vector<Case> cases = {
      {"one area", {{400, 100, 30, 20}}, {}},
      {"two far apart", {{321, 1, 7, 3}, {600, 470, 40, 10}}, {}},
      {"many small ones", scattered, {}},
      {"across the monitor edge", {{300, 200, 50, 50}}, {}},
      {"also on the other monitor", {{10, 10, 100, 100}, {500, 300, 1, 1}}, {}},
      {"after the look, outside", {{330, 20, 10, 10}}, {{500, 400, 60, 30}}},
      {"after the look, overlapping", {{400, 100, 30, 20}}, {{410, 110, 40, 40}}},
  };

  for (const bool shm : {true, false}) {
    auto b = open_screenshot_backend(platform::open_x11_screen(nullptr, shm), 1, {});
    ASSERT_TRUE(b) << shm;
    ASSERT_TRUE(b->wait_for_change(0));  // the first look names everything
    ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
    unsigned long colour = 0x204060;
    auto draw = [&](const std::vector<Rect>& rects) {
      for (const Rect& r : rects) {
        colour = (colour * 2654435761u + 0x9e3779) & 0xffffff;
        XSetForeground(d, gc, colour);
        XFillRectangle(d, DefaultRootWindow(d), gc, r.x, r.y, r.w, r.h);
      }
      XSync(d, False);
    };
    auto whole = [&] {
      auto w = open_capture_backend(1);
      return w ? Bytes(w->frame().pixels.begin(), w->frame().pixels.end()) : Bytes{};
    };
    auto kept = [&] { return Bytes(b->frame().pixels.begin(), b->frame().pixels.end()); };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shm ? " (XShm)" : " (XGetImage)"));
      draw(c.before_look);
      ASSERT_TRUE(b->wait_for_change(2000));
      draw(c.after_look);
      ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
      if (c.after_look.empty()) {
        EXPECT_EQ(kept(), whole());
        continue;
      }
      // Whatever of the late drawing the grab missed, the next look names.
      ASSERT_TRUE(b->wait_for_change(2000));
      ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
      EXPECT_EQ(kept(), whole());
    }
    // The late drawing outside the areas was really left for the next look: only the areas
    // were grabbed.
    draw({{330, 20, 10, 10}});
    ASSERT_TRUE(b->wait_for_change(2000));
    draw({{500, 400, 60, 30}});
    ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
    EXPECT_NE(kept(), whole());
  }
}

TEST(CaptureX11, SixteenBitScreenIsConverted) {
  REQUIRE_TEST_ENV();
  TestXServer x(256, 128, 16);
  ASSERT_FALSE(x.name().empty());
  x.paint_root(blocks);
  DisplayEnv env(x.name());
  auto b = open_capture_backend(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), (std::pair<std::uint32_t, std::uint32_t>{256, 128}));
  EXPECT_EQ(mismatches(*b, 0, 0, blocks), 0);
}

TEST(CaptureX11, NoServerOpensNothing) {
  DisplayEnv env(":65000");
  EXPECT_TRUE(list_displays().empty());
  EXPECT_TRUE(list_monitors().empty());
  EXPECT_FALSE(open_capture_backend(0));
}

}  // namespace
}  // namespace qx
