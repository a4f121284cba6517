// The window layer's event loop: starting SDL and the shared root context, opening and
// closing native windows, waiting for events and deadlines, wake-ups from other threads and
// the commands to the main window.
#include "ui/window/toolkit_internal.h"

#include <thread>

#include "ui/window/display_watch.h"
#include "ui/window/fonts.h"
#include "ui/window/svg_raster.h"
#include "ui/window/window_fit.h"

namespace qx {

namespace tk {

Toolkit* TK = nullptr;  // the one toolkit of the process, main thread only

namespace {

// Wake-ups from other threads: an SDL event of our own type, at most one in the queue.
// The lock keeps a push from racing the event queue's shutdown.
struct Waker {
  std::mutex lock;
  Uint32 event_type = 0;  // 0 while no event loop runs
};
Waker WAKER;
std::atomic<bool> wake_pending{false};
std::atomic<bool> picture_wake_pending{false};
constexpr Sint32 PICTURE_WAKE = 1;  // the code of a wake-up for a new picture alone

void push_wake(std::atomic<bool>& pending, Sint32 code) {
  if (pending.exchange(true)) return;
  std::lock_guard g(WAKER.lock);
  SDL_Event e{};
  e.type = WAKER.event_type;
  e.user.code = code;
  if (!e.type || SDL_PushEvent(&e) != 1) pending = false;
}

}  // namespace

// The style of another context, read through the public interface only (the library's
// internal context layout is not ours to rely on).
ImGuiStyle style_of(ImGuiContext* other) {
  ImGuiContext* here = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(other);
  ImGuiStyle style = ImGui::GetStyle();
  ImGui::SetCurrentContext(here);
  return style;
}

namespace {

// A window opens on the work area of its screen: the main window on the first screen (the
// primary monitor), a further window on the screen the main window stands on. A size that
// does not fit is cut to the area, and the window lies wholly on it.
WindowPlacement placement_for(const WindowSpec& spec) {
  int display = 0;
  if (!TK->windows.empty()) display = std::max(0, SDL_GetWindowDisplayIndex(TK->windows.front()->window));
  SDL_Rect r{};
  ScreenArea area;
  if (SDL_GetDisplayUsableBounds(display, &r) == 0 || SDL_GetDisplayBounds(display, &r) == 0) area = {r.x, r.y, r.w, r.h};
  WindowPlacement p = place_window(area, spec.width, spec.height, spec.min_width, spec.min_height);
  if (area.width <= 0 || area.height <= 0) p.x = p.y = static_cast<int>(SDL_WINDOWPOS_CENTERED);
  return p;
}

Result<std::unique_ptr<NativeWindow>> open_window(std::string key, const WindowSpec& spec) {
  auto w = std::make_unique<NativeWindow>();
  w->key = std::move(key);
  SDL_GL_MakeCurrent(TK->root_window, TK->root_gl);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (!spec.visible) flags |= SDL_WINDOW_HIDDEN;
  const WindowPlacement at = placement_for(spec);
  w->window = SDL_CreateWindow(spec.title.c_str(), at.x, at.y, at.width, at.height, flags);
  if (!w->window) return fail(std::string("Fenster lässt sich nicht öffnen: ") + SDL_GetError());
  if (at.min_width > 0 || at.min_height > 0) SDL_SetWindowMinimumSize(w->window, at.min_width, at.min_height);
  if (spec.icon && spec.icon->width > 0) {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(spec.icon->rgba.data()), spec.icon->width,
                                                        spec.icon->height, 32, spec.icon->width * 4, SDL_PIXELFORMAT_RGBA32);
    if (s) {
      SDL_SetWindowIcon(w->window, s);
      SDL_FreeSurface(s);
    }
  }
  w->gl = SDL_GL_CreateContext(w->window);
  if (!w->gl) {
    SDL_DestroyWindow(w->window);
    return fail(std::string("OpenGL-Kontext fehlt: ") + SDL_GetError());
  }
  SDL_GL_MakeCurrent(w->window, w->gl);
  SDL_GL_SetSwapInterval(0);
  if (!w->renderer.init()) {
    SDL_GL_DeleteContext(w->gl);
    SDL_DestroyWindow(w->window);
    return fail("OpenGL 3.3 wird nicht unterstützt");
  }
  w->presenter.init(w->window);
  // Pictures go onto the window beside OpenGL only where the kept frame can be presented in
  // parts: a whole swap would cover them with the renderer's older copy.
  if (w->presenter.partial()) w->painter.init(w->window);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  w->imgui = ImGui::CreateContext(&shared_atlas());
  ImGui::SetCurrentContext(w->imgui);
  setup_io(ImGui::GetIO());
  // A further window starts with the style of the window that opens it.
  if (previous) ImGui::GetStyle() = style_of(previous);
  ImGui::SetCurrentContext(previous);
  w->deadline = Clock::now();
  return w;
}

void close_window(NativeWindow& w) {
  w.painter.release();
  SDL_GL_MakeCurrent(w.window, w.gl);
  w.renderer.release();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(w.imgui);
  if (previous != w.imgui) ImGui::SetCurrentContext(previous);
  SDL_GL_MakeCurrent(TK->root_window, TK->root_gl);
  SDL_GL_DeleteContext(w.gl);
  SDL_DestroyWindow(w.window);
}

}  // namespace

NativeWindow* window_by_id(Uint32 id) {
  for (auto& w : TK->windows)
    if (SDL_GetWindowID(w->window) == id) return w.get();
  return nullptr;
}

}  // namespace tk

