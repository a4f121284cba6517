// The main, session and meeting windows opened on a screen smaller than the sizes they ask
// for (a private Xvfb of 1024x700 without a window manager): each lies wholly on the screen,
// and one with room keeps its size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/window/toolkit.h"

// Xlib last: its macros (Status, None) would change the names of the headers above.
#include "platform/x11_test_server.h"

namespace qx {
namespace {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable top-level windows of the display by name, as the X server places them.
std::map<std::string, Geometry> top_level_windows(Display* dpy) {
  std::map<std::string, Geometry> found;
  XSync(dpy, False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    char* name = nullptr;
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    if (XFetchName(dpy, children[i], &name) && name) {
      found[name] = Geometry{a.x, a.y, a.width, a.height};
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

class OpenAllWindows final : public AppObject {
 public:
  OpenAllWindows(Display* dpy, std::map<std::string, Geometry>& seen) : dpy_(dpy), seen_(seen) {
    names_ = {main_window_spec(true).title, session_window_spec(app_).title, meet_window_spec().title};
  }
  void update(FrameContext& frame) override {
    auto empty = [](FrameContext& f) { f.request_redraw_after(std::chrono::milliseconds(5)); };
    show_window("session", session_window_spec(app_), empty);
    show_window("meet", meet_window_spec(), empty);
    // Until all three are mapped (a bound on frames keeps a window that never shows from
    // hanging the test; the missing one then fails it).
    const auto now = top_level_windows(dpy_);
    bool all = true;
    for (const auto& n : names_) all = all && now.count(n);
    if (all || ++frames_ > 2000) {
      seen_ = now;
      root_close();
    }
    frame.request_redraw_after(std::chrono::milliseconds(5));
  }

 private:
  Display* dpy_;
  std::map<std::string, Geometry>& seen_;
  App app_;
  std::vector<std::string> names_;
  int frames_ = 0;
};

TEST(WindowsOnASmallScreen, EachOpensWhollyOnTheScreen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/testenv)";
  testing::TestXServer server(1024, 700, 24);
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_NE(server.display(), nullptr);
  testing::EnvGuard env;
  env.set("DISPLAY", server.name());
  std::map<std::string, Geometry> seen;
  auto status = run_toolkit(main_window_spec(true), [&] { return std::make_unique<OpenAllWindows>(server.display(), seen); });
  ASSERT_TRUE(status) << status.error();

  App app;
  struct Want {
    std::string title;
    Geometry geometry;
  };
  const Want wants[] = {
      {main_window_spec(true).title, {0, 0, 1024, 700}},     // 1100x720 asked
      {session_window_spec(app).title, {0, 0, 1024, 700}},   // 1280x800 asked
      {meet_window_spec().title, {52, 50, 920, 600}},        // fits: its own size, centred
  };
  for (const Want& w : wants) {
    ASSERT_TRUE(seen.count(w.title)) << "window \"" << w.title << "\" never showed";
    const Geometry g = seen[w.title];
    std::printf("window \"%s\" on 1024x700: %dx%d at %d,%d\n", w.title.c_str(), g.width, g.height, g.x, g.y);
    EXPECT_GE(g.x, 0) << w.title;
    EXPECT_GE(g.y, 0) << w.title;
    EXPECT_LE(g.x + g.width, 1024) << w.title;
    EXPECT_LE(g.y + g.height, 700) << w.title;
    EXPECT_EQ(std::tuple(g.x, g.y, g.width, g.height), std::tuple(w.geometry.x, w.geometry.y, w.geometry.width, w.geometry.height))
        << w.title;
  }
}

}  // namespace
}  // namespace qx
