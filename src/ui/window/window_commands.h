// Commands to the native window whose frame is being drawn (the one whose GL context is
// current): full screen and the local pointer.
#ifndef QX_UI_WINDOW_WINDOW_COMMANDS_H
#define QX_UI_WINDOW_WINDOW_COMMANDS_H

namespace qx {

// Full screen at the desktop's size, or back to a normal window. Nothing without a window.
void current_window_set_fullscreen(bool on);
// Hides the local pointer while it is over the current window (shown again with false).
void current_window_hide_pointer(bool hidden);

}  // namespace qx

#endif