using namespace tk;

Status run_toolkit(const WindowSpec& spec, AppCreator creator) {
  if (TK) return fail("Das Fenster läuft schon");
  // The font atlas and the first use of the SVG library take CPU time only: they run while
  // the display and OpenGL start.
  std::thread warm_up([] {
    build_fonts();
    (void)rasterise_svg(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="5" fill="#fff"/></svg>)", 8);
  });
  // The window lives on an X server; without one SDL would fall back to an invisible
  // off-screen window that nobody can see or close. (SDL_VIDEODRIVER still decides when set.)
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    warm_up.join();
    return fail(std::string("Grafik lässt sich nicht starten: ") + SDL_GetError());
  }
  SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
  {
    const Uint32 type = SDL_RegisterEvents(1);
    std::lock_guard g(WAKER.lock);
    WAKER.event_type = type == static_cast<Uint32>(-1) ? 0 : type;
    wake_pending = false;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  TK = new Toolkit();
  if (const char* c = std::getenv("QX_UI_CAPTURE")) DIAG.capture_path = c;
  if (const char* c = std::getenv("QX_UI_STATS")) DIAG.stats_path = c;
  if (!DIAG.stats_path.empty()) DIAG.toolkit_s = seconds_since_process_start();
  auto shutdown = [&warm_up] {
    if (warm_up.joinable()) warm_up.join();
    {
      std::lock_guard g(WAKER.lock);
      WAKER.event_type = 0;
    }
    delete TK;
    TK = nullptr;
    SDL_Quit();
  };
  TK->root_window = SDL_CreateWindow("qx-root", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!TK->root_window) {
    std::string err = SDL_GetError();
    shutdown();
    return fail("Fenster lässt sich nicht öffnen: " + err);
  }
  TK->root_gl = SDL_GL_CreateContext(TK->root_window);
  if (!TK->root_gl) {
    std::string err = SDL_GetError();
    SDL_DestroyWindow(TK->root_window);
    shutdown();
    return fail("OpenGL-Kontext fehlt: " + err);
  }
  SDL_GL_MakeCurrent(TK->root_window, TK->root_gl);
  TK->clipboard = std::make_unique<ClipboardCache>();
  TK->arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
  TK->hand = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  TK->ibeam = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_IBEAM);
  TK->move = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEALL);
  warm_up.join();
  upload_font_texture();

  auto main_window = open_window("main", spec);
  if (!main_window) {
    SDL_GL_DeleteContext(TK->root_gl);
    SDL_DestroyWindow(TK->root_window);
    shutdown();
    return fail(main_window.error());
  }
  TK->windows.push_back(std::move(*main_window));
  NativeWindow& main = *TK->windows.front();
  watch_window_display(main.window);
  ImGui::SetCurrentContext(main.imgui);
  SDL_GL_MakeCurrent(main.window, main.gl);
  TK->current = &main;
  if (!DIAG.stats_path.empty()) DIAG.window_s = seconds_since_process_start();
  std::unique_ptr<AppObject> app = creator();
  if (!DIAG.stats_path.empty()) DIAG.app_s = seconds_since_process_start();
  TK->current = nullptr;
  TK->running = true;

  bool quit = false;
  while (!quit) {
    // Sleep until the earliest deadline or the next event.
    auto now = Clock::now();
    Clock::time_point wake = now + std::chrono::seconds(1);
    for (auto& w : TK->windows) {
      if (w->input_frames > 0 || !w->queue.empty()) wake = now;
      else if (w->deadline) wake = std::min(wake, *w->deadline);
      if (w->rims_due) wake = std::min(wake, *w->rims_due);
    }
    if (TK->poll_deadline) wake = std::min(wake, *TK->poll_deadline);
    // Rounded up: a wait rounded down to nothing would spin on the event queue until the
    // deadline (up to a millisecond of every frame or poll).
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    SDL_Event e;
    bool woken = false, picture_woken = false;
    bool got = wait_ms > 0 ? SDL_WaitEventTimeout(&e, static_cast<int>(std::min<long long>(wait_ms, 1000))) != 0
                           : SDL_PollEvent(&e) != 0;
    while (got) {
      if (e.type == SDL_QUIT) main.close_pressed = true;
      if (e.type >= SDL_USEREVENT && e.type == WAKER.event_type) {
        if (e.user.code == PICTURE_WAKE) {
          picture_wake_pending = false;
          picture_woken = true;
        } else {
          wake_pending = false;
          woken = true;
        }
      }
      route_event(e);
      got = SDL_PollEvent(&e) != 0;
    }
    if (main.close_pressed && TK->windows.size() >= 1) {
      quit = true;
      break;
    }
    if (window_display_lost()) {
      TK->display_lost = true;
      break;
    }
    if (fonts_need_rebuild()) {
      SDL_GL_MakeCurrent(TK->root_window, TK->root_gl);
      build_fonts();
      upload_font_texture();
    }
    now = Clock::now();
    bool due = woken || main.input_frames > 0 || !main.queue.empty() || (main.deadline && *main.deadline <= now) || !main.dropped.empty();
    // A further window's input or deadline also runs the frame: its content is drawn inside
    // the main window's update.
    for (std::size_t i = 1; i < TK->windows.size(); ++i) {
      auto& w = *TK->windows[i];
      if (w.input_frames > 0 || !w.queue.empty() || (w.deadline && *w.deadline <= now) || w.close_pressed) due = true;
    }
    // A poll that changed nothing needs no frame; a new picture alone goes to the screen
    // without a frame of any window where it can.
    const bool poll_due = TK->poll_deadline && *TK->poll_deadline <= now;
    if (due || poll_due) TK->poll_deadline.reset();
    if (!due && poll_due) {
      due = app->poll();
      ++DIAG.polls;
      if (due) ++DIAG.polls_framed;
    }
    if (!due && picture_woken) due = !app->take_pictures();
    if (!due && (poll_due || picture_woken)) due = !present_pictures_alone();
    if (main.close_pressed) break;  // root_close during the poll: a frame would take it back
    if (!due) {
      present_tile_rims(Clock::now());
      continue;
    }
    for (auto& w : TK->windows) w->shown_this_frame = false;
    run_frame(main, [&](FrameContext& frame) { app->update(frame); });
    // Further windows that the update did not show are gone.
    for (std::size_t i = 1; i < TK->windows.size();) {
      if (!TK->windows[i]->shown_this_frame) {
        if (window_display_check()) break;  // the next turn of the loop ends the run
        close_window(*TK->windows[i]);
        TK->windows.erase(TK->windows.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  write_stats();
  // The application object goes first, then the windows, then the shared textures.
  ImGui::SetCurrentContext(main.imgui);
  if (!TK->display_lost) SDL_GL_MakeCurrent(main.window, main.gl);
  app.reset();
  TK->running = false;
  // A close can come with the server's end (the desktop session ends: the server goes, the
  // window is told to quit), and the sessions take a while to end: closing a window waits for
  // the server's answer, which on a lost connection never comes.
  if (TK->display_lost || window_display_check()) {
    // The sessions ended the way a closed window ends them; windows, contexts and textures
    // went with the server and are left alone (any call would only reach a dead connection).
    TK->display_lost = true;
    ImGui::SetCurrentContext(nullptr);
    {
      std::lock_guard g(WAKER.lock);
      WAKER.event_type = 0;
    }
    return fail("Die Verbindung zum X-Server ist verloren gegangen – das Fenster wurde beendet.");
  }
  while (!TK->windows.empty()) {
    close_window(*TK->windows.back());
    TK->windows.pop_back();
  }
  ImGui::SetCurrentContext(nullptr);
  SDL_GL_MakeCurrent(TK->root_window, TK->root_gl);
  for (auto& [k, tex] : TK->icons) glDeleteTextures(1, &tex);
  if (TK->font_texture) glDeleteTextures(1, &TK->font_texture);
  shared_atlas().SetTexID(nullptr);
  SDL_FreeCursor(TK->arrow);
  SDL_FreeCursor(TK->hand);
  SDL_FreeCursor(TK->ibeam);
  SDL_FreeCursor(TK->move);
  SDL_GL_DeleteContext(TK->root_gl);
  SDL_DestroyWindow(TK->root_window);
  shutdown();
  return {};
}

bool show_window(std::string_view key, const WindowSpec& spec, const std::function<void(FrameContext&)>& content) {
  if (!TK || !TK->running || TK->headless) return false;
  NativeWindow* w = nullptr;
  for (std::size_t i = 1; i < TK->windows.size(); ++i)
    if (TK->windows[i]->key == key) w = TK->windows[i].get();
  if (!w) {
    // Showing a new window waits for the server's answer (see run_toolkit's end).
    if (window_display_check()) return false;
    auto opened = open_window(std::string(key), spec);
    if (TK->current) SDL_GL_MakeCurrent(TK->current->window, TK->current->gl);
    if (!opened) return false;
    TK->windows.push_back(std::move(*opened));
    w = TK->windows.back().get();
  } else {
    const char* title = SDL_GetWindowTitle(w->window);
    if (!title || spec.title != title) SDL_SetWindowTitle(w->window, spec.title.c_str());
  }
  w->shown_this_frame = true;
  if (w->picture_tiles != spec.picture_tiles) {
    w->picture_tiles = spec.picture_tiles;
    w->placement.reset();
    w->tiles.clear();
    w->must_render = true;
  }
  run_frame(*w, content);
  return true;
}

void request_poll_after(std::chrono::milliseconds period) {
  if (!TK || !TK->running || TK->headless) return;
  const auto at = Clock::now() + std::max(period, std::chrono::milliseconds(1));
  if (!TK->poll_deadline || at < *TK->poll_deadline) TK->poll_deadline = at;
}

void wake_event_loop() { push_wake(wake_pending, 0); }

void wake_for_picture() { push_wake(picture_wake_pending, PICTURE_WAKE); }

void root_set_visible(bool visible) {
  if (!TK || TK->windows.empty()) return;
  if (visible) SDL_ShowWindow(TK->windows.front()->window);
  else SDL_HideWindow(TK->windows.front()->window);
}

void root_focus() {
  if (!TK || TK->windows.empty()) return;
  take_focus(TK->windows.front()->window);
}

void root_close() {
  if (!TK || TK->windows.empty()) return;
  TK->windows.front()->close_pressed = true;
  TK->windows.front()->input_frames = 1;
}

}  // namespace qx
