// Test hooks of the UI test binary, linked around the toolkit's own functions:
//   - labels wider or taller than their control join the clipping check;
//   - the menu probe opens one popup menu or drop-down list of a frame, so that the clipping
//     check also sees what the menus hold.
#ifndef QX_TESTS_UI_CLIP_TEXT_HOOK_H
#define QX_TESTS_UI_CLIP_TEXT_HOOK_H

namespace qx::testing {

// From now on the menu with this number (0 the first a frame asks for, in drawing order) is
// opened when a frame asks for it; -1 opens none.
void menu_probe_open(int index);
// At the start of each frame: the count starts again.
void menu_probe_frame();
// How many menus and drop-down lists the frame so far asked for.
int menu_probe_count();

}  // namespace qx::testing

#endif
