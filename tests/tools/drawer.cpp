// qx-test-drawer: an X client for the end-to-end tests. It draws on the root window of a
// display (the picture the host captures):
//   moving   a small rectangle moving over a still background, and the stamp (frame counter
//            and monotonic time as large squares, see stamp.h), every frame
//   full     the whole screen changes every frame, with the stamp
//   still    one fixed picture; SIGUSR1 toggles one small square inside a single 64x64 tile
// Each frame is drawn into a pixmap and copied to the screen region by region; the stamp is
// copied in one request, so a capture never sees half of it.
//   qx-test-drawer [--display :N] [--mode moving|full|still] [--fps N]
// Prints "ready WxH" after the first frame and "changed N" after each SIGUSR1 change.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

#include "stamp.h"

namespace {

using qx::testtools::Stamp;

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t change_requested = 0;

void on_stop(int) { stop_requested = 1; }
void on_change(int) { change_requested = change_requested + 1; }

enum class Mode { Moving, Full, Still };

// The square that SIGUSR1 toggles: inside the 64x64 tile at (960, 512) of a 1920-wide screen.
constexpr int CHANGE_X = 976, CHANGE_Y = 528, CHANGE_SIDE = 24;
constexpr int RECT_W = 160, RECT_H = 100;

struct Painter {
  Display* dpy = nullptr;
  Window root = 0;
  Pixmap back = 0;
  Pixmap still = 0;  // the background alone, to repaint under the moving rectangle
  GC gc = nullptr;
  int width = 0, height = 0;

  unsigned long rgb(unsigned r, unsigned g, unsigned b) const {
    // TrueColor 24-bit visuals of Xvfb: 0xRRGGBB.
    return (static_cast<unsigned long>(r & 255) << 16) | ((g & 255) << 8) | (b & 255);
  }
  void fill(unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, back, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }
  void show(int x, int y, int w, int h) {
    if (x < 0) { w += x; x = 0; }
    if (y < 0) { h += y; y = 0; }
    if (x + w > width) w = width - x;
    if (y + h > height) h = height - y;
    if (w <= 0 || h <= 0) return;
    XCopyArea(dpy, back, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), x, y);
  }

  // A still background with some structure: colour bands, panels and a text-like pattern.
  void background() {
    for (int band = 0; band * 120 < height; ++band) {
      fill(rgb(200 + band * 5, 210 - band * 3, 225), 0, band * 120, width, 120);
    }
    fill(rgb(250, 250, 250), 300, 200, 560, 360);
    fill(rgb(40, 70, 120), 300, 200, 560, 32);
    for (int line = 0; line < 12; ++line) {
      for (int word = 0; word < 9; ++word) {
        int w = 20 + (line * 7 + word * 13) % 30;
        fill(rgb(60, 60, 60), 320 + word * 58, 250 + line * 24, w, 10);
      }
    }
    fill(rgb(230, 230, 230), 1200, 600, 500, 300);
    fill(rgb(180, 40, 40), 1250, 650, 120, 120);
    fill(rgb(40, 160, 60), 1450, 700, 200, 60);
    // The tile where the still mode changes one square stays flat.
    fill(rgb(240, 240, 240), 960, 512, 64, 64);
  }

  void keep_background() {
    XCopyArea(dpy, back, still, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
  }
  void background_under(int x, int y, int w, int h) {
    XCopyArea(dpy, still, back, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), x, y);
  }

  void stamp(const Stamp& s) {
    using namespace qx::testtools;
    const int m = STAMP_MARGIN;
    fill(rgb(255, 255, 255), STAMP_X - m, STAMP_Y - m, STAMP_COLS * STAMP_BLOCK + 2 * m,
         STAMP_ROWS * STAMP_BLOCK + 2 * m);
    auto bits = stamp_bits(s);
    std::vector<XRectangle> black;
    for (int i = 0; i < STAMP_BITS; ++i) {
      if (!bits[i]) continue;
      black.push_back(XRectangle{static_cast<short>(STAMP_X + (i % STAMP_COLS) * STAMP_BLOCK),
                                 static_cast<short>(STAMP_Y + (i / STAMP_COLS) * STAMP_BLOCK),
                                 static_cast<unsigned short>(STAMP_BLOCK), static_cast<unsigned short>(STAMP_BLOCK)});
    }
    XSetForeground(dpy, gc, rgb(0, 0, 0));
    if (!black.empty()) XFillRectangles(dpy, back, gc, black.data(), static_cast<int>(black.size()));
  }
  void show_stamp() {
    using namespace qx::testtools;
    const int m = STAMP_MARGIN;
    show(STAMP_X - m, STAMP_Y - m, STAMP_COLS * STAMP_BLOCK + 2 * m, STAMP_ROWS * STAMP_BLOCK + 2 * m);
  }

