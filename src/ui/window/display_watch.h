// The main window's X connection: a lost server is noticed here instead of ending the process
// from inside Xlib, so that the event loop can close the window's work in order.
#ifndef QX_UI_WINDOW_DISPLAY_WATCH_H
#define QX_UI_WINDOW_DISPLAY_WATCH_H

struct SDL_Window;

namespace qx {

// Watches the connection the window was opened on (nothing on other video drivers).
void watch_window_display(SDL_Window* window);
// True once the window's (or any other watched) X connection was lost.
bool window_display_lost();
// The same after a round trip to the window's server: a server that went away since the
// last event is noticed here. Call it before anything that waits for the server's answer
// (closing or hiding a window): on a lost connection such a wait never ends.
bool window_display_check();

}  // namespace qx

#endif
