// The screenshot back-end on pictures of our own: layouts, padding, lost captures,
// screen numbers, and the diagnostics reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "media/capture.h"

namespace qx {
namespace {

using platform::PixelLayout;
using platform::RawDisplay;
using platform::ScreenImage;

// A picture source whose displays and pictures the test sets.
struct FakeState {
  // nullopt means the list cannot be read; an empty list means there is no display.
  std::optional<std::vector<RawDisplay>> displays;
  Bytes data;
  // Size, stride and layout only. Its data pointer and size are filled in at each grab, because
  // data may have been reallocated since.
  ScreenImage image;
  // Makes whole and partial grabs fail alike.
  bool fail = false;
  int grabs = 0;
  std::int32_t last_x = 0, last_y = 0;
  std::uint32_t last_w = 0, last_h = 0;
  // nullopt means the source cannot tell what changed, while an empty list means that nothing was
  // drawn.
  std::optional<std::vector<platform::ScreenArea>> changes;  // what each look reports
  bool parts = false;  // rectangles can be grabbed on their own (from the picture at the screen origin)
  int part_grabs = 0;
};

// The back-end owns this source, but the state behind it is shared with the test, which can
// therefore change displays, pictures and failures while the back-end is open.
class FakeScreen : public platform::ScreenSource {
 public:
  explicit FakeScreen(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  std::optional<std::vector<RawDisplay>> displays() override { return s_->displays; }
  std::optional<ScreenImage> grab(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) override {
    ++s_->grabs;
    // The requested rectangle is only recorded. The whole picture comes back whatever was asked
    // for, so tests can tell the size of the display from the size of the picture.
    s_->last_x = x, s_->last_y = y, s_->last_w = w, s_->last_h = h;
    if (s_->fail) return std::nullopt;
    ScreenImage img = s_->image;
    // Points into the shared state without copying, so the result holds only until the test next
    // changes data.
    img.data = s_->data.data();
    img.size = s_->data.size();
    return img;
  }
  std::optional<ScreenImage> grab_part(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) override {
    // Refusing here is how a source says that it cannot deliver rectangles on their own.
    if (!s_->parts || s_->fail) return std::nullopt;
    ++s_->part_grabs;
    // Tight rows of their own, as the server writes them.
    part_.clear();
    for (std::uint32_t row = 0; row < h; ++row) {
      // Screen coordinates are used directly as offsets into the picture, which is right only for
      // a display at the origin.
      const std::size_t at = (std::size_t(y) + row) * s_->image.stride + std::size_t(x) * 4;
      // Refuses a rectangle that runs past the end of the data instead of reading beyond it.
      if (at + std::size_t(w) * 4 > s_->data.size()) return std::nullopt;
      part_.insert(part_.end(), s_->data.begin() + at, s_->data.begin() + at + std::size_t(w) * 4);
    }
    // The rows are packed, so the stride is w * 4 and not the picture's. The bytes live in part_
    // until the next call overwrites them.
    return ScreenImage{part_.data(), part_.size(), w, h, std::size_t(w) * 4, s_->image.layout};
  }
  std::string_view method() const override { return "fake"; }
  // Ignores the timeout and answers at once, so no test has to wait for a change.
  std::optional<std::vector<platform::ScreenArea>> wait_changes(std::uint32_t) override { return s_->changes; }

 private:
  std::shared_ptr<FakeState> s_;
  Bytes part_;
};

// A w x h BGRX picture with `pad` bytes after each row; pixel (x, y) = (x, y, x+y) and X = 0.
void set_bgrx(FakeState& s, std::uint32_t w, std::uint32_t h, std::size_t pad = 0, std::uint8_t tint = 0) {
  const std::size_t stride = std::size_t{w} * 4 + pad;
  // Fills the padding with 0xEE, so that a conversion which reads it as pixels produces visibly
  // wrong colours.
  s.data.assign(stride * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = s.data.data() + y * stride + x * 4;
      // Bytes in memory are blue, green, red, X. With tint 0, pixel (3, 2) is stored as 5, 2, 3,
      // 0. The tint goes into blue alone, which is enough to make each pixel differ from the
      // picture before.
      p[0] = std::uint8_t(x + y + tint), p[1] = std::uint8_t(y), p[2] = std::uint8_t(x), p[3] = 0;
    }
  s.image = ScreenImage{nullptr, 0, w, h, stride, PixelLayout{}};
}

// What set_bgrx's picture must look like after conversion: red first, alpha 255 in place of the
// stored 0, and no padding. Pixel (3, 2) becomes 3, 2, 5, 255.
Bytes expected_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t tint = 0) {
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out.insert(out.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x + y + tint), 255});
  return out;
}

// Shared by all tests of this file, since log_line is a plain function without state of its own. A
// test that checks it clears it first.
std::vector<std::string> logged;
void log_line(std::string_view line) { logged.emplace_back(line); }

// Each call wraps the same state in a new source, so a test can open several back-ends one after
// another.
std::unique_ptr<ScreenshotBackend> open_on(const std::shared_ptr<FakeState>& s, unsigned n) {
  return open_screenshot_backend(std::make_unique<FakeScreen>(s), n, log_line);
}

