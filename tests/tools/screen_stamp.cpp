// Reads the drawer's stamp from a rectangle of an X display's screen, as often as it can, and
// prints the delay from drawing to showing (each new counter once) like the test viewer does:
//   qx-test-screen-stamp --display :N --rect X Y W H --screen SW SH --seconds S
// The rectangle is where a window shows the remote screen of SW x SH pixels (scaled).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "stamp.h"

using qx::testtools::monotonic_millis;
using qx::testtools::read_stamp;
using qx::testtools::STAMP_MILLIS_MASK;

// Grabs the rectangle in a loop until the time is up, decodes the stamp from each grab, and keeps
// one delay per change of counter. Exits with 2 for bad arguments, and with 1 when the display
// cannot be opened or no stamp was read.
int main(int argc, char** argv) {
  std::string display_name;
  int x = 0, y = 0, w = 0, h = 0, sw = 0, sh = 0;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc) display_name = argv[++i];
    else if (a == "--rect" && i + 4 < argc) {
      x = std::atoi(argv[++i]); y = std::atoi(argv[++i]); w = std::atoi(argv[++i]); h = std::atoi(argv[++i]);
    } else if (a == "--screen" && i + 2 < argc) {
      sw = std::atoi(argv[++i]); sh = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  // The sizes start at 0 and atoi gives 0 for text that is no number, so a missing or garbled size
  // ends here as well.
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) {
    std::fputs("usage: qx-test-screen-stamp --display :N --rect X Y W H --screen SW SH [--seconds S]\n", stderr);
    return 2;
  }
  Display* d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!d) {
    std::fputs("cannot open display\n", stderr);
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  std::vector<std::uint64_t> samples;
  // A decoded counter has at most 24 bits, so this start value equals none of them and the first
  // stamp counts even when its counter is 0.
  std::uint32_t last_counter = 0xffffffffu;
  std::size_t unreadable = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    XImage* img = XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    // Taken right after the grab, so that converting and decoding the pixels does not add to the
    // delay.
    const std::uint64_t now = monotonic_millis();
    // A failed grab ends the measuring, but the samples taken so far are still reported.
    if (!img) break;
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) {
        const unsigned long p = XGetPixel(img, col, row);
        std::uint8_t* o = &rgba[(static_cast<std::size_t>(row) * w + col) * 4];
        // Takes the pixel value as 0xRRGGBB, the layout the drawer paints with.
        o[0] = static_cast<std::uint8_t>((p >> 16) & 0xff);
        o[1] = static_cast<std::uint8_t>((p >> 8) & 0xff);
        o[2] = static_cast<std::uint8_t>(p & 0xff);
        o[3] = 255;
      }
    XDestroyImage(img);
    auto stamp = read_stamp(rgba.data(), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                            static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh));
    if (!stamp) {
      ++unreadable;
      continue;
    }
    // The same frame is usually grabbed several times; only its first sighting tells when it
    // appeared.
    if (stamp->counter == last_counter) continue;
    last_counter = stamp->counter;
    // Both times are cut to the stamp's bits, and masking the difference keeps it right across a
    // wrap: drawn 5 below the highest value and read at 4 gives 10.
    samples.push_back(((now & STAMP_MILLIS_MASK) - stamp->millis) & STAMP_MILLIS_MASK);
  }
  XCloseDisplay(d);
  if (samples.empty()) {
    fmt::print("delay: no readable stamp ({} grabs unreadable)\n", unreadable);
    return 1;
  }
  std::sort(samples.begin(), samples.end());
  // Nearest rank in the sorted samples, which must not be empty: with 11 samples, 0.9 gives 0.9 *
  // 10 + 0.5 = 9.5, so index 9.
  auto pct = [&](double p) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * (samples.size() - 1) + 0.5))];
  };
  fmt::print("delay: n={} min={} p50={} p90={} p99={} max={} ms (unreadable grabs {})\n", samples.size(), samples.front(),
             pct(0.5), pct(0.9), pct(0.99), samples.back(), unreadable);
  return 0;
}
