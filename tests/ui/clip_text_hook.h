// Test hooks of the UI test binary, linked around the toolkit's own functions:
//   - labels wider or taller than their control join the clipping check;
//   - the label watch records where chosen labels were drawn;
//   - the menu probe opens one popup menu or drop-down list of a frame, so that the clipping
//     check also sees what the menus hold.
#ifndef QX_TESTS_UI_CLIP_TEXT_HOOK_H
#define QX_TESTS_UI_CLIP_TEXT_HOOK_H

#include <string>
#include <vector>

namespace qx::testing {

// From now on the menus with these numbers (0 the first a frame asks for, in drawing order) are
// opened when a frame asks for them; none when empty. A menu inside another opens with it.
void menu_probe_open(std::vector<int> indices);
// At the start of each frame: the count starts again.
void menu_probe_frame();
// How many menus and drop-down lists the frame so far asked for.
int menu_probe_count();

// Where a control's label was drawn in the last pass of headless_frames, and the part of its
// window that shows without scrolling (the window cut by every window around it).
struct LabelSeen {
  std::string text;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float visible_x0 = 0, visible_y0 = 0, visible_x1 = 0, visible_y1 = 0;
  bool wholly_visible() const {
    constexpr float TOLERANCE = 1.0f;
    return x0 >= visible_x0 - TOLERANCE && y0 >= visible_y0 - TOLERANCE && x1 <= visible_x1 + TOLERANCE &&
           y1 <= visible_y1 + TOLERANCE;
  }
};
// From now on the labels equal to one of `texts` are recorded (none when empty; the record
// starts again).
void label_watch(std::vector<std::string> texts);
const std::vector<LabelSeen>& labels_seen();

}  // namespace qx::testing

#endif