// ---- layouts ----

struct LayoutCase {
  const char* name;
  PixelLayout layout;
  std::uint32_t width;
  std::size_t stride;
  Bytes data;  // one or two rows
  Bytes want;  // RGBA, empty = refused
};

TEST(CaptureConvert, ServerLayoutsBecomeTightRgbaWithOpaqueAlpha) {
  const PixelLayout bgrx;  // 32 bit, LSB first, red 0xff0000
  PixelLayout msb = bgrx;
  msb.msb_first = true;
  PixelLayout rgbx{32, false, 0x0000ff, 0x00ff00, 0xff0000};
  PixelLayout rgb565{16, false, 0xf800, 0x07e0, 0x001f};
  PixelLayout packed24{24, false, 0xff0000, 0x00ff00, 0x0000ff};
  PixelLayout indexed{8, false, 0, 0, 0};
  PixelLayout no_red{32, false, 0, 0x00ff00, 0x0000ff};

  // The expected bytes are R, G, B, 255. In the 565 row, 00 F8 read low byte first is 0xF800, red
  // 31 of 31, which widens to 255; E0 07 is 0x07E0, green 63 of 63. In the row with the short
  // stride, two 4-byte pixels need 8 bytes and only 4 are given.
  const std::vector<LayoutCase> cases = {
      {"BGRX, odd width, X byte ignored", bgrx, 5, 20,
       {1, 2, 3, 0, 4, 5, 6, 9, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0},
       {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255, 15, 14, 13, 255}},
      {"BGRX rows with padding", bgrx, 1, 8, {1, 2, 3, 0, 0xAA, 0xAA, 0xAA, 0xAA, 4, 5, 6, 0, 0xBB, 0xBB, 0xBB, 0xBB},
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"XRGB, most significant byte first", msb, 1, 4, {0, 30, 20, 10}, {30, 20, 10, 255}},
      {"RGBX masks", rgbx, 1, 4, {30, 20, 10, 0}, {30, 20, 10, 255}},
      {"16-bit 565 widened to 8 bits", rgb565, 2, 4, {0x00, 0xF8, 0xE0, 0x07}, {255, 0, 0, 255, 0, 255, 0, 255}},
      {"24-bit packed", packed24, 2, 6, {3, 2, 1, 6, 5, 4}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"8-bit indexed is refused", indexed, 2, 2, {1, 2}, {}},
      {"a missing mask is refused", no_red, 1, 4, {1, 2, 3, 4}, {}},
      {"stride shorter than a row is refused", bgrx, 2, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"stride of 0 is refused", bgrx, 1, 0, {1, 2, 3, 4}, {}},
  };
  for (const auto& c : cases) {
    // Derives the row count from the data, so the padded case has two rows of 8 bytes. A stride of
    // 0 would divide by zero, so that case claims one row.
    const std::uint32_t rows = c.stride ? std::uint32_t(c.data.size() / c.stride) : 1;
    const ScreenImage img{c.data.data(), c.data.size(), c.width, rows, c.stride, c.layout};
    // A marker: a refused picture must leave the output as it was, and an accepted one must
    // replace it instead of appending.
    Bytes out = {42};
    const bool ok = screen_image_to_rgba(img, out);
    if (c.want.empty()) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(out, Bytes{42}) << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

TEST(CaptureConvert, FewerRowsThanThePictureIsRefused) {
  const Bytes data(4 * 3 * 2, 1);  // two rows of three pixels
  Bytes out;
  // Three rows of 12 bytes need 36, but only 24 are there; with two rows the same data fits
  // exactly.
  EXPECT_FALSE(screen_image_to_rgba(ScreenImage{data.data(), data.size(), 3, 3, 12, {}}, out));
  EXPECT_TRUE(screen_image_to_rgba(ScreenImage{data.data(), data.size(), 3, 2, 12, {}}, out));
  EXPECT_EQ(out.size(), 24u);
}

// ---- back-end ----

TEST(CaptureBackendFake, OpensTheNthDisplayInOrderClampedToTheLast) {
  auto s = std::make_shared<FakeState>();
  // Platform order: right, main, left.
  s->displays = std::vector<RawDisplay>{{1920, 0, 1280, 1024, false, 1}, {0, 0, 1920, 1080, true, 2},
                                        {-1280.5, 0, 1280, 720, false, 3}};
  // 40x30 matches no display, so the checks below can tell the rectangle asked for from the
  // picture received.
  set_bgrx(*s, 40, 30);
  struct Case {
    unsigned n;
    std::size_t index;
    std::int32_t x;
    std::uint32_t w, h;
  };
  // Number 0 is the main display; the others follow from left to right, so 1 is the left one at
  // index 2 and 2 the right one at index 0. Number 5 is beyond the end and gives the last in that
  // order. The left display's origin of -1280.5 becomes -1280.
  for (const Case c : {Case{0, 1, 0, 1920, 1080}, Case{1, 2, -1280, 1280, 720}, Case{2, 0, 1920, 1280, 1024},
                       Case{5, 0, 1920, 1280, 1024}}) {
    auto b = open_on(s, c.n);
    ASSERT_TRUE(b) << c.n;
    // display_index refers to the platform's own list, not to the sorted order that n counts in.
    EXPECT_EQ(b->display_index, c.index) << c.n;
    EXPECT_EQ(b->origin(), (std::pair<std::int32_t, std::int32_t>{c.x, 0})) << c.n;
    // The grab asks for the display's rectangle; the size is then the picture's.
    EXPECT_EQ(s->last_x, c.x) << c.n;
    EXPECT_EQ(s->last_w, c.w) << c.n;
    EXPECT_EQ(s->last_h, c.h) << c.n;
    EXPECT_EQ(b->size(), (std::pair<std::uint32_t, std::uint32_t>{40, 30})) << c.n;
    EXPECT_EQ(b->name(), "lumo");
    const FrameView f = b->frame();
    EXPECT_FALSE(f.bgra);
    EXPECT_EQ(Bytes(f.pixels.begin(), f.pixels.end()), expected_rgba(40, 30)) << c.n;
  }
}

TEST(CaptureBackendFake, NoPictureAtOpeningIsLoggedOnceAndOpensNothing) {
  auto s = std::make_shared<FakeState>();
  s->displays = std::vector<RawDisplay>{{0, 0, 100, 100, true, 0}};
  set_bgrx(*s, 10, 10);
  s->fail = true;
  logged.clear();
  // The open fails because the first picture is grabbed during opening, not at the first capture.
  EXPECT_FALSE(open_on(s, 0));
  EXPECT_EQ(logged, std::vector<std::string>{"lumo liefert keine Bilder - versuche den GDI-Weg"});

  // No display, or an unreadable list: nothing opens and nothing is logged.
  logged.clear();
  s->fail = false;
  s->displays = std::vector<RawDisplay>{};
  EXPECT_FALSE(open_on(s, 0));
  s->displays = std::nullopt;
  EXPECT_FALSE(open_on(s, 0));
  EXPECT_TRUE(logged.empty());
  // A missing source gives no back-end instead of a crash.
  EXPECT_FALSE(open_screenshot_backend(nullptr, 0, log_line));
}

TEST(CaptureBackendFake, LostCaptureKeepsThePreviousPicture) {
  auto s = std::make_shared<FakeState>();
  s->displays = std::vector<RawDisplay>{{0, 0, 64, 48, true, 0}, {64, 0, 64, 48, false, 0}};
  // Opened with 12 bytes of padding per row, so the comparison below also covers padding on this
  // path.
  set_bgrx(*s, 64, 48, 12);
  auto b = open_on(s, 1);
  ASSERT_TRUE(b);
  const Bytes first = b->frame_px;
  EXPECT_EQ(first, expected_rgba(64, 48));

  // A new picture of another size replaces frame and size.
  set_bgrx(*s, 32, 16, 0, 9);
  // The size of the picture may change between captures without reopening; frame and size change
  // together.
  ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
  EXPECT_EQ(b->frame_px, expected_rgba(32, 16, 9));
  const Bytes second = b->frame_px;

  struct Breakage {
    const char* name;
    std::function<void(FakeState&)> apply;
  };
  // One breakage for each stage of a capture: the display list, the grab, the layout and the
  // length of the data. "display gone" removes the display this back-end was opened on, and it
  // must not switch to the one that remains.
  const std::vector<Breakage> breakages = {
      {"grab fails", [](FakeState& f) { f.fail = true; }},
      {"display list unreadable", [](FakeState& f) { f.displays = std::nullopt; }},
      {"display gone", [](FakeState& f) { f.displays->pop_back(); }},
      {"unusable layout", [](FakeState& f) { f.image.layout.bits_per_pixel = 8; }},
      {"picture shorter than its rows", [](FakeState& f) { f.data.resize(f.data.size() / 2); }},
  };
  for (const auto& br : breakages) {
    // A deep copy of the state. The back-end keeps pointing at *s, so restoring means assigning
    // the contents back and not swapping the pointer.
    auto copy = std::make_shared<FakeState>(*s);
    *s = *copy;
    br.apply(*s);
    EXPECT_EQ(b->capture(16), CaptureStatus::Lost) << br.name;
    // Pixels and size both stay those of the last good picture, so a caller that goes on using the
    // frame never sees a half-updated one.
    EXPECT_EQ(b->frame_px, second) << br.name;
    EXPECT_EQ(b->size(), (std::pair<std::uint32_t, std::uint32_t>{32, 16})) << br.name;
    *s = *copy;
  }
  // Being lost is not final: once the source works again, the same back-end delivers.
  EXPECT_EQ(b->capture(16), CaptureStatus::NewFrame);
}

TEST(CaptureBackendFake, ScaledPicturesComeFromTheNewestFrame) {
  auto s = std::make_shared<FakeState>();
  s->displays = std::vector<RawDisplay>{{0, 0, 8, 4, true, 0}};
  set_bgrx(*s, 8, 4);
  auto b = open_on(s, 0);
  ASSERT_TRUE(b);
  const Rgb24Frame rgb = scaled_rgb_frame(*b, 4, 2);
  EXPECT_EQ(rgb.width, 4u);
  EXPECT_EQ(rgb.height, 2u);
  EXPECT_EQ(rgb.data, rgba_to_rgb_scaled(b->frame_px.data(), b->frame_px.size(), 8, 4, 4, 2, false).data);
  std::vector<std::uint8_t> nv12;
  // False does not mean that there is no picture: nv12 is filled all the same, and below it must
  // equal the scaled RGB picture converted to NV12.
  EXPECT_FALSE(scaled_nv12_frame(*b, 4, 2, nv12));
  std::vector<std::uint8_t> want;
  rgb_to_nv12(rgb.data.data(), rgb.data.size(), 4, 2, want);
  EXPECT_EQ(nv12, want);
}

// ---- where the display changed ----

TEST(CaptureBackendFake, ReportedChangesAreCutToTheDisplayAndCountFromItsOrigin) {
  using Areas = std::optional<std::vector<platform::ScreenArea>>;
  struct Case {
    const char* name;
    Areas reported;  // screen coordinates
    bool changed;
    ChangedAreas want;  // the display's pixels
  };
  // The display under test covers x 64 to 127 and y 0 to 47. The area (60, 40) 10x20 keeps x 64 to
  // 69 and y 40 to 47, which is (0, 40) 6x8 counted from the display's origin. (127, 47) 9x9 keeps
  // a single pixel. Areas on the other display count as no change, while a source that cannot tell
  // counts as changed with the place unknown.
  const std::vector<Case> cases = {
      {"inside", std::vector<platform::ScreenArea>{{70, 10, 5, 5}}, true, std::vector<PixelRect>{{6, 10, 5, 5}}},
      {"across the left edge", std::vector<platform::ScreenArea>{{60, 40, 10, 20}}, true,
       std::vector<PixelRect>{{0, 40, 6, 8}}},
      {"one of two on this display", std::vector<platform::ScreenArea>{{0, 0, 10, 10}, {127, 47, 9, 9}}, true,
       std::vector<PixelRect>{{63, 47, 1, 1}}},
      {"only on the other display", std::vector<platform::ScreenArea>{{0, 0, 64, 48}}, false, std::nullopt},
      {"nothing drawn", std::vector<platform::ScreenArea>{}, false, std::nullopt},
      {"the source cannot tell", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<FakeState>();
    s->displays = std::vector<RawDisplay>{{0, 0, 64, 48, true, 0}, {64, 0, 64, 48, false, 0}};
    set_bgrx(*s, 64, 48);
    auto b = open_on(s, 1);
    ASSERT_TRUE(b) << c.name;
    s->changes = c.reported;
    EXPECT_EQ(b->wait_for_change(0), c.changed) << c.name;
    // Without a change there is no capture to ask about.
    if (!c.changed) continue;
    ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame) << c.name;
    EXPECT_EQ(b->last_changes().areas, c.want) << c.name;
  }
}

TEST(CaptureBackendFake, ChangesSeenBeforeTheDisplayMovedCountAsAnywhere) {
  auto s = std::make_shared<FakeState>();
  s->displays = std::vector<RawDisplay>{{0, 0, 64, 48, true, 0}, {64, 0, 64, 48, false, 0}};
  set_bgrx(*s, 64, 48);
  auto b = open_on(s, 1);
  ASSERT_TRUE(b);
  // Taken while the display was at 64, this area would be (6, 10). After the move to 80 that
  // position no longer fits the new picture, so the place has to become unknown.
  s->changes = std::vector<platform::ScreenArea>{{70, 10, 5, 5}};
  ASSERT_TRUE(b->wait_for_change(0));
  (*s->displays)[1].x = 80;  // the display moved between the look and the grab
  ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
  EXPECT_EQ(b->last_changes().areas, std::nullopt);
  // The next look counts from where the display is now.
  s->changes = std::vector<platform::ScreenArea>{{80, 10, 5, 5}};
  ASSERT_TRUE(b->wait_for_change(0));
  ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
  EXPECT_EQ(b->last_changes().areas, (ChangedAreas{std::vector<PixelRect>{{0, 10, 5, 5}}}));
}

// One w x h display at the origin whose rectangles can be grabbed alone.
std::unique_ptr<ScreenshotBackend> open_one_with_parts(const std::shared_ptr<FakeState>& s, std::uint32_t w,
                                                       std::uint32_t h) {
  // At the origin because FakeScreen::grab_part uses screen coordinates as picture offsets.
  s->displays = std::vector<RawDisplay>{{0, 0, double(w), double(h), true, 0}};
  set_bgrx(*s, w, h);
  s->parts = true;
  return open_on(s, 0);
}

// After a look that named areas, only they are grabbed into the kept picture; a report that
// misses a change is made good by a whole grab within WHOLE_GRAB_EVERY captures, and whatever
// makes the report unusable brings a whole grab at once.
TEST(CaptureBackendFake, ReportedAreasAreGrabbedAloneAndTheWholeFollowsInTime) {
  auto s = std::make_shared<FakeState>();
  auto b = open_one_with_parts(s, 64, 32);
  ASSERT_TRUE(b);
  // The report names (8, 4) 4x4 and (60, 30) 4x2, but the whole picture changed.
  s->changes = std::vector<platform::ScreenArea>{{8, 4, 4, 4}, {60, 30, 4, 2}};
  // Every pixel gets a new blue value, although the report names only two small areas. That makes
  // it visible which pixels a capture really fetched.
  set_bgrx(*s, 64, 32, 0, 7);
  ASSERT_TRUE(b->wait_for_change(0));
  const int whole_before = s->grabs;
  ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
  // No whole grab took place, only one partial grab for each of the two areas.
  EXPECT_EQ(s->grabs, whole_before);
  EXPECT_EQ(s->part_grabs, 2);
  // Starts from the old picture and copies in the new pixels of just the reported areas, which is
  // exactly what the kept picture should hold now.
  Bytes want = expected_rgba(64, 32);
  const Bytes tinted = expected_rgba(64, 32, 7);
  for (const platform::ScreenArea& a : *s->changes)
    for (std::uint32_t y = a.y; y < a.y + a.height; ++y)
      std::copy_n(tinted.begin() + (y * 64 + a.x) * 4, a.width * 4, want.begin() + (y * 64 + a.x) * 4);
  EXPECT_EQ(b->frame_px, want);
  // Starts at 1 because the capture above already counts towards the interval.
  std::uint32_t captures = 1;
  // The extra round ends the loop even if the whole grab does not come; the checks after it then
  // fail instead of the test hanging.
  while (b->frame_px != tinted && captures < WHOLE_GRAB_EVERY + 1) {
    ASSERT_TRUE(b->wait_for_change(0));
    ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
    ++captures;
  }
  EXPECT_EQ(b->frame_px, tinted) << "the change the report missed";
  EXPECT_LE(captures, WHOLE_GRAB_EVERY);

  struct Case {
    const char* name;
    std::function<void(FakeState&, ScreenshotBackend&)> before_capture;
  };
  // Each entry spoils the report in its own way. The picture was redrawn everywhere beforehand, so
  // only a whole grab can give the expected result.
  const std::vector<Case> cases = {
      {"no look", [](FakeState&, ScreenshotBackend&) {}},
      {"the source cannot tell",
       [](FakeState& f, ScreenshotBackend& sb) {
         f.changes = std::nullopt;
         sb.wait_for_change(0);
       }},
      {"a rectangle cannot be grabbed alone",
       [](FakeState& f, ScreenshotBackend& sb) {
         sb.wait_for_change(0);
         f.parts = false;
       }},
      {"two looks before one capture: the first one's areas would be lost",
       [](FakeState& f, ScreenshotBackend& sb) {
         sb.wait_for_change(0);
         // The second look names another place. Fetching only its areas would leave the first
         // look's area at (8, 4) out of date.
         f.changes = std::vector<platform::ScreenArea>{{40, 20, 4, 4}};
         sb.wait_for_change(0);
       }},
      {"the display changed size",  // last: the size stays changed
       [](FakeState& f, ScreenshotBackend& sb) {
         sb.wait_for_change(0);
         (*f.displays)[0].width = 48;
         // The first byte of data is the blue of pixel (0, 0), which is 0 + 0 + tint, so the
         // smaller picture is drawn with the case's own tint.
         set_bgrx(f, 48, 32, 0, f.data[0]);
       }},
  };
  std::uint8_t tint = 20;
  for (const Case& c : cases) {
    // Undoes what the previous case changed, so that only this case's own disturbance is at work.
    s->parts = true;
    s->changes = std::vector<platform::ScreenArea>{{8, 4, 4, 4}};
    s->displays = std::vector<RawDisplay>{{0, 0, 64, 32, true, 0}};
    // A new tint for each case, so pixels kept from the case before cannot pass as current ones.
    set_bgrx(*s, 64, 32, 0, ++tint);
    c.before_capture(*s, *b);
    ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame) << c.name;
    EXPECT_EQ(b->frame_px, expected_rgba(s->image.width, 32, tint)) << c.name;
  }
}

// The scaled picture kept up to date area by area equals the newest picture scaled whole,
// at the display's size and scaled down, for areas inside, at the edges and scattered.
TEST(CaptureScale, PictureUpdatedWhereCapturesChangedItEqualsTheWholeConversion) {
  using Areas = std::vector<platform::ScreenArea>;
  std::vector<platform::ScreenArea> scattered;
  // Eleven 2x3 areas: x stays below 61 and y below 35, so each fits into the 64x40 picture.
  for (std::uint32_t i = 0; i < 11; ++i) scattered.push_back({std::int32_t(i * 9 % 61), std::int32_t(i * 5 % 35), 2, 3});
  const std::vector<Areas> steps = {{{8, 4, 4, 4}}, {{0, 0, 1, 1}, {63, 39, 1, 1}}, {{50, 10, 14, 30}}, scattered};
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(34);
  // The display's own size, an even three-quarter scale, and two sizes with different ratios
  // across and down, where the edge of an area falls between target pixels.
  for (const auto& [tw, th] : {std::pair{64u, 40u}, {48u, 30u}, {30u, 14u}, {62u, 38u}}) {
    auto s = std::make_shared<FakeState>();
    auto b = open_one_with_parts(s, 64, 40);
    ASSERT_TRUE(b);
    // Kept over all the steps, so an area missed in one step is still wrong in the next ones and
    // gets noticed.
    Rgb24Frame kept;
    update_scaled_rgb(*b, tw, th, kept);
    EXPECT_EQ(kept.data, scaled_rgb_frame(*b, tw, th).data);
    for (const Areas& areas : steps) {
      for (const platform::ScreenArea& a : areas)
        for (std::uint32_t y = a.y; y < a.y + a.height; ++y)
          for (std::uint32_t x = a.x; x < a.x + a.width; ++x)
            for (int k = 0; k < 3; ++k) s->data[(y * 64 + x) * 4 + k] = std::uint8_t(rng());
      s->changes = areas;
      ASSERT_TRUE(b->wait_for_change(0));
      ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
      // Without this the test could pass on whole grabs alone, and the update by areas would go
      // untested.
      ASSERT_TRUE(b->frame_changes()) << "taken in part";
      update_scaled_rgb(*b, tw, th, kept);
      EXPECT_EQ(kept.data, scaled_rgb_frame(*b, tw, th).data) << tw << "x" << th << " after " << areas.size();
      ScreenImage now = s->image;
      now.data = s->data.data();
      now.size = s->data.size();
      Bytes whole;
      ASSERT_TRUE(screen_image_to_rgba(now, whole));
      // Checks the back-end's own picture as well, so that an error in the grab is told apart from
      // one in the scaling.
      EXPECT_EQ(b->frame_px, whole);
    }
  }
}

// The picture the host sends after each capture equals a fresh whole grab of the screen,
// converted whole, while captures switch between small changes (the kept picture brought up to
// date), changes over most of the display (converted whole, nothing kept) and unknown ones.
TEST(CaptureScale, PictureSentEqualsAFreshWholeGrabWhateverTheCapturesBefore) {
  using Areas = std::optional<std::vector<platform::ScreenArea>>;
  // These are 16 and 30 of the display's 2560 pixels, while the area in most covers 64 * 30 = 1920
  // of them, three quarters.
  const Areas small = std::vector<platform::ScreenArea>{{8, 4, 4, 4}};
  const Areas most = std::vector<platform::ScreenArea>{{0, 0, 64, 30}};
  const Areas other_small = std::vector<platform::ScreenArea>{{40, 20, 6, 5}};
  struct Step {
    Areas areas;
    std::uint32_t tw, th;  // the size the picture is sent at (a mode change changes it)
  };
  // The order matters. A small change right after a large or unknown one finds a kept picture that
  // missed a step, and a small change right after a change of size finds one of the wrong size.
  // Either would show old pixels if it were brought up to date by areas alone.
  const Step steps[] = {{small, 64, 40},       {most, 64, 40},  {other_small, 64, 40}, {small, 64, 40},
                        {most, 64, 40},        {most, 64, 40},  {small, 64, 40},       {std::nullopt, 64, 40},
                        {other_small, 64, 40}, {small, 48, 30}, {other_small, 48, 30}, {most, 48, 30},
                        {small, 48, 30},       {small, 64, 40}, {other_small, 64, 40}};
  auto s = std::make_shared<FakeState>();
  auto b = open_one_with_parts(s, 64, 40);
  ASSERT_TRUE(b);
  std::mt19937 rng(43);
  // Handed to every call, as a host would do between frames; what it holds from earlier steps is
  // what the test is about.
  Rgb24Frame kept;
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    // Drawn on where the report says; everywhere when it cannot tell.
    const std::vector<platform::ScreenArea> drawn =
        step.areas ? *step.areas : std::vector<platform::ScreenArea>{{0, 0, 64, 40}};
    for (const platform::ScreenArea& a : drawn)
      for (std::uint32_t y = a.y; y < a.y + a.height; ++y)
        for (std::uint32_t x = a.x; x < a.x + a.width; ++x)
          for (int k = 0; k < 3; ++k) s->data[(y * 64 + x) * 4 + k] = std::uint8_t(rng());
    s->changes = step.areas;
    b->wait_for_change(0);
    ASSERT_EQ(b->capture(16), CaptureStatus::NewFrame);
    const std::vector<std::uint8_t> sent = rgb_picture_to_send(*b, step.tw, step.th, kept);

    ScreenImage now = s->image;
    now.data = s->data.data();
    now.size = s->data.size();
    // The reference takes nothing from the back-end: it converts the source's current bytes
    // directly and scales them whole.
    Bytes fresh;
    ASSERT_TRUE(screen_image_to_rgba(now, fresh));
    const Rgb24Frame want = rgba_to_rgb_scaled(fresh.data(), fresh.size(), 64, 40, step.tw, step.th, false);
    ASSERT_EQ(sent.size(), want.data.size()) << "step " << n;
    // Counts the differing bytes instead of comparing the vectors, so a failure prints one number
    // and not thousands of bytes.
    std::size_t stale = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) stale += sent[i] != want.data[i];
    EXPECT_EQ(stale, 0u) << "step " << n << " (" << step.tw << "x" << step.th << "): bytes that differ from a fresh grab";
  }
}

