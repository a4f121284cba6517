// Test hooks of the UI test binary, linked around the toolkit's own functions:
//   - labels wider or taller than their control join the clipping check;
//   - the menu probe opens one popup menu or drop-down list of a frame, so that the clipping
//     check also sees what the menus hold.
#ifndef QX_TESTS_UI_CLIP_TEXT_HOOK_H
#define QX_TESTS_UI_CLIP_TEXT_HOOK_H

#include <vector>

namespace qx::testing {

// From now on the menus with these numbers (0 the first a frame asks for, in drawing order) are
// opened when a frame asks for them; none when empty. A menu inside another opens with it.
void menu_probe_open(std::vector<int> indices);
// At the start of each frame: the count starts again.
void menu_probe_frame();
// How many menus and drop-down lists the frame so far asked for.
int menu_probe_count();

}  // namespace qx::testing

#endif