  // Full-screen motion: 40-pixel cells whose colours scroll one cell per frame, with edges.
  void full_frame(std::uint64_t frame) {
    const int cell = 40;
    for (int cy = 0; cy * cell < height; ++cy) {
      for (int cx = 0; cx * cell < width; ++cx) {
        std::uint64_t k = static_cast<std::uint64_t>(cx) + frame + static_cast<std::uint64_t>(cy) * 3;
        fill(rgb(static_cast<unsigned>(k * 37), static_cast<unsigned>(k * 91 + cy * 11), static_cast<unsigned>(k * 53)),
             cx * cell, cy * cell, cell, cell);
        fill(rgb(20, 20, 20), cx * cell + 6 + static_cast<int>(frame % 20), cy * cell + 18, 14, 4);
      }
    }
  }
};

std::uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_until_ns(std::uint64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000u), static_cast<long>(t % 1'000'000'000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stop_requested) {
  }
}

int usage() {
  std::fputs("usage: qx-test-drawer [--display :N] [--mode moving|full|still] [--fps N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string display_name;
  Mode mode = Mode::Moving;
  int fps = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--display" && i + 1 < argc) {
      display_name = argv[++i];
    } else if (a == "--mode" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m == "moving" || m == "counter") mode = Mode::Moving;
      else if (m == "full") mode = Mode::Full;
      else if (m == "still") mode = Mode::Still;
      else return usage();
    } else if (a == "--fps" && i + 1 < argc) {
      fps = std::atoi(argv[++i]);
      if (fps < 1 || fps > 240) return usage();
    } else {
      return usage();
    }
  }

  Painter p;
  p.dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!p.dpy) {
    std::fprintf(stderr, "qx-test-drawer: cannot open display %s\n", display_name.c_str());
    return 1;
  }
  int screen = DefaultScreen(p.dpy);
  p.root = RootWindow(p.dpy, screen);
  p.width = DisplayWidth(p.dpy, screen);
  p.height = DisplayHeight(p.dpy, screen);
  p.back = XCreatePixmap(p.dpy, p.root, static_cast<unsigned>(p.width), static_cast<unsigned>(p.height),
                         static_cast<unsigned>(DefaultDepth(p.dpy, screen)));
  p.still = XCreatePixmap(p.dpy, p.root, static_cast<unsigned>(p.width), static_cast<unsigned>(p.height),
                          static_cast<unsigned>(DefaultDepth(p.dpy, screen)));
  p.gc = XCreateGC(p.dpy, p.back, 0, nullptr);
  XSetGraphicsExposures(p.dpy, p.gc, False);

  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  std::signal(SIGUSR1, on_change);

  p.background();
  p.keep_background();
  if (mode != Mode::Still) p.stamp(Stamp{0, qx::testtools::monotonic_millis()});
  p.show(0, 0, p.width, p.height);
  XSync(p.dpy, False);
  std::printf("ready %dx%d\n", p.width, p.height);

  if (mode == Mode::Still) {
    int handled = 0;
    bool on = false;
    while (!stop_requested) {
      if (change_requested != handled) {
        handled = change_requested;
        on = !on;
        p.fill(on ? p.rgb(200, 30, 30) : p.rgb(240, 240, 240), CHANGE_X, CHANGE_Y, CHANGE_SIDE, CHANGE_SIDE);
        p.show(CHANGE_X, CHANGE_Y, CHANGE_SIDE, CHANGE_SIDE);
        XSync(p.dpy, False);
        std::printf("changed %d\n", handled);
      }
      sleep_until_ns(now_ns() + 10'000'000u);
    }
  } else {
    const std::uint64_t period = 1'000'000'000u / static_cast<std::uint64_t>(fps);
    std::uint64_t next = now_ns();
    int x = 400, y = 700, dx = 9, dy = 5;
    for (std::uint64_t frame = 1; !stop_requested; ++frame) {
      if (mode == Mode::Moving) {
        int old_x = x, old_y = y;
        // Repaint the background under the old position from a fresh still picture.
        x += dx;
        y += dy;
        if (x < 0 || x + RECT_W > p.width) { dx = -dx; x += 2 * dx; }
        if (y < 200 || y + RECT_H > p.height) { dy = -dy; y += 2 * dy; }
        p.background_under(old_x, old_y, RECT_W, RECT_H);
        p.fill(p.rgb(30, 90, 200), x, y, RECT_W, RECT_H);
        p.stamp(Stamp{static_cast<std::uint32_t>(frame), qx::testtools::monotonic_millis()});
        p.show(old_x, old_y, RECT_W, RECT_H);
        p.show(x, y, RECT_W, RECT_H);
        p.show_stamp();
      } else {
        p.full_frame(frame);
        p.stamp(Stamp{static_cast<std::uint32_t>(frame), qx::testtools::monotonic_millis()});
        p.show(0, 0, p.width, p.height);
      }
      XSync(p.dpy, False);
      next += period;
      std::uint64_t now = now_ns();
      if (next < now) next = now;  // fell behind: no burst to catch up
      sleep_until_ns(next);
    }
  }
  XFreeGC(p.dpy, p.gc);
  XFreePixmap(p.dpy, p.still);
  XFreePixmap(p.dpy, p.back);
  XCloseDisplay(p.dpy);
  return 0;
}
