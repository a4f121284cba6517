// The meeting window on the test display: with nothing changing it draws no frames; a new
// picture of a participant reaches the screen in that tile alone, without a frame and mostly
// without OpenGL, with the tile's name plate and rim over it; a picture right after it leaves
// none of the older one behind, rim included; the own preview goes up the same way, mirrored.
// Pixels are read from the window.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "meetclient/fake_engine.h"
#include "meetui/meet_widgets.h"
#include "meetui/meet_window.h"
#include "ui/app.h"
#include "ui/common/theme.h"
#include "ui/window/toolkit.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qx::meetui {
namespace {

constexpr const char* TITLE = "Meeting-Fenster-Test";

// Left half one colour, right half another.
SharedPicture halves(std::array<std::uint8_t, 3> left, std::array<std::uint8_t, 3> right) {
  auto p = std::make_shared<DecodedPicture>();
  p->width = 64;
  p->height = 36;
  for (std::uint32_t y = 0; y < p->height; ++y)
    for (std::uint32_t x = 0; x < p->width; ++x) {
      const auto& c = x < p->width / 2 ? left : right;
      p->rgba.insert(p->rgba.end(), {c[0], c[1], c[2], 255});
    }
  return p;
}

SharedPicture picture(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto p = std::make_shared<DecodedPicture>();
  p->width = 64;
  p->height = 36;
  for (std::uint32_t i = 0; i < p->width * p->height; ++i) p->rgba.insert(p->rgba.end(), {r, g, b, 255});
  return p;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The window's pixels read from the X server, counted by colour (within a tolerance).
class WindowPixels {
 public:
  WindowPixels() : dpy_(XOpenDisplay(nullptr)) {}
  ~WindowPixels() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool read() {
    if (!dpy_) return false;
    const Window win = find(DefaultRootWindow(dpy_));
    if (!win) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, win, &a)) return false;
    XImage* img = XGetImage(dpy_, win, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    pixels_.clear();
    width_ = a.width;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        pixels_.push_back(Rgb{static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)});
      }
    XDestroyImage(img);
    return true;
  }
  // The mean column of the pixels of colour c, or -1 without any.
  double mean_x(Rgb c, int tolerance = 6) const {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < pixels_.size(); ++i) {
      const Rgb& p = pixels_[i];
      if (std::abs(p.r - c.r) > tolerance || std::abs(p.g - c.g) > tolerance || std::abs(p.b - c.b) > tolerance) continue;
      sum += static_cast<double>(i % static_cast<std::size_t>(width_));
      ++n;
    }
    return n ? sum / static_cast<double>(n) : -1;
  }
  std::size_t count(Rgb c, int tolerance = 6) const {
    std::size_t n = 0;
    for (const Rgb& p : pixels_)
      if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance) ++n;
    return n;
  }

 private:
  Window find(Window w) {
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name) {
      const bool match = std::string(name) == TITLE;
      XFree(name);
      if (match) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy_, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) found = find(children[i]);
      if (children) XFree(children);
    }
    return found;
  }
  Display* dpy_;
  int width_ = 1;
  std::vector<Rgb> pixels_;
};

struct Findings {
  int idle_frames = -1;        // meeting window frames while nothing changed
  int frames_for_picture = -1; // frames between the new picture and its pixels on the screen
  std::size_t green_before = 0, plate_green_before = 0, blue_before = 0;
  std::size_t red_after = 0, green_after = 0, plate_red_after = 0, plate_green_after = 0, blue_after = 0;
  bool shown = false;
  // The next picture (yellow), sent at once: polls until no red was left on the screen.
  int polls_to_settle = -1;
  std::size_t yellow_settled = 0, plate_yellow_settled = 0;
  // The own preview (mirrored): its new picture, magenta left and cyan right, on the screen.
  int frames_for_own = -1;
  double own_magenta_x = -1, own_cyan_x = -1;
};