// Every pixel of a scaled picture that a change of the source reaches lies in the area
// scaled_area names for the change.
TEST(CaptureScale, ScaledAreaHoldsEveryPixelTheChangeReaches) {
  // Source size, then target size: equal, scaled down by even and uneven ratios, almost equal,
  // only a few rows high, and one pixel scaled up to 2x2.
  struct Case {
    std::uint32_t w, h, tw, th;
  } cases[] = {{320, 180, 320, 180}, {2560, 1440, 1920, 1080}, {1366, 768, 1280, 720}, {1281, 3, 1280, 2},
               {1919, 1079, 1918, 1078}, {3, 3, 2, 2}, {1, 1, 2, 2}, {700, 500, 97, 61}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    Bytes before(std::size_t{c.w} * c.h * 4);
    for (auto& b : before) b = static_cast<std::uint8_t>(rng());
    const Rgb24Frame scaled_before = rgba_to_rgb_scaled(before.data(), before.size(), c.w, c.h, c.tw, c.th, false);
    for (int round = 0; round < 6; ++round) {
      // The largest possible side grows with the round, from 40 to 290 pixels, and is capped by
      // the source so that the rectangle fits.
      const std::uint32_t rw = 1 + rng() % std::min<std::uint32_t>(c.w, 40 + round * 50);
      const std::uint32_t rh = 1 + rng() % std::min<std::uint32_t>(c.h, 40 + round * 50);
      // The last allowed start is c.w - rw, so even a rectangle as wide as the source has one
      // valid place, 0.
      const PixelRect r{static_cast<std::uint32_t>(rng() % (c.w - rw + 1)),
                        static_cast<std::uint32_t>(rng() % (c.h - rh + 1)), rw, rh};
      Bytes after = before;
      for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
        for (std::uint32_t x = r.x; x < r.x + r.width; ++x)
          for (int k = 0; k < 3; ++k) after[(std::size_t{y} * c.w + x) * 4 + k] ^= 0xff;
      const Rgb24Frame scaled_after = rgba_to_rgb_scaled(after.data(), after.size(), c.w, c.h, c.tw, c.th, false);
      const PixelRect a = scaled_area(r, c.w, c.h, c.tw, c.th);
      int outside = 0, inside = 0;
      for (std::uint32_t y = 0; y < c.th; ++y)
        for (std::uint32_t x = 0; x < c.tw; ++x) {
          const std::size_t i = (std::size_t{y} * c.tw + x) * 3;
          // A target pixel equal in both scaled pictures was not reached by the change, so it says
          // nothing about the area.
          if (std::equal(scaled_after.data.begin() + i, scaled_after.data.begin() + i + 3,
                         scaled_before.data.begin() + i))
            continue;
          const bool in = x >= a.x && y >= a.y && x < a.x + a.width && y < a.y + a.height;
          (in ? inside : outside)++;
        }
      EXPECT_EQ(outside, 0) << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th << " change " << r.x << ","
                            << r.y << " " << r.width << "x" << r.height;
      EXPECT_GT(inside, 0) << "every change reaches some pixel";
      // A small change stays a small area: at most its scaled size and a margin.
      EXPECT_LE(a.width, std::uint64_t{r.width} * c.tw / c.w + 4);
      EXPECT_LE(a.height, std::uint64_t{r.height} * c.th / c.h + 4);
    }
  }
  // An empty rectangle reaches nothing, so the area is empty too. In the next check x = 100 is one
  // past the last column, 99, of the source.
  EXPECT_EQ(scaled_area(PixelRect{10, 10, 0, 5}, 100, 100, 50, 50), PixelRect{});
  EXPECT_EQ(scaled_area(PixelRect{100, 10, 5, 5}, 100, 100, 50, 50), PixelRect{}) << "outside the source";
}

