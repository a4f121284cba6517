// The meeting's screen capture thread. On a private Xvfb: the description, the output
// size, a drawn colour at its place in the NV12 picture, the region, the newest-picture
// slot and the pacing. With a scripted back-end (a capture cannot be made to fail at
// will on a real server): lost captures, reopening and the start failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "media/pixel_convert.h"
#include "meet/screen_capture.h"
#include "platform/x11_test_server.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using qx::testing::TestXServer;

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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Y, U, V of one colour as the NV12 conversion gives it.
struct Yuv {
  int y, u, v;
};
Yuv yuv_of(std::uint32_t rgb) {
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 4; ++i) px.insert(px.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)});
  std::vector<std::uint8_t> nv12;
  rgb_to_nv12(px.data(), px.size(), 2, 2, nv12);
  return {nv12[0], nv12[4], nv12[5]};
}
Yuv yuv_at(const CaptureFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t uv = std::size_t{f.width} * f.height + std::size_t{y / 2} * f.width + (x & ~1u);
  return {f.nv12[std::size_t{y} * f.width + x], f.nv12[uv], f.nv12[uv + 1]};
}
void expect_colour(const CaptureFrame& f, std::uint32_t x, std::uint32_t y, std::uint32_t rgb, const char* where) {
  const Yuv got = yuv_at(f, x, y), want = yuv_of(rgb);
  EXPECT_EQ(got.y, want.y) << where;
  EXPECT_EQ(got.u, want.u) << where;
  EXPECT_EQ(got.v, want.v) << where;
}

constexpr std::uint32_t RED = 0xff0000, BLUE = 0x0000ff, GREEN = 0x00ff00, WHITE = 0xffffff;

#define REQUIRE_TEST_ENV() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY not set: run under scripts/testenv"

// A picture newer than the one counted as `seen`: waits for two more, so that the one
// in the slot was taken after whatever happened before.
std::optional<CaptureFrame> next_picture(MeetScreenCapture& c) {
  const std::uint64_t seen = c.frame_count->load();
  if (!wait_until([&] { return c.frame_count->load() >= seen + 2; })) return std::nullopt;
  return take_slot(*c.frames);
}

TEST(ScreenCaptureX11, ScaledPictureShowsTheDrawnColoursAndFollowsTheRegion) {
  REQUIRE_TEST_ENV();
  TestXServer x(2880, 1800, 24);
  ASSERT_FALSE(x.name().empty());
  // Red everywhere, the bottom-right quarter blue, a white block at the top-left quarter's corner.
  x.paint_root([](int px, int py) -> std::uint32_t {
    if (px >= 1440 && py >= 900) return BLUE;
    if (px >= 1080 && px < 1440 && py >= 600 && py < 900) return WHITE;
    return RED;
  });
  DisplayEnv env(x.name());
  const auto displays = list_displays();
  ASSERT_EQ(displays.size(), 1u);

  auto started = start_screen_capture(0);
  ASSERT_TRUE(started) << started.error();
  MeetScreenCapture& c = *started;
  EXPECT_EQ(c.width, 1728u);
  EXPECT_EQ(c.height, 1080u);
  EXPECT_EQ(c.monitor, 0u);
  EXPECT_EQ(c.description, displays[0].name + " (2880x1800 -> 1728x1080, lumo)");

  auto whole = next_picture(c);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->width, 1728u);
  ASSERT_EQ(whole->height, 1080u);
  ASSERT_EQ(whole->nv12.size(), 1728u * 1080 * 3 / 2);
  expect_colour(*whole, 100, 100, RED, "top left");
  expect_colour(*whole, 1700, 1000, BLUE, "bottom right");
  expect_colour(*whole, 870, 544, BLUE, "just inside the blue quarter");  // 1440 * 0.6 = 864
  expect_colour(*whole, 700, 400, WHITE, "white block (scaled 648..863 x 360..539)");
  expect_colour(*whole, 1700, 100, RED, "top right");

  // The top-left quarter: the white block now fills its bottom-right quarter.
  set_capture_region(*c.region, {0.0f, 0.0f, 0.5f, 0.5f});
  auto quarter = next_picture(c);
  ASSERT_TRUE(quarter);
  EXPECT_EQ(quarter->width, 1728u);  // the output size never changes
  expect_colour(*quarter, 100, 100, RED, "quarter: top left");
  expect_colour(*quarter, 1700, 1000, WHITE, "quarter: bottom right");
  expect_colour(*quarter, 1200, 1000, RED, "quarter: left of the block");

  // Out of range: clamped, the last two columns and rows stretched over the picture.
  set_capture_region(*c.region, {2.0f, 1.0f, 0.5f, -1.0f});
  auto corner = next_picture(c);
  ASSERT_TRUE(corner);
  expect_colour(*corner, 0, 0, BLUE, "corner: start");
  expect_colour(*corner, 1727, 1079, BLUE, "corner: end");
  EXPECT_EQ(peek_slot(*c.status), "");
}