class MeetingApp final : public AppObject {
 public:
  MeetingApp(Findings& f) : f_(f), s_(meet_state(app_)) {
    app_.meet_window_open = true;
    s_.meet_pending = MeetingInfo{"500", "Runde", "geheim", {}};
    s_.device_lists_taken = true;
    engine_.set_self(1, {meet::Teilnehmer{7, "Ada", false, false, false, ""}, meet::Teilnehmer{8, "Bob", false, false, false, ""}});
    s_.client.emplace(std::move(engine_.client));
    client().camera_video.pictures[7] = picture(0, 255, 0);
    client().camera_video.versions[7] = 1;
    client().camera_video.pictures[8] = picture(0, 0, 255);
    client().camera_video.versions[8] = 1;
    client().camera_on = true;
    client().own_camera = picture(40, 40, 40);
    client().own_camera_version = 1;
  }
  ~MeetingApp() override { s_.client.reset(); }

  void update(FrameContext&) override {
    WindowSpec spec = meet_window_spec();
    spec.title = TITLE;
    spec.width = 700;
    spec.height = 460;
    show_window("meet", spec, [&](FrameContext& frame) {
      ++meet_frames_;
      show_meet_window(app_, frame);
    });
  }

  bool poll() override {
    ++polls_;
    switch (phase_) {
      case Phase::Settle:
        // The window is up once a run of polls passes without a frame.
        quiet_ = meet_frames_ == last_frames_ ? quiet_ + 1 : 0;
        last_frames_ = meet_frames_;
        // (A window that never settles goes on after 200 polls: the idle check then fails.)
        if ((quiet_ >= 10 || polls_ > 200) && pixels_.read()) {
          f_.green_before = pixels_.count({0, 255, 0});
          f_.blue_before = pixels_.count({0, 0, 255});
          f_.plate_green_before = pixels_.count(plate({0, 255, 0}));
          phase_ = Phase::Idle;
          mark_ = meet_frames_;
          polls_in_phase_ = 0;
        }
        break;
      case Phase::Idle:
        if (++polls_in_phase_ == 30) {
          f_.idle_frames = meet_frames_ - mark_;
          // Participant 7 sends a red picture of the same size.
          client().camera_video.pictures[7] = picture(255, 0, 0);
          client().camera_video.versions[7] = 2;
          phase_ = Phase::Check;
          mark_ = meet_frames_;
          polls_in_phase_ = 0;
        }
        break;
      case Phase::Check:
        // The poll before put the pixels on the screen; the X server shows them by the next.
        if (pixels_.read() && pixels_.count({255, 0, 0}) > 0) {
          f_.shown = true;
          f_.frames_for_picture = meet_frames_ - mark_;
          f_.red_after = pixels_.count({255, 0, 0});
          f_.green_after = pixels_.count({0, 255, 0});
          f_.blue_after = pixels_.count({0, 0, 255});
          f_.plate_red_after = pixels_.count(plate({255, 0, 0}));
          f_.plate_green_after = pixels_.count(plate({0, 255, 0}));
          client().camera_video.pictures[7] = picture(255, 255, 0);
          client().camera_video.versions[7] = 3;
          phase_ = Phase::Next;
          polls_in_phase_ = 0;
        } else if (++polls_in_phase_ > 100) {
          root_close();
        }
        break;
      case Phase::Next:
        ++polls_in_phase_;
        if (pixels_.read() && pixels_.count({255, 0, 0}) == 0 && pixels_.count(plate({255, 0, 0})) == 0 &&
            pixels_.count({255, 255, 0}) > 0) {
          f_.polls_to_settle = polls_in_phase_;
          f_.yellow_settled = pixels_.count({255, 255, 0});
          f_.plate_yellow_settled = pixels_.count(plate({255, 255, 0}));
          client().own_camera = halves({255, 0, 255}, {0, 255, 255});
          client().own_camera_version = 2;
          phase_ = Phase::Own;
          mark_ = meet_frames_;
          polls_in_phase_ = 0;
        } else if (polls_in_phase_ > 100) {
          root_close();
        }
        break;
      case Phase::Own:
        if (pixels_.read() && pixels_.count({255, 0, 255}) > 0) {
          f_.frames_for_own = meet_frames_ - mark_;
          f_.own_magenta_x = pixels_.mean_x({255, 0, 255});
          f_.own_cyan_x = pixels_.mean_x({0, 255, 255});
          root_close();
        } else if (++polls_in_phase_ > 100) {
          root_close();
        }
        break;
    }
    if (polls_ > 600) root_close();
    return poll_meet_window(app_);
  }