// ---- reports ----

// A back-end that answers with a fixed list of statuses.
class ScriptedBackend : public CaptureBackend {
 public:
  explicit ScriptedBackend(std::vector<CaptureStatus> script) : script_(std::move(script)) {}
  CaptureStatus capture(std::uint32_t) override {
    ++calls;
    // Once the script is used up, each further capture is a new frame, so a report that runs
    // longer than its script still comes to an end.
    if (script_.empty()) return CaptureStatus::NewFrame;
    const CaptureStatus s = script_.front();
    script_.erase(script_.begin());
    return s;
  }
  // The frame stays 4x2, 32 bytes, even when a test sets w and h to something larger; size()
  // reports those fields instead.
  FrameView frame() const override { return {px_, 4, 2, false}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {w, h}; }
  std::pair<std::int32_t, std::int32_t> origin() const override { return {0, 0}; }
  std::string_view name() const override { return "lumo"; }
  // Offers no GPU scaling, which is what leads the scaler test to its CPU fallback line.
  std::optional<std::span<const std::uint8_t>> gpu_scaled(std::uint32_t, std::uint32_t, bool) override {
    return std::nullopt;
  }
  std::uint32_t w = 4, h = 2;
  int calls = 0;

 private:
  std::vector<CaptureStatus> script_;
  Bytes px_ = Bytes(32, 7);
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') out.push_back(text.substr(start, i - start)), start = i + 1;
  // start sits just after the last line feed, so any text without a closing one leaves it short of
  // the end.
  EXPECT_EQ(start, text.size()) << "every line ends in a line feed";
  return out;
}

