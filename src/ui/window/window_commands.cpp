#include "ui/window/window_commands.h"

#include <SDL.h>

namespace qx {

void current_window_set_fullscreen(bool on) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  if (!window) return;
  SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void current_window_hide_pointer(bool hidden) {
  SDL_Window* window = SDL_GL_GetCurrentWindow();
  if (!window) return;
  const bool over = SDL_GetMouseFocus() == window;
  const int want = hidden && over ? SDL_DISABLE : SDL_ENABLE;
  if (SDL_ShowCursor(SDL_QUERY) != want) SDL_ShowCursor(want);
}

}  // namespace qx
