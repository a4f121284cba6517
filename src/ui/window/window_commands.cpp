/*
 * Switches the window whose GL context is current between full screen and normal, and shows or
 * hides the pointer over it. Full screen goes through SDL when a window manager can act on the
 * request. Otherwise the window loses its border and is stretched over its display by hand, while
 * its old geometry waits in a map keyed by window until full screen is turned off.
 */
#include "ui/window/window_commands.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>

namespace qx {

namespace {

// A window manager that speaks the common hints announces itself on the root window. Without
// one, nobody acts on a full-screen request, so the window covers its display itself.
bool window_manager_present(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  // Outside X11 there is no root window to ask, so the answer is yes and SDL's own full-screen
  // request is used.
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
  Display* display = info.info.x11.display;
  // True means the atom is only looked up: None says that no client ever named it, so no window
  // manager has announced itself.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                                    &count, &after, &data);
  // A missing property also gives Success, with a count of 0, so the return code alone proves
  // nothing.
  const bool present = rc == Success && data && count == 1;
  if (data) XFree(data);
  return present;
}

// Normal position and size of windows covering their display without a window manager.
std::map<SDL_Window*, SDL_Rect>& saved_geometry() {
  static std::map<SDL_Window*, SDL_Rect> saved;
  return saved;
}

}  // namespace

void current_window_set_fullscreen(bool on) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  if (!window) return;
  if (window_manager_present(window)) {
    SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    return;
  }
  auto& saved = saved_geometry();
  if (on) {
    SDL_Rect normal;
    SDL_GetWindowPosition(window, &normal.x, &normal.y);
    SDL_GetWindowSize(window, &normal.w, &normal.h);
    SDL_Rect bounds;
    // An unknown display (-1) becomes display 0. If its bounds can't be read, nothing has been
    // saved or changed yet.
    if (SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(window)), &bounds) != 0) return;
    saved[window] = normal;
    SDL_SetWindowBordered(window, SDL_FALSE);
    SDL_SetWindowPosition(window, bounds.x, bounds.y);
    SDL_SetWindowSize(window, bounds.w, bounds.h);
    SDL_RaiseWindow(window);
  } else if (auto it = saved.find(window); it != saved.end()) {
    SDL_SetWindowBordered(window, SDL_TRUE);
    SDL_SetWindowSize(window, it->second.w, it->second.h);
    SDL_SetWindowPosition(window, it->second.x, it->second.y);
    saved.erase(it);
  }
}

void current_window_hide_pointer(bool hidden) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  if (!window) return;
  const bool over = SDL_GetMouseFocus() == window;
  // SDL's cursor switch is not per window, so the pointer is shown again once it leaves this one.
  const int want = hidden && over ? SDL_DISABLE : SDL_ENABLE;
  if (SDL_ShowCursor(SDL_QUERY) != want) SDL_ShowCursor(want);
}

}  // namespace qx