TEST(ScreenCaptureX11, SlotKeepsTheNewestPictureAtTheFrameInterval) {
  REQUIRE_TEST_ENV();
  TestXServer x(640, 480, 24);
  ASSERT_FALSE(x.name().empty());
  x.paint_root([](int, int) { return RED; });
  DisplayEnv env(x.name());

  auto started = start_screen_capture(0);
  ASSERT_TRUE(started) << started.error();
  MeetScreenCapture& c = *started;
  EXPECT_EQ(c.width, 640u);  // never enlarged
  EXPECT_EQ(c.height, 480u);

  // Paced to 15 pictures per second: never more than the interval allows.
  const std::uint64_t at_start = c.frame_count->load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(700ms);
  const std::uint64_t made = c.frame_count->load() - at_start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(made, std::uint64_t(ms / 66 + 2)) << "pictures in " << ms << " ms";
  EXPECT_GE(made, 1u);

  // Untaken pictures are replaced: after a repaint the slot holds the new colour.
  x.paint_root([](int, int) { return GREEN; });
  auto green = next_picture(c);
  ASSERT_TRUE(green);
  expect_colour(*green, 320, 240, GREEN, "after the repaint");

  // Taking twice without a new picture in between: the second take is empty.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint64_t before = c.frame_count->load();
    auto first = take_slot(*c.frames);
    auto second = take_slot(*c.frames);
    if (c.frame_count->load() != before) continue;  // a picture came in between; again
    EXPECT_FALSE(second.has_value());
    return;
  }
  ADD_FAILURE() << "never two takes without a new picture in between";
}

TEST(ScreenCaptureX11, IndexBeyondTheListCapturesTheLastDisplay) {
  REQUIRE_TEST_ENV();
  TestXServer x(800, 600, 24);
  ASSERT_FALSE(x.name().empty());
  x.paint_root([](int, int) { return BLUE; });
  DisplayEnv env(x.name());
  auto started = start_screen_capture(5);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->monitor, 5u);
  EXPECT_EQ(started->description, "Bildschirm 6 (800x600 -> 800x600, lumo)");
  auto pic = next_picture(*started);
  ASSERT_TRUE(pic);
  expect_colour(*pic, 400, 300, BLUE, "last display");
}

// ---- scripted back-end ----

// Answers the scripted statuses, then NewFrame for ever; a 64x48 grey picture.
class ScriptedBackend : public CaptureBackend {
 public:
  explicit ScriptedBackend(std::deque<CaptureStatus> script) : script_(std::move(script)), px_(64 * 48 * 4, 100) {}
  CaptureStatus capture(std::uint32_t) override {
    if (script_.empty()) return CaptureStatus::NewFrame;
    const CaptureStatus s = script_.front();
    script_.pop_front();
    return s;
  }
  FrameView frame() const override { return {px_, 64, 48, false}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {64, 48}; }
  std::pair<std::int32_t, std::int32_t> origin() const override { return {0, 0}; }
  std::string_view name() const override { return "skript"; }
  std::optional<std::span<const std::uint8_t>> gpu_scaled(std::uint32_t, std::uint32_t, bool) override {
    return std::nullopt;
  }

 private:
  std::deque<CaptureStatus> script_;
  std::vector<std::uint8_t> px_;
};

// One entry per open: a script for the back-end, or nothing (the open fails).
struct Opener {
  std::shared_ptr<std::deque<std::optional<std::deque<CaptureStatus>>>> plan =
      std::make_shared<std::deque<std::optional<std::deque<CaptureStatus>>>>();
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  ScreenCaptureDeps deps(std::chrono::milliseconds pause = 120ms) {
    auto p = plan;
    auto n = opens;
    return ScreenCaptureDeps{[p, n](unsigned) -> std::unique_ptr<CaptureBackend> {
                               ++*n;
                               if (p->empty()) return std::make_unique<ScriptedBackend>(std::deque<CaptureStatus>{});
                               auto next = p->front();
                               p->pop_front();
                               if (!next) return nullptr;
                               return std::make_unique<ScriptedBackend>(*next);
                             },
                             [] { return std::vector<DisplayInfo>{{"Testschirm", 64, 48, 0, 0, true}}; }, pause};
  }
};

TEST(ScreenCaptureScripted, TwoLostCapturesReopenedAndCounted) {
  Opener o;
  o.plan->push_back(std::deque{CaptureStatus::Lost});
  o.plan->push_back(std::deque{CaptureStatus::Lost});
  o.plan->push_back(std::deque<CaptureStatus>{});
  auto c = begin_screen_capture(0, o.deps()).wait();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->description, "Testschirm (64x48 -> 64x48, skript)");
  ASSERT_TRUE(wait_until([&] { return c->frame_count->load() >= 2; }));
  EXPECT_EQ(peek_slot(*c->status), "Aufnahme abgerissen (2. Mal) - neu geoeffnet");
  EXPECT_EQ(o.opens->load(), 3);
  auto f = take_slot(*c->frames);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->nv12.size(), 64u * 48 * 3 / 2);
}

