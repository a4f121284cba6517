#include "ui/window/gl_present.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qx {

namespace {

using CopyFn = void (*)(Display*, unsigned long, int, int, int, int);

bool has_word(const char* list, std::string_view word) {
  if (!list) return false;
  std::string_view all(list);
  for (std::size_t at = all.find(word); at != std::string_view::npos; at = all.find(word, at + 1)) {
    const bool start = at == 0 || all[at - 1] == ' ';
    const bool end = at + word.size() == all.size() || all[at + word.size()] == ' ';
    if (start && end) return true;
  }
  return false;
}

}  // namespace

void FramePresenter::init(SDL_Window* window) {
  window_ = window;
  copy_ = nullptr;
  if (const char* off = std::getenv("QX_UI_WHOLE_FRAMES"); off && *off) return;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  using QueryFn = const char* (*)(Display*, int);
  auto query = reinterpret_cast<QueryFn>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
  if (!query) return;
  Display* dpy = info.info.x11.display;
  if (!has_word(query(dpy, DefaultScreen(dpy)), "GLX_MESA_copy_sub_buffer")) return;
  void* copy = SDL_GL_GetProcAddress("glXCopySubBufferMESA");
  if (!copy) return;
  display_ = dpy;
  drawable_ = info.info.x11.window;
  copy_ = reinterpret_cast<void (*)()>(copy);
}

bool FramePresenter::present_whole(int fb_width, int fb_height) {
  // The driver learns a new window size only from a swap; a copy of the new size from a buffer
  // of the old one would be refused by the X server.
  if (copy_ && fb_width == width_ && fb_height == height_) {
    reinterpret_cast<CopyFn>(copy_)(static_cast<Display*>(display_), drawable_, 0, 0, fb_width, fb_height);
    return true;
  }
  SDL_GL_SwapWindow(window_);
  width_ = fb_width;
  height_ = fb_height;
  return !copy_;
}

void FramePresenter::present_rects(const std::vector<FbRect>& rects, int fb_height) {
  if (!copy_) return;
  // The copy takes GL's bottom-left origin; it flushes the drawing first.
  const auto copy = reinterpret_cast<CopyFn>(copy_);
  for (const FbRect& r : rects)
    copy(static_cast<Display*>(display_), drawable_, r.x, fb_height - r.y - r.height, r.width, r.height);
}

}  // namespace qx