TEST(CaptureReports, BenchmarkStopsAtTheFirstLostCapture) {
  using S = CaptureStatus;
  // Two new frames and then a loss. The loss ends the run at once, though the script would go on
  // with new frames, and it is counted neither as a frame nor as unchanged.
  const auto report = capture_benchmark_with([](unsigned n) -> std::unique_ptr<CaptureBackend> {
    EXPECT_EQ(n, 0u);
    return std::make_unique<ScriptedBackend>(std::vector<S>{S::NewFrame, S::NewFrame, S::Lost});
  });
  const auto l = lines(report);
  ASSERT_EQ(l.size(), 3u) << report;
  EXPECT_EQ(l[0], "backend lumo 4x2");
  EXPECT_EQ(l[1], "capture lost");
  // rfind with position 0 is a test for the prefix. The time that follows differs from run to run,
  // so only the fixed text around it is compared.
  EXPECT_EQ(l[2].rfind("2 Frames, 0 unveraendert in ", 0), 0u) << l[2];
  EXPECT_NE(l[2].find(" ms pro echtem Frame"), std::string::npos);
}

TEST(CaptureReports, BenchmarkWithoutNewPicturesShowsZeroMilliseconds) {
  using S = CaptureStatus;
  const auto report = capture_benchmark_with([](unsigned) -> std::unique_ptr<CaptureBackend> {
    // A 21st capture would answer NewFrame, so a report of 0 frames also shows that the run stops
    // after these 20.
    return std::make_unique<ScriptedBackend>(std::vector<S>(20, S::Unchanged));
  });
  const auto l = lines(report);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].rfind("0 Frames, 20 unveraendert in ", 0), 0u) << l[1];
  // With no new frame there is nothing to divide the time by, and the average must read 0.00.
  EXPECT_NE(l[1].find("| 0.00 ms pro echtem Frame"), std::string::npos) << l[1];

  EXPECT_EQ(capture_benchmark_with([](unsigned) { return std::unique_ptr<CaptureBackend>(); }),
            "kein Capture-Backend verfuegbar\n");
}

