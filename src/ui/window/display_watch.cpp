#include "ui/window/display_watch.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include "platform/x11_display.h"

#include <cstdio>

namespace qx {

namespace {

Display* WATCHED = nullptr;  // the main window's connection (UI thread only)

// A request that fails while the server goes away (a swap of a window already gone) must not end
// the process from inside Xlib before the window has ended its sessions: it is reported and the
// loss itself is handled by the event loop.
int report_x_error(Display*, XErrorEvent* error) {
  std::fprintf(stderr, "X-Fehler %d bei Anfrage %d.%d übergangen\n", error->error_code, error->request_code, error->minor_code);
  return 0;
}

}  // namespace

void watch_window_display(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    WATCHED = info.info.x11.display;
    platform::watch_x_connection(WATCHED);
    XSetErrorHandler(report_x_error);
  }
}

bool window_display_lost() { return platform::x_connection_lost(); }

bool window_display_check() {
  if (WATCHED && !platform::x_connection_lost()) XSync(WATCHED, False);
  return platform::x_connection_lost();
}

}  // namespace qx
