// Where a native window opens on the work area of its screen: the asked size where there is
// room, the area's where there is not, and always wholly on the area.
#include <gtest/gtest.h>

#include <tuple>

#include "ui/window/window_fit.h"

namespace qx {
namespace {

struct Asked {
  const char* name;
  int width, height, min_width, min_height;
};

// The main, session and meeting windows' sizes.
constexpr Asked MAIN{"main", 1100, 720, 700, 470};
constexpr Asked SESSION{"session", 1280, 800, 480, 320};
constexpr Asked MEETING{"meeting", 920, 600, 560, 430};

TEST(WindowFit, EachWindowOnEachScreenAsItOpens) {
  struct Row {
    ScreenArea area;
    Asked asked;
    WindowPlacement expected;
  };
  const Row rows[] = {
      // Room enough: the asked size, centred.
      {{0, 0, 1920, 1080}, MAIN, {410, 180, 1100, 720, 700, 470}},
      {{0, 0, 1920, 1080}, SESSION, {320, 140, 1280, 800, 480, 320}},
      {{0, 0, 1024, 700}, MEETING, {52, 50, 920, 600, 560, 430}},
      // Too small in both directions: the whole area.
      {{0, 0, 1024, 700}, MAIN, {0, 0, 1024, 700, 700, 470}},
      {{0, 0, 1024, 700}, SESSION, {0, 0, 1024, 700, 480, 320}},
      // Too small in one direction: that one is cut, the other keeps its size.
      {{0, 0, 1366, 700}, MAIN, {133, 0, 1100, 700, 700, 470}},
      {{0, 0, 1000, 900}, SESSION, {0, 50, 1000, 800, 480, 320}},
      // A work area beside a panel, on a second monitor right of the first.
      {{1920, 27, 1366, 741}, MAIN, {2053, 37, 1100, 720, 700, 470}},
      {{1920, 27, 1366, 741}, SESSION, {1963, 27, 1280, 741, 480, 320}},
      // Smaller than the minimum size: the minimum is cut to the area too.
      {{0, 0, 640, 400}, MAIN, {0, 0, 640, 400, 640, 400}},
      {{0, 0, 640, 400}, MEETING, {0, 0, 640, 400, 560, 400}},
      // A size asked below the minimum opens at the minimum.
      {{0, 0, 1920, 1080}, Asked{"small", 300, 200, 480, 320}, {720, 380, 480, 320, 480, 320}},
      // No work area known: the asked sizes at the area's origin.
      {{0, 0, 0, 0}, MAIN, {0, 0, 1100, 720, 700, 470}},
  };
  for (const Row& r : rows) {
    const WindowPlacement p = place_window(r.area, r.asked.width, r.asked.height, r.asked.min_width, r.asked.min_height);
    const auto as_tuple = [](const WindowPlacement& w) {
      return std::tuple{w.x, w.y, w.width, w.height, w.min_width, w.min_height};
    };
    EXPECT_EQ(as_tuple(p), as_tuple(r.expected))
        << r.asked.name << " on " << r.area.width << "x" << r.area.height << "+" << r.area.x << "+" << r.area.y;
  }
}

// Every window on every screen lies wholly on the work area, never smaller than the area
// allows, and keeps its asked size wherever that fits.
TEST(WindowFit, EveryWindowLiesWhollyOnItsArea) {
  const ScreenArea areas[] = {{0, 0, 1920, 1080}, {0, 0, 1024, 700}, {0, 0, 800, 600}, {-1280, 0, 1280, 1024},
                              {1920, 27, 1366, 741}, {0, 0, 700, 470}, {0, 0, 479, 319}, {5, 5, 1, 1}};
  for (const ScreenArea& a : areas)
    for (const Asked& w : {MAIN, SESSION, MEETING}) {
      const WindowPlacement p = place_window(a, w.width, w.height, w.min_width, w.min_height);
      SCOPED_TRACE(std::string(w.name) + " on " + std::to_string(a.width) + "x" + std::to_string(a.height) + "+" +
                   std::to_string(a.x) + "+" + std::to_string(a.y));
      EXPECT_GE(p.x, a.x);
      EXPECT_GE(p.y, a.y);
      EXPECT_LE(p.x + p.width, a.x + a.width);
      EXPECT_LE(p.y + p.height, a.y + a.height);
      EXPECT_EQ(p.width, std::min(w.width, a.width));
      EXPECT_EQ(p.height, std::min(w.height, a.height));
      EXPECT_LE(p.min_width, p.width);
      EXPECT_LE(p.min_height, p.height);
    }
}

}  // namespace
}  // namespace qx