 private:
  enum class Phase { Settle, Idle, Check, Next, Own };
  MeetClient& client() { return *s_.client; }
  // The name plate's fill over a picture of colour c.
  static Rgb plate(Rgb c) {
    if (make_palette(current_theme()).dark) return {c.r * 75 / 255, c.g * 75 / 255, c.b * 75 / 255};
    return {210 + c.r * 45 / 255, 210 + c.g * 45 / 255, 210 + c.b * 45 / 255};
  }

  Findings& f_;
  test::FakeEngine engine_{"111222333"};
  App app_;
  MeetWindowState& s_;
  WindowPixels pixels_;
  Phase phase_ = Phase::Settle;
  int meet_frames_ = 0, last_frames_ = -1, quiet_ = 0, mark_ = 0, polls_ = 0, polls_in_phase_ = 0;
};

TEST(MeetWindowOnDisplay, IdleWindowDrawsNothingAndANewPictureGoesUpInItsTileWithThePlateOverIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  const std::string stats = testing::TempDir() + "meet_window_stats_" + std::to_string(getpid()) + ".txt";
  setenv("QX_UI_STATS", stats.c_str(), 1);
  Findings f;
  WindowSpec spec;
  spec.title = "main";
  spec.width = 200;
  spec.height = 100;
  auto status = run_toolkit(spec, [&f]() { return std::make_unique<MeetingApp>(f); });
  unsetenv("QX_UI_STATS");
  ASSERT_TRUE(status) << status.error();
  ASSERT_GT(f.green_before, 1000u) << "participant 7's picture is on the screen";
  ASSERT_GT(f.plate_green_before, 50u) << "its name plate lies over it";
  EXPECT_EQ(f.idle_frames, 0) << "30 polls without a change draw no frame";
  ASSERT_TRUE(f.shown) << "the new picture reached the screen";
  EXPECT_EQ(f.frames_for_picture, 0) << "without a frame of the window";
  EXPECT_GT(f.red_after + 200, f.green_before) << "the whole tile shows the new picture";
  EXPECT_EQ(f.green_after, 0u);
  EXPECT_GT(f.plate_red_after + 20, f.plate_green_before) << "the plate is put back over the new picture";
  EXPECT_EQ(f.plate_green_after, 0u);
  EXPECT_EQ(f.blue_after, f.blue_before) << "the other tile is untouched";
  ASSERT_GE(f.polls_to_settle, 1) << "red (picture or plate) stays on the screen after the next picture";
  EXPECT_GT(f.yellow_settled + 200, f.green_before) << "the whole tile shows the next picture";
  EXPECT_GT(f.plate_yellow_settled + 20, f.plate_green_before) << "with its plate over it";
  ASSERT_GE(f.frames_for_own, 0) << "the own preview's new picture reached the screen";
  EXPECT_EQ(f.frames_for_own, 0) << "without a frame of the window";
  EXPECT_GT(f.own_cyan_x, 0) << "both halves show";
  EXPECT_GT(f.own_magenta_x, f.own_cyan_x) << "the preview is mirrored: the picture's left half shows on the right";
  // The statistics count the partial frame of the meeting window.
  std::ifstream in(stats);
  std::map<std::string, double> figures;
  for (std::string key; in >> key;) in >> figures[key];
  EXPECT_GE(figures["partial_frames_meet"], 1);
  // Most of each new picture went to the screen without OpenGL (two pictures, each more than a
  // quarter of the tile's picture pixels).
  EXPECT_GT(figures["session_partial_x_pixels"], static_cast<double>(f.green_before) / 2);
  EXPECT_GE(figures["polls"], 40);
  std::remove(stats.c_str());
}

}  // namespace
}  // namespace qx::meetui