TEST(ScreenCaptureScripted, FailedReopenEndsTheThreadWithItsStatus) {
  Opener o;
  o.plan->push_back(std::deque{CaptureStatus::NewFrame, CaptureStatus::Lost});
  o.plan->push_back(std::nullopt);
  auto c = begin_screen_capture(0, o.deps()).wait();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(wait_until([&] { return peek_slot(*c->status) == "Bildschirm nicht mehr aufnehmbar"; }));
  const std::uint64_t count = c->frame_count->load();
  EXPECT_EQ(count, 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->frame_count->load(), count);  // ended: nothing more
  EXPECT_TRUE(take_slot(*c->frames).has_value());  // the last picture stays
}

TEST(ScreenCaptureScripted, StartFailures) {
  Opener none;
  none.plan->push_back(std::nullopt);
  auto c = begin_screen_capture(0, none.deps()).wait();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "kein Bildschirm aufnehmbar");

  // An open that hangs: poll() answers at once with nothing, then the timeout text.
  auto release = std::make_shared<std::atomic<bool>>(false);
  ScreenCaptureDeps slow{[release](unsigned) -> std::unique_ptr<CaptureBackend> {
                           while (!release->load()) std::this_thread::sleep_for(5ms);
                           return std::make_unique<ScriptedBackend>(std::deque<CaptureStatus>{});
                         },
                         nullptr, 120ms};
  auto start = begin_screen_capture(2, slow, 500ms);
  EXPECT_FALSE(start.poll().has_value());  // the open still hangs: poll did not wait for it
  std::optional<Result<MeetScreenCapture>> answer;
  ASSERT_TRUE(wait_until([&] { return (answer = start.poll()).has_value(); }));
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Bildschirmaufnahme antwortet nicht");
  EXPECT_FALSE(start.poll().has_value());  // answered once
  release->store(true);  // the abandoned thread ends on its own
}

TEST(ScreenCaptureScripted, ReleaseDuringTheReopenPauseEndsTheThread) {
  Opener o;
  o.plan->push_back(std::deque{CaptureStatus::Lost});
  // A pause longer than the test's timeout: only a release that ends it lets the test pass.
  auto c = begin_screen_capture(0, o.deps(std::chrono::hours(1))).wait();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(wait_until([&] { return !peek_slot(*c->status).empty(); }));
  c->thread.release();  // raises the stop: the long pause ends at once
  EXPECT_EQ(c->frame_count->load(), 0u);
}

// A display whose close waits for the test's gate (at most 10 s), then counts itself closed.
class SlowCloseBackend final : public ScriptedBackend {
 public:
  SlowCloseBackend(std::shared_future<void> gate, std::shared_ptr<std::atomic<int>> closed)
      : ScriptedBackend({}), gate_(std::move(gate)), closed_(std::move(closed)) {}
  ~SlowCloseBackend() override {
    gate_.wait_for(10s);
    ++*closed_;
  }

 private:
  std::shared_future<void> gate_;
  std::shared_ptr<std::atomic<int>> closed_;
};

TEST(ScreenCaptureScripted, AReaperJoinsHandedCapturesWithoutHoldingUpTheOwner) {
  std::promise<void> gate;
  std::shared_future<void> opened_gate = gate.get_future().share();
  auto closed = std::make_shared<std::atomic<int>>(0);
  ScreenCaptureDeps deps{[opened_gate, closed](unsigned) -> std::unique_ptr<CaptureBackend> {
                           return std::make_unique<SlowCloseBackend>(opened_gate, closed);
                         },
                         nullptr, 120ms};
  std::vector<MeetScreenCapture> captures;
  for (int i = 0; i < 2; ++i) {
    auto c = begin_screen_capture(0, deps).wait();
    ASSERT_TRUE(c) << c.error();
    captures.push_back(std::move(*c));
  }
  ThreadReaper reaper;
  for (MeetScreenCapture& c : captures) c.thread.hand_to(reaper);
  // Both threads still wait in their close: handing them over did not wait for them.
  EXPECT_EQ(closed->load(), 0);
  EXPECT_EQ(reaper.pending(), 2u);
  EXPECT_FALSE(captures[0].thread.owns_thread());
  gate.set_value();
  reaper.release();  // returns once both have ended
  EXPECT_EQ(closed->load(), 2);
  EXPECT_EQ(reaper.pending(), 0u);

  // A released reaper takes threads again.
  auto again = begin_screen_capture(0, deps).wait();
  ASSERT_TRUE(again) << again.error();
  again->thread.hand_to(reaper);
  reaper.release();
  EXPECT_EQ(closed->load(), 3);
}

}  // namespace
}  // namespace qx
