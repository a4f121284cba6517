// Where a native window opens: its size and position on the work area of its screen.
// Plain header: no SDL type appears here.
//
//   ScreenArea       a rectangle of the screen in points (the work area: the monitor without
//                    the panels a desktop keeps for itself)
//   WindowPlacement  the window's position, inner size and minimum size as it opens
//   place_window     the asked sizes where the area has room, else the area's; centred on it
#ifndef QX_UI_WINDOW_WINDOW_FIT_H
#define QX_UI_WINDOW_WINDOW_FIT_H

namespace qx {

struct ScreenArea {
  int x = 0, y = 0;
  int width = 0, height = 0;
};

struct WindowPlacement {
  int x = 0, y = 0;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

// The window opens wholly on `area`: in each direction the asked size (at least the minimum)
// where the area has room for it, else the area's size; centred on the area. The minimum size
// is cut to the area as well, so that the window can still be made as small as the area
// allows. An area without size (unknown) keeps the asked sizes at its origin.
WindowPlacement place_window(const ScreenArea& area, int width, int height, int min_width, int min_height);

}  // namespace qx

#endif
