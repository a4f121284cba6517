/*
 * Fits a window into a screen area by solving each direction separately with one centring rule and
 * joining the two results.
 */
#include "ui/window/window_fit.h"

#include <algorithm>

namespace qx {

namespace {

struct Span {
  int start = 0, size = 0, min = 0;
};

// One direction: the size within the area's length, centred on it.
Span fit_span(int area_start, int area_length, int wanted, int min) {
  min = std::max(0, min);
  int size = std::max({1, wanted, min});
  if (area_length <= 0) return {area_start, size, min};
  size = std::min(size, area_length);
  // In a length of 1000 starting at 100, a wanted 600 starts at 300; a wanted 1400 is cut to 1000
  // and starts at 100.
  return {area_start + (area_length - size) / 2, size, std::min(min, area_length)};
}

}  // namespace

WindowPlacement place_window(const ScreenArea& area, int width, int height, int min_width, int min_height) {
  // One missing dimension makes both directions count as unknown.
  const bool known = area.width > 0 && area.height > 0;
  const Span x = fit_span(area.x, known ? area.width : 0, width, min_width);
  const Span y = fit_span(area.y, known ? area.height : 0, height, min_height);
  return {x.start, y.start, x.size, y.size, x.min, y.min};
}

}  // namespace qx
