#include "ui/window/display_watch.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include "platform/x11_display.h"

namespace qx {

void watch_window_display(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11)
    platform::watch_x_connection(info.info.x11.display);
}

bool window_display_lost() { return platform::x_connection_lost(); }

}  // namespace qx