TEST(CaptureReports, ScalerTargetSizes) {
  struct Case {
    std::uint32_t sw, sh, tw, th;
  };
  // Widths above 1920 are brought down to 1920 with the height in proportion, and both sides are
  // rounded down to even numbers of at least 2. 3000x1001 gives 1001 * 1920 / 3000 = 640.64, so
  // 640; 2560x3 gives 2.25, so 2; 1279x719 is only made even, 1278x718.
  for (const Case c : {Case{2880, 1800, 1920, 1200}, Case{1279, 719, 1278, 718}, Case{1, 1, 2, 2},
                       Case{1920, 1080, 1920, 1080}, Case{3000, 1001, 1920, 640}, Case{2560, 3, 1920, 2}}) {
    EXPECT_EQ(gpu_scaler_target(c.sw, c.sh), (std::pair<std::uint32_t, std::uint32_t>{c.tw, c.th}))
        << c.sw << "x" << c.sh;
  }
}

TEST(CaptureReports, ScalerTestRunsTheFramesAndReportsTheCpuFallback) {
  using S = CaptureStatus;
  ScriptedBackend* seen = nullptr;
  const auto report = gpu_scaler_test_with(
      [&](unsigned) -> std::unique_ptr<CaptureBackend> {
        // An unchanged and a lost capture within the ten frames must not end the scaler test or
        // add lines to its report.
        auto b = std::make_unique<ScriptedBackend>(std::vector<S>{S::Unchanged, S::NewFrame, S::Lost});
        // Only the reported size is raised, to get a target that differs from the source: 1800 *
        // 1920 / 2880 = 1200.
        b->w = 2880, b->h = 1800;
        seen = b.get();
        return b;
      },
      10);
  EXPECT_EQ(report, "backend lumo 2880x1800 -> 1920x1200\nGPU-Scaler nicht verfuegbar (Fallback CPU)\n");
  EXPECT_EQ(gpu_scaler_test_with([](unsigned) { return std::unique_ptr<CaptureBackend>(); }, 3),
            "kein Capture-Backend\n");
  (void)seen;
}

}  // namespace
}  // namespace qx
