// SDL2 + OpenGL 3 native windows, one ImGui context each; the event loop and redraw scheduler.
#include "ui/window/toolkit.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <SDL.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cfloat>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/x11_clipboard.h"
#include "ui/window/display_watch.h"
#include "ui/window/fonts.h"
#include "ui/window/damage.h"
#include "ui/window/gl_present.h"
#include "ui/window/gl_renderer.h"
#include "ui/window/picture_scale.h"
#include "ui/window/svg_raster.h"
#include "ui/window/x_picture.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Text capture: ImGui logs rendered text and hands it to the clipboard hook when the log
// finishes, which every top-level End() does. While a capture runs, the hook is swapped for
// one that appends, and every window of ours restarts the log after its Begin().
std::string* capture_sink = nullptr;
ImGuiContext* capture_context = nullptr;  // the window being captured; others never log
void (*saved_clipboard_fn)(void*, const char*) = nullptr;
void capture_text(void*, const char* text) {
  if (capture_sink && text) capture_sink->append(text);
}
void begin_capture(std::string& sink) {
  ImGuiIO& io = ImGui::GetIO();
  saved_clipboard_fn = io.SetClipboardTextFn;
  io.SetClipboardTextFn = capture_text;
  capture_sink = &sink;
  capture_context = ImGui::GetCurrentContext();
  ImGui::LogToClipboard();
}
void end_capture() {
  ImGui::LogFinish();
  ImGui::GetIO().SetClipboardTextFn = saved_clipboard_fn;
  capture_sink = nullptr;
  capture_context = nullptr;
}

// The clipping check of the headless pass: findings, and the spaces containers give.
struct ClipSpace {
  ImGuiWindow* window = nullptr;
  ImRect rect;
};
struct ClipCheck {
  bool running = false;
  std::vector<std::string>* sink = nullptr;
  std::vector<ClipSpace> spaces;
};
ClipCheck CLIP;

std::string window_label(const ImGuiWindow* w) {
  if (!w) return "?";
  std::string name = w->Name;
  // Child windows are named "parent/child_ID"; the last part says enough.
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name;
}

std::string shorten(std::string_view text) {
  std::string out(text.substr(0, 48));
  for (char& c : out)
    if (c == '\n') c = ' ';
  return text.size() > 48 ? out + "…" : out;
}

// Windows whose content is larger than they are and that cannot scroll to it.
void note_window_overflow() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImVec2 display = g.IO.DisplaySize;
  for (ImGuiWindow* w : g.Windows) {
    if (!w->Active || w->Hidden) continue;
    char line[256];
    // A text field's own viewport follows its cursor sideways: not a cut.
    constexpr ImGuiWindowFlags TEXT_FIELD = ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove;
    const bool text_field = (w->Flags & ~ImGuiWindowFlags_AlwaysUseWindowPadding) == TEXT_FIELD;
    if (w->ScrollMax.x > 1.0f && !w->ScrollbarX && !text_field) {
      std::snprintf(line, sizeof(line), "%s: Inhalt %.1f pt breiter als der Platz", window_label(w).c_str(), w->ScrollMax.x);
      CLIP.sink->emplace_back(line);
    }
    if (w->ScrollMax.y > 1.0f && !w->ScrollbarY) {
      std::snprintf(line, sizeof(line), "%s: Inhalt %.1f pt höher als der Platz", window_label(w).c_str(), w->ScrollMax.y);
      CLIP.sink->emplace_back(line);
    }
    const bool floating = (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0 || !(w->Flags & ImGuiWindowFlags_ChildWindow);
    if (floating && (w->Pos.x < -0.5f || w->Pos.y < -0.5f || w->Pos.x + w->Size.x > display.x + 0.5f || w->Pos.y + w->Size.y > display.y + 0.5f)) {
      std::snprintf(line, sizeof(line), "%s: Fenster ragt aus dem Bild (%.0f,%.0f %.0f×%.0f)", window_label(w).c_str(), w->Pos.x, w->Pos.y,
                    w->Size.x, w->Size.y);
      CLIP.sink->emplace_back(line);
    }
  }
}

// Popups at the start of a frame: a press outside every open popup closes them before any
// control looks at it, so the control under the pointer takes the press (ImGui would close
// them only at the frame's end, after the press was lost). Escape closes the topmost popup;
// otherwise it is left for the open dialog.
struct PopupFrame {
  bool escape_free = false;
  // Popups the last press closed, kept by the window until its buttons are all up.
  std::vector<ImGuiID>* closed_by_press = nullptr;
};
PopupFrame POPUPS;

void settle_popups(std::vector<ImGuiID>& closed_by_press) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  POPUPS.closed_by_press = &closed_by_press;
  bool& escape_free = POPUPS.escape_free;
  escape_free = false;
  const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  if (g.OpenPopupStack.Size == 0) {
    escape_free = escape;
    return;
  }
  if (escape) {
    ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
    return;
  }
  for (int b = 0; b < 3; ++b)
    if (g.IO.MouseClicked[b]) {
      const int before = g.OpenPopupStack.Size;
      std::vector<ImGuiID> ids;
      for (const ImGuiPopupData& p : g.OpenPopupStack) ids.push_back(p.PopupId);
      ImGui::ClosePopupsOverWindow(g.HoveredWindow, true);
      closed_by_press.clear();
      for (int i = g.OpenPopupStack.Size; i < before; ++i) closed_by_press.push_back(ids[static_cast<std::size_t>(i)]);
      break;
    }
}

// The press that closed a popup landed on the control that opens it: the popup stays closed
// (a second click on a menu button closes its menu). A button acts when it is released, which
// comes in a later frame than the press: the press is remembered until the buttons are up.
void keep_pressed_popups_closed() {
  if (!POPUPS.closed_by_press) return;
  std::vector<ImGuiID>& closed = *POPUPS.closed_by_press;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = 0; i < g.OpenPopupStack.Size && !closed.empty(); ++i) {
    const ImGuiPopupData& p = g.OpenPopupStack[i];
    if (p.OpenFrameCount == g.FrameCount && std::find(closed.begin(), closed.end(), p.PopupId) != closed.end()) {
      ImGui::ClosePopupToLevel(i, true);
      break;
    }
  }
  if (!ImGui::IsAnyMouseDown()) closed.clear();
}

// Frames drawn after the last input so that hover and release states settle.
constexpr int FRAMES_AFTER_INPUT = 3;

struct NativeWindow;

class WindowFrame final : public FrameContext {
 public:
  explicit WindowFrame(NativeWindow& w) : w_(w) {}
  void request_redraw_after(std::chrono::milliseconds period) override;
  bool close_requested() const override;
  const std::vector<InputEvent>& events() const override;
  std::vector<std::string> take_dropped_files() override;
  bool focused() const override;
  bool headless() const override { return false; }

 private:
  NativeWindow& w_;
};

// Where the last whole frame of a window drew a picture of texture_show_picture, and what it
// drew over it (frame-buffer pixels).
struct PicturePlacement {
  unsigned texture = 0;
  TexturedQuad quad;
  FbRect place;             // the picture's pixels
  std::vector<FbRect> over; // drawn after the picture where it lies
};

struct NativeWindow {
  std::string key;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  GlRenderer renderer;
  FramePresenter presenter;
  XPicturePainter painter;  // ready only next to partial presenting
  std::optional<PicturePlacement> placement;
  bool overlays_stale = false;  // pictures went under what is drawn over them since it was drawn
  int fb_width = 0, fb_height = 0;  // of the last drawn frame
  // Rectangles of shared textures updated since this window last drew, by texture.
  struct TextureDamage {
    int width = 0, height = 0;
    std::vector<TextureRect> rects;
  };
  std::map<unsigned, TextureDamage> damage;
  std::vector<InputEvent> queue;        // not yet handed to the toolkit
  std::vector<InputEvent> frame_events; // handed over in the current frame
  std::vector<ImGuiID> closed_by_press;   // popups the last press closed (see settle_popups)
  std::vector<std::string> dropped;
  bool close_pressed = false;
  bool focused = false;
  bool shown_this_frame = false;
  int input_frames = 0;
  std::optional<Clock::time_point> deadline;
  Clock::time_point anchor = Clock::now();  // the instant this frame was due
  Clock::time_point last_frame = Clock::now();
  std::size_t drawn_hash = 0;  // of the draw data last put on screen
  bool must_render = true;     // exposed, resized or shown since
  std::string last_capture;    // further windows: the text last written to their capture file
};

void WindowFrame::request_redraw_after(std::chrono::milliseconds period) {
  if (period.count() <= 0) period = std::chrono::milliseconds(1);
  const auto now = Clock::now();
  auto next = w_.anchor + period;
  while (next <= now) next += period;
  if (!w_.deadline || next < *w_.deadline) w_.deadline = next;
}
bool WindowFrame::close_requested() const { return w_.close_pressed; }
const std::vector<InputEvent>& WindowFrame::events() const { return w_.frame_events; }
std::vector<std::string> WindowFrame::take_dropped_files() { return std::exchange(w_.dropped, {}); }
bool WindowFrame::focused() const { return w_.focused; }

// The clipboard read runs on a thread of its own: an owner that does not answer never holds up
// a frame. Reads are asked for when a window gains focus and when a control key goes down.
class ClipboardCache {
 public:
  ClipboardCache() : thread_([this] { run(); }) {}
  ~ClipboardCache() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void refresh() {
    {
      std::lock_guard g(lock_);
      wanted_ = true;
    }
    wake_.notify_all();
  }
  std::string text() {
    std::lock_guard g(text_lock_);
    return text_;
  }
  void write(std::string t) {
    {
      std::lock_guard g(text_lock_);
      text_ = t;
    }
    if (auto cb = x11_clipboard()) (void)cb->write_text(std::move(t));
  }

 private:
  void run() {
    std::unique_lock g(lock_);
    while (true) {
      wake_.wait(g, [this] { return stop_ || wanted_; });
      if (stop_) return;
      wanted_ = false;
      g.unlock();
      if (auto cb = x11_clipboard()) {
        auto r = cb->read_text(1u << 20);
        if (r && *r) {
          std::lock_guard t(text_lock_);
          text_ = **r;
        }
      }
      g.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false, wanted_ = false;
  std::mutex text_lock_;
  std::string text_;
  std::thread thread_;
};

struct Toolkit {
  SDL_Window* root_window = nullptr;
  SDL_GLContext root_gl = nullptr;
  GLuint font_texture = 0;
  std::vector<std::unique_ptr<NativeWindow>> windows;  // [0] is the main window
  NativeWindow* current = nullptr;
  std::map<std::pair<std::string, int>, GLuint> icons;
  std::unique_ptr<ClipboardCache> clipboard;
  SDL_Cursor* arrow = nullptr;
  SDL_Cursor* hand = nullptr;
  SDL_Cursor* ibeam = nullptr;
  SDL_Cursor* move = nullptr;  // dragging a picture around
  bool running = false;
  bool headless = false;  // inside headless_frames
  bool display_lost = false;  // the X server went away: no further call reaches it
  std::unordered_set<unsigned> opaque_textures;  // drawn without blending
  // Textures of texture_show_picture: the picture they show and what has not gone up yet.
  struct PictureSource {
    std::shared_ptr<const void> owner;
    const std::uint8_t* rgba = nullptr;
    int width = 0, height = 0;
    std::vector<TextureRect> pending;
  };
  std::map<unsigned, PictureSource> pictures;
  std::string clipboard_scratch;
  bool picture_wanted = false;  // the main window's next drawn frame is read back
  std::optional<Clock::time_point> poll_deadline;  // AppObject::poll (request_poll_after)
};

Toolkit* TK = nullptr;  // the one toolkit of the process, main thread only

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

// Test and measurement seam: QX_UI_CAPTURE names a file that always holds the text the main
// window drew in its last frame (rewritten when it changes); QX_UI_STATS names a file written
// when the window closes: seconds from process start to the first drawn frame and the main
// window's frame times.
struct PictureTimes {
  Clock::time_point arrived, decoded, taken, uploaded, drawn, presented;
};
struct Diagnostics {
  std::optional<PictureTimes> pending_picture;  // taken and uploaded, not yet on the screen
  std::vector<PictureTimes> pictures;
  std::uint64_t pictures_skipped = 0;               // published, replaced before the window took them
  std::size_t whole_frames = 0, partial_frames = 0;  // of the further windows
  std::uint64_t gl_pixels = 0, x_pixels = 0;         // drawn in partial frames, by OpenGL and by X
  std::string capture_path;
  std::string last_capture;
  std::string stats_path;
  std::vector<double> frame_ms;
  std::map<std::string, std::vector<double>> window_frame_ms;  // further windows by key
  std::map<std::string, std::size_t> window_partial_frames;     // of those, partial ones
  std::size_t polls = 0, polls_framed = 0;                      // AppObject::poll; those that needed a frame
  double first_frame_s = -1;
  double toolkit_s = -1, window_s = -1, app_s = -1;
};
Diagnostics DIAG;

double seconds_since_process_start() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[2048];
  const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long start = 0;
  int field = 2;
  for (const char* q = p + 1; *q && field < 22; ++q)
    if (*q == ' ') {
      ++field;
      if (field == 22) start = std::strtoull(q + 1, nullptr, 10);
    }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9 - static_cast<double>(start) / sysconf(_SC_CLK_TCK);
}

void write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

void write_stats() {
  if (DIAG.stats_path.empty()) return;
  std::vector<double> v = DIAG.frame_ms;
  std::sort(v.begin(), v.end());
  auto pct = [&v](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))]; };
  char line[256];
  std::snprintf(line, sizeof(line),
                "toolkit_start_s %.3f\nwindow_open_s %.3f\napp_created_s %.3f\nfirst_frame_s %.3f\nframes_drawn %zu\n"
                "frame_ms_p50 %.2f\nframe_ms_p99 %.2f\n",
                DIAG.toolkit_s, DIAG.window_s, DIAG.app_s, DIAG.first_frame_s, v.size(), pct(0.5), pct(0.99));
  std::string text = line;
  for (auto& [key, times] : DIAG.window_frame_ms) {
    std::sort(times.begin(), times.end());
    v = times;
    std::snprintf(line, sizeof(line), "frames_drawn_%s %zu\nframe_ms_p50_%s %.2f\nframe_ms_p99_%s %.2f\npartial_frames_%s %zu\n",
                  key.c_str(), v.size(), key.c_str(), pct(0.5), key.c_str(), pct(0.99), key.c_str(),
                  DIAG.window_partial_frames[key]);
    text += line;
  }
  std::snprintf(line, sizeof(line), "polls %zu\npolls_with_frame %zu\n", DIAG.polls, DIAG.polls_framed);
  text += line;
  // Per remote picture: where its time went between its message and the screen.
  auto span = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  const std::pair<const char*, std::pair<Clock::time_point PictureTimes::*, Clock::time_point PictureTimes::*>> steps[] = {
      {"decode", {&PictureTimes::arrived, &PictureTimes::decoded}},
      {"handover", {&PictureTimes::decoded, &PictureTimes::taken}},
      {"upload", {&PictureTimes::taken, &PictureTimes::uploaded}},
      {"draw", {&PictureTimes::uploaded, &PictureTimes::drawn}},
      {"present", {&PictureTimes::drawn, &PictureTimes::presented}},
      {"total", {&PictureTimes::arrived, &PictureTimes::presented}},
  };
  std::snprintf(line, sizeof(line),
                "pictures_shown %zu\npictures_skipped %llu\nsession_whole_frames %zu\nsession_partial_frames %zu\n"
                "session_partial_gl_pixels %llu\nsession_partial_x_pixels %llu\n",
                DIAG.pictures.size(), static_cast<unsigned long long>(DIAG.pictures_skipped), DIAG.whole_frames, DIAG.partial_frames,
                static_cast<unsigned long long>(DIAG.gl_pixels), static_cast<unsigned long long>(DIAG.x_pixels));
  text += line;
  for (const auto& [name, fields] : steps) {
    std::vector<double> ms;
    for (const PictureTimes& p : DIAG.pictures)
      if (p.arrived != Clock::time_point{}) ms.push_back(span(p.*(fields.first), p.*(fields.second)));
    std::sort(ms.begin(), ms.end());
    auto at = [&ms](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
    std::snprintf(line, sizeof(line), "picture_%s_ms_p50 %.2f\npicture_%s_ms_p99 %.2f\n", name, at(0.5), name, at(0.99));
    text += line;
  }
  write_whole(DIAG.stats_path, text);
}

const char* get_clipboard(void*) {
  if (!TK || !TK->clipboard) return "";
  TK->clipboard_scratch = TK->clipboard->text();
  return TK->clipboard_scratch.c_str();
}
void set_clipboard(void*, const char* text) {
  if (TK && TK->clipboard) TK->clipboard->write(text ? text : "");
}

void upload_font_texture() {
  ImFontAtlas& atlas = shared_atlas();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
  if (!TK->font_texture) glGenTextures(1, &TK->font_texture);
  glBindTexture(GL_TEXTURE_2D, TK->font_texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(TK->font_texture)));
  atlas.ClearTexData();
  glFlush();
}

void set_key_map(ImGuiIO& io);

void setup_io(ImGuiIO& io) {
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset | ImGuiBackendFlags_HasMouseCursors;
  io.BackendPlatformName = "qx_sdl2";
  io.BackendRendererName = "qx_gl3";
  io.GetClipboardTextFn = get_clipboard;
  io.SetClipboardTextFn = set_clipboard;
  io.ConfigInputTextCursorBlink = false;  // no redraws while idle
  set_key_map(io);
}

// ImGui's keys at the physical positions the input events carry.
void set_key_map(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = SDL_SCANCODE_TAB;
  io.KeyMap[ImGuiKey_LeftArrow] = SDL_SCANCODE_LEFT;
  io.KeyMap[ImGuiKey_RightArrow] = SDL_SCANCODE_RIGHT;
  io.KeyMap[ImGuiKey_UpArrow] = SDL_SCANCODE_UP;
  io.KeyMap[ImGuiKey_DownArrow] = SDL_SCANCODE_DOWN;
  io.KeyMap[ImGuiKey_PageUp] = SDL_SCANCODE_PAGEUP;
  io.KeyMap[ImGuiKey_PageDown] = SDL_SCANCODE_PAGEDOWN;
  io.KeyMap[ImGuiKey_Home] = SDL_SCANCODE_HOME;
  io.KeyMap[ImGuiKey_End] = SDL_SCANCODE_END;
  io.KeyMap[ImGuiKey_Insert] = SDL_SCANCODE_INSERT;
  io.KeyMap[ImGuiKey_Delete] = SDL_SCANCODE_DELETE;
  io.KeyMap[ImGuiKey_Backspace] = SDL_SCANCODE_BACKSPACE;
  io.KeyMap[ImGuiKey_Space] = SDL_SCANCODE_SPACE;
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  io.KeyMap[ImGuiKey_Escape] = SDL_SCANCODE_ESCAPE;
  io.KeyMap[ImGuiKey_KeyPadEnter] = SDL_SCANCODE_KP_ENTER;
  io.KeyMap[ImGuiKey_A] = SDL_SCANCODE_A;
  io.KeyMap[ImGuiKey_C] = SDL_SCANCODE_C;
  io.KeyMap[ImGuiKey_V] = SDL_SCANCODE_V;
  io.KeyMap[ImGuiKey_X] = SDL_SCANCODE_X;
  io.KeyMap[ImGuiKey_Y] = SDL_SCANCODE_Y;
  io.KeyMap[ImGuiKey_Z] = SDL_SCANCODE_Z;
}

// The style of another context, read through the public interface only (the library's
// internal context layout is not ours to rely on).
ImGuiStyle style_of(ImGuiContext* other) {
  ImGuiContext* here = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(other);
  ImGuiStyle style = ImGui::GetStyle();
  ImGui::SetCurrentContext(here);
  return style;
}

Result<std::unique_ptr<NativeWindow>> open_window(std::string key, const WindowSpec& spec) {
  auto w = std::make_unique<NativeWindow>();
  w->key = std::move(key);
  SDL_GL_MakeCurrent(TK->root_window, TK->root_gl);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (!spec.visible) flags |= SDL_WINDOW_HIDDEN;
  w->window = SDL_CreateWindow(spec.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, spec.width, spec.height, flags);
  if (!w->window) return fail(std::string("Fenster lässt sich nicht öffnen: ") + SDL_GetError());
  if (spec.min_width > 0 || spec.min_height > 0) SDL_SetWindowMinimumSize(w->window, spec.min_width, spec.min_height);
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

NativeWindow* window_by_id(Uint32 id) {
  for (auto& w : TK->windows)
    if (SDL_GetWindowID(w->window) == id) return w.get();
  return nullptr;
}

int mouse_button(Uint8 b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return b <= 5 ? b - 1 : -1;
  }
}

// Without a window manager nobody hands a clicked window the keyboard: take it ourselves.
void take_focus(SDL_Window* window) {
  if (SDL_GetKeyboardFocus() == window) return;
  SDL_RaiseWindow(window);
  SDL_SetWindowInputFocus(window);
}

// Routes one SDL event to its window's input list or window state.
void route_event(const SDL_Event& e) {
  auto push = [](NativeWindow* w, InputEvent ev) {
    if (!w) return;
    w->queue.push_back(std::move(ev));
  };
  switch (e.type) {
    case SDL_MOUSEMOTION: {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Move;
      ev.x = static_cast<float>(e.motion.x);
      ev.y = static_cast<float>(e.motion.y);
      push(window_by_id(e.motion.windowID), ev);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      NativeWindow* w = window_by_id(e.button.windowID);
      const int b = mouse_button(e.button.button);
      if (!w || b < 0) break;
      if (e.type == SDL_MOUSEBUTTONDOWN) take_focus(w->window);
      InputEvent ev;
      ev.kind = InputEvent::Kind::Button;
      ev.button = b;
      ev.down = e.type == SDL_MOUSEBUTTONDOWN;
      ev.x = static_cast<float>(e.button.x);
      ev.y = static_cast<float>(e.button.y);
      push(w, ev);
      break;
    }
    case SDL_MOUSEWHEEL: {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Wheel;
      ev.wheel_x = static_cast<float>(e.wheel.x);
      ev.wheel_y = static_cast<float>(e.wheel.y);
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) ev.wheel_x = -ev.wheel_x, ev.wheel_y = -ev.wheel_y;
      push(window_by_id(e.wheel.windowID), ev);
      break;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Key;
      ev.down = e.type == SDL_KEYDOWN;
      ev.repeat = e.key.repeat != 0;
      ev.scancode = e.key.keysym.scancode;
      ev.keycode = e.key.keysym.sym;
      ev.key_name = SDL_GetKeyName(e.key.keysym.sym);
      ev.modifiers = e.key.keysym.mod;
      if (ev.down && (e.key.keysym.mod & (KMOD_CTRL | KMOD_GUI)) && TK->clipboard) TK->clipboard->refresh();
      push(window_by_id(e.key.windowID), ev);
      break;
    }
    case SDL_TEXTINPUT: {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Text;
      ev.text = e.text.text;
      push(window_by_id(e.text.windowID), ev);
      break;
    }
    case SDL_DROPFILE: {
      if (NativeWindow* w = window_by_id(e.drop.windowID); w && e.drop.file) w->dropped.emplace_back(e.drop.file);
      if (e.drop.file) SDL_free(e.drop.file);
      break;
    }
    case SDL_WINDOWEVENT: {
      NativeWindow* w = window_by_id(e.window.windowID);
      if (!w) break;
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: w->close_pressed = true; break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          w->focused = true;
          if (TK->clipboard) TK->clipboard->refresh();
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST: w->focused = false; break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESTORED: w->must_render = true; break;
        case SDL_WINDOWEVENT_LEAVE: {
          InputEvent ev;
          ev.kind = InputEvent::Kind::Leave;
          push(w, ev);
          break;
        }
        default: break;
      }
      w->input_frames = FRAMES_AFTER_INPUT;
      break;
    }
    default: break;
  }
  // Any input wakes its window for a few frames.
  Uint32 id = 0;
  switch (e.type) {
    case SDL_MOUSEMOTION: id = e.motion.windowID; break;
    case SDL_MOUSEBUTTONDOWN: case SDL_MOUSEBUTTONUP: id = e.button.windowID; break;
    case SDL_MOUSEWHEEL: id = e.wheel.windowID; break;
    case SDL_KEYDOWN: case SDL_KEYUP: id = e.key.windowID; break;
    case SDL_TEXTINPUT: id = e.text.windowID; break;
    case SDL_DROPFILE: id = e.drop.windowID; break;
    default: break;
  }
  if (id)
    if (NativeWindow* w = window_by_id(id)) w->input_frames = FRAMES_AFTER_INPUT;
}

void set_modifiers(ImGuiIO& io, std::uint16_t mod) {
  io.KeyCtrl = (mod & KMOD_CTRL) != 0;
  io.KeyShift = (mod & KMOD_SHIFT) != 0;
  io.KeyAlt = (mod & KMOD_ALT) != 0;
  io.KeySuper = (mod & KMOD_GUI) != 0;
}

// Hands the window's queued events to ImGui up to the first second transition of the same
// button or key: 1.86 keeps only the state at the end of a frame, so a press and its release
// go to two frames. What is left waits for the next frame.
// Hands the queued events to ImGui up to the second change of one button or key in a frame
// (ImGui 1.86 would lose a press and release within one frame); what was handed over moves
// from `queue` to `fed`.
void feed_queue(std::vector<InputEvent>& queue, std::vector<InputEvent>& fed, ImGuiIO& io) {
  fed.clear();
  io.MouseWheel = 0;
  io.MouseWheelH = 0;
  bool button_changed[5] = {};
  std::vector<int> keys_changed;
  std::size_t used = 0;
  for (; used < queue.size(); ++used) {
    const InputEvent& ev = queue[used];
    bool stop = false;
    switch (ev.kind) {
      case InputEvent::Kind::Move: io.MousePos = ImVec2(ev.x, ev.y); break;
      case InputEvent::Kind::Leave: io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX); break;
      case InputEvent::Kind::Button:
        if (ev.button < 0 || ev.button >= 5) break;
        if (button_changed[ev.button]) {
          stop = true;
          break;
        }
        button_changed[ev.button] = true;
        io.MousePos = ImVec2(ev.x, ev.y);
        io.MouseDown[ev.button] = ev.down;
        break;
      case InputEvent::Kind::Wheel:
        io.MouseWheel += ev.wheel_y;
        io.MouseWheelH += ev.wheel_x;
        break;
      case InputEvent::Kind::Key:
        if (ev.repeat) {
          // ImGui repeats held keys itself; a repeat only refreshes the modifiers.
          set_modifiers(io, ev.modifiers);
          break;
        }
        if (ev.scancode < 0 || ev.scancode >= 512) break;
        if (std::find(keys_changed.begin(), keys_changed.end(), ev.scancode) != keys_changed.end()) {
          stop = true;
          break;
        }
        keys_changed.push_back(ev.scancode);
        io.KeysDown[ev.scancode] = ev.down;
        set_modifiers(io, ev.modifiers);
        break;
      case InputEvent::Kind::Text: io.AddInputCharactersUTF8(ev.text.c_str()); break;
      case InputEvent::Kind::Picture: break;
    }
    if (stop) break;
    fed.push_back(ev);
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(used));
}

void feed_events(NativeWindow& w, ImGuiIO& io) {
  feed_queue(w.queue, w.frame_events, io);
  if (!w.queue.empty()) w.input_frames = std::max(w.input_frames, 1);
}

void apply_cursor(NativeWindow& w) {
  if (SDL_GetMouseFocus() != w.window) return;
  SDL_Cursor* want = TK->arrow;
  switch (ImGui::GetMouseCursor()) {
    case ImGuiMouseCursor_Hand: want = TK->hand; break;
    case ImGuiMouseCursor_TextInput: want = TK->ibeam; break;
    case ImGuiMouseCursor_ResizeAll: want = TK->move; break;
    default: break;
  }
  if (want && SDL_GetCursor() != want) SDL_SetCursor(want);
}

// A fingerprint of what a frame draws: an unchanged frame is not drawn again, which keeps the
// periodic frames of an idle window cheap under a software renderer.
std::size_t draw_hash(const ImDrawData* data, int fb_w, int fb_h) {
  std::size_t h = std::hash<long long>()((static_cast<long long>(fb_w) << 32) ^ fb_h);
  auto mix = [&h](std::string_view bytes) { h ^= std::hash<std::string_view>()(bytes) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (int i = 0; data && i < data->CmdListsCount; ++i) {
    const ImDrawList* l = data->CmdLists[i];
    mix({reinterpret_cast<const char*>(l->VtxBuffer.Data), static_cast<std::size_t>(l->VtxBuffer.Size) * sizeof(ImDrawVert)});
    mix({reinterpret_cast<const char*>(l->IdxBuffer.Data), static_cast<std::size_t>(l->IdxBuffer.Size) * sizeof(ImDrawIdx)});
    for (const ImDrawCmd& c : l->CmdBuffer) {
      const std::uintptr_t fields[] = {reinterpret_cast<std::uintptr_t>(c.TextureId), c.VtxOffset, c.IdxOffset, c.ElemCount};
      mix({reinterpret_cast<const char*>(fields), sizeof(fields)});
      mix({reinterpret_cast<const char*>(&c.ClipRect), sizeof(c.ClipRect)});
    }
  }
  return h;
}

// A draw command's extent on the screen and in its texture (frame-buffer pixels). Nothing for
// a command without vertices.
std::optional<TexturedQuad> command_quad(const ImDrawList& list, const ImDrawCmd& cmd, ImVec2 off, ImVec2 scale) {
  TexturedQuad q;
  bool first = true;
  for (unsigned i = 0; i < cmd.ElemCount; ++i) {
    const std::size_t index = static_cast<std::size_t>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)]) + cmd.VtxOffset;
    if (index >= static_cast<std::size_t>(list.VtxBuffer.Size)) continue;
    const ImDrawVert& v = list.VtxBuffer[static_cast<int>(index)];
    const float x = (v.pos.x - off.x) * scale.x, y = (v.pos.y - off.y) * scale.y;
    if (first || x < q.x0 || (x == q.x0 && v.uv.x < q.u0)) q.x0 = x, q.u0 = v.uv.x;
    if (first || x > q.x1 || (x == q.x1 && v.uv.x > q.u1)) q.x1 = x, q.u1 = v.uv.x;
    if (first || y < q.y0 || (y == q.y0 && v.uv.y < q.v0)) q.y0 = y, q.v0 = v.uv.y;
    if (first || y > q.y1 || (y == q.y1 && v.uv.y > q.v1)) q.y1 = y, q.v1 = v.uv.y;
    first = false;
  }
  if (first) return std::nullopt;
  q.clip_x0 = (cmd.ClipRect.x - off.x) * scale.x;
  q.clip_y0 = (cmd.ClipRect.y - off.y) * scale.y;
  q.clip_x1 = (cmd.ClipRect.z - off.x) * scale.x;
  q.clip_y1 = (cmd.ClipRect.w - off.y) * scale.y;
  return q;
}

// The frame-buffer rectangles in which the window's damaged textures show.
std::vector<FbRect> damaged_region(const NativeWindow& w, const ImDrawData* data, int fb_w, int fb_h) {
  std::vector<FbRect> out;
  if (!data) return out;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      const auto it = w.damage.find(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)));
      if (it == w.damage.end()) continue;
      const auto q = command_quad(*list, cmd, data->DisplayPos, data->FramebufferScale);
      if (!q) continue;
      for (const TextureRect& r : it->second.rects)
        if (auto on_screen = texels_on_screen(*q, it->second.width, it->second.height, r, fb_w, fb_h)) out.push_back(*on_screen);
    }
  }
  return merge_damage(std::move(out), 16);
}

// Where a whole frame draws a picture of texture_show_picture: one untinted, opaque draw of the
// whole texture into an upright rectangle, and the extents of everything drawn after it over
// it. Nothing when the frame draws no such picture, or draws it some other way.
std::optional<PicturePlacement> find_placement(const ImDrawData* data, int fb_w, int fb_h) {
  if (!data || TK->pictures.empty()) return std::nullopt;
  std::optional<PicturePlacement> found;
  bool after = false;
  const ImVec2 off = data->DisplayPos, scale = data->FramebufferScale;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback || cmd.ElemCount == 0) continue;
      const unsigned tex = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
      if (TK->pictures.count(tex)) {
        if (found || !TK->opaque_textures.count(tex) || cmd.ElemCount != 6) return std::nullopt;
        const auto q = command_quad(*list, cmd, off, scale);
        if (!q || q->u0 != 0 || q->v0 != 0 || q->u1 != 1 || q->v1 != 1) return std::nullopt;
        for (unsigned i = 0; i < cmd.ElemCount; ++i) {
          const int index = static_cast<int>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset);
          if (index >= list->VtxBuffer.Size || list->VtxBuffer[index].col != 0xFFFFFFFFu) return std::nullopt;
        }
        PicturePlacement p;
        p.texture = tex;
        p.quad = *q;
        const int x0 = static_cast<int>(std::lround(q->x0)), y0 = static_cast<int>(std::lround(q->y0));
        p.place = FbRect{x0, y0, static_cast<int>(std::lround(q->x1)) - x0, static_cast<int>(std::lround(q->y1)) - y0};
        if (p.place.width <= 0 || p.place.height <= 0) return std::nullopt;
        found = std::move(p);
        after = true;
        continue;
      }
      if (!after) continue;
      // Drawn over the picture: its vertices' extent inside its clip rectangle, one pixel more
      // for anti-aliased edges.
      float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const int index = static_cast<int>(list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + cmd.VtxOffset);
        if (index >= list->VtxBuffer.Size) continue;
        const ImVec2 p = list->VtxBuffer[index].pos;
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
      }
      x0 = (std::max(x0, cmd.ClipRect.x) - off.x) * scale.x - 1;
      y0 = (std::max(y0, cmd.ClipRect.y) - off.y) * scale.y - 1;
      x1 = (std::min(x1, cmd.ClipRect.z) - off.x) * scale.x + 1;
      y1 = (std::min(y1, cmd.ClipRect.w) - off.y) * scale.y + 1;
      const FbRect box{static_cast<int>(std::floor(std::clamp(x0, -1.0f, static_cast<float>(fb_w)))),
                       static_cast<int>(std::floor(std::clamp(y0, -1.0f, static_cast<float>(fb_h)))),
                       0, 0};
      const int bx1 = static_cast<int>(std::ceil(std::clamp(x1, -1.0f, static_cast<float>(fb_w) + 1)));
      const int by1 = static_cast<int>(std::ceil(std::clamp(y1, -1.0f, static_cast<float>(fb_h) + 1)));
      if (bx1 <= box.x || by1 <= box.y) continue;
      const FbRect over{box.x, box.y, bx1 - box.x, by1 - box.y};
      if (!intersect_rects(found->place, {over}).empty()) found->over.push_back(over);
    }
  }
  if (found && found->over.size() > 32) found->over = merge_damage(std::move(found->over), 32);
  return found;
}

// The pixels of texture_show_picture textures that have not gone up yet, before OpenGL draws
// with them; with `only`, just that part of the one texture (the rest stays pending).
void upload_pictures(unsigned only_texture = 0, const TextureRect* only = nullptr) {
  for (auto& [tex, src] : TK->pictures) {
    if (src.pending.empty() || (only_texture && tex != only_texture)) continue;
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, src.width);
    for (const TextureRect& r : src.pending) {
      int x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
      if (only) {
        x0 = std::max(x0, only->x), y0 = std::max(y0, only->y);
        x1 = std::min(x1, only->x + only->width), y1 = std::min(y1, only->y + only->height);
      }
      if (x1 <= x0 || y1 <= y0) continue;
      glTexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, x1 - x0, y1 - y0, GL_RGBA, GL_UNSIGNED_BYTE,
                      src.rgba + (static_cast<std::size_t>(y0) * static_cast<std::size_t>(src.width) + static_cast<std::size_t>(x0)) * 4);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (!only) src.pending.clear();
  }
}

// Draws `region` of the window with OpenGL (the pictures' texels there first go up) and puts it
// on the screen; the rest of the kept frame stays.
void draw_region_with_gl(NativeWindow& w, ImDrawData* data, int fw, int fh, const std::vector<FbRect>& region) {
  if (region.empty()) return;
  const auto src = w.placement ? TK->pictures.find(w.placement->texture) : TK->pictures.end();
  if (src != TK->pictures.end()) {
    FbRect box = region.front();
    for (const FbRect& r : region) {
      const int x1 = std::max(box.x + box.width, r.x + r.width), y1 = std::max(box.y + box.height, r.y + r.height);
      box.x = std::min(box.x, r.x), box.y = std::min(box.y, r.y);
      box.width = x1 - box.x, box.height = y1 - box.y;
    }
    if (const auto texels = texels_under(w.placement->quad, src->second.width, src->second.height, box))
      upload_pictures(w.placement->texture, &*texels);
  } else {
    upload_pictures();
  }
  glClearColor(0.07f, 0.08f, 0.1f, 1.0f);
  glEnable(GL_SCISSOR_TEST);
  for (const FbRect& r : region) {
    glScissor(r.x, fh - r.y - r.height, r.width, r.height);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  w.renderer.render(data, fw, fh, &TK->opaque_textures, &region);
  w.presenter.present_rects(region, fh);
  for (const FbRect& r : region) DIAG.gl_pixels += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
}

// A frame in which only texture pixels changed: where they show goes to the screen, the rest
// of the kept frame stays. A picture of texture_show_picture goes to the window through the X
// painter, and what is drawn over it is put back from the kept frame (each OpenGL flush costs a
// software renderer far more than its pixels); under the translucent parts of those the older
// picture shows until draw_overlays. Other textures are drawn with OpenGL where they show.
// Returns the instant the drawing was done, or nothing when nothing changed on the screen.
std::optional<Clock::time_point> present_damage(NativeWindow& w, ImDrawData* data, int fw, int fh) {
  const Toolkit::PictureSource* source = nullptr;
  if (w.placement && w.painter.ready() && w.damage.size() == 1 && w.damage.begin()->first == w.placement->texture) {
    const auto it = TK->pictures.find(w.placement->texture);
    const auto& d = w.damage.begin()->second;
    if (it != TK->pictures.end() && it->second.width == d.width && it->second.height == d.height) source = &it->second;
  }
  if (!source) {
    const std::vector<FbRect> region = damaged_region(w, data, fw, fh);
    w.damage.clear();
    if (region.empty()) return std::nullopt;
    draw_region_with_gl(w, data, fw, fh, region);
    return Clock::now();
  }
  const PicturePlacement& p = *w.placement;
  std::vector<FbRect> x_region, restore;
  for (const TextureRect& r : w.damage.begin()->second.rects) {
    const auto on = texels_on_screen(p.quad, source->width, source->height, r, fw, fh);
    if (!on) continue;
    const auto cut = intersect_rects(*on, {p.place});
    if (cut.empty()) continue;
    x_region.push_back(cut.front());
    for (const FbRect& part : intersect_rects(cut.front(), p.over)) restore.push_back(part);
  }
  w.damage.clear();
  if (x_region.empty()) return std::nullopt;
  if (!w.painter.paint(source->rgba, source->width, source->height, p.place, x_region)) {
    // The server took no picture from us: OpenGL draws the window from now on, whole next.
    w.painter.release();
    w.placement.reset();
    w.must_render = true;
    w.input_frames = std::max(w.input_frames, 1);
    return std::nullopt;
  }
  for (const FbRect& r : x_region) DIAG.x_pixels += static_cast<std::uint64_t>(r.width) * static_cast<std::uint64_t>(r.height);
  const auto drawn = Clock::now();
  if (!restore.empty()) {
    w.presenter.present_rects(merge_damage(std::move(restore), 16), fh);
    w.overlays_stale = true;
  }
  return drawn;
}

// What is drawn over the picture, drawn again over its newest pixels (see present_damage).
void draw_overlays(NativeWindow& w, ImDrawData* data, int fw, int fh) {
  w.overlays_stale = false;
  if (!w.placement) return;
  draw_region_with_gl(w, data, fw, fh, merge_damage(intersect_rects(w.placement->place, w.placement->over), 16));
}

// The statistics of a further window's frame, and of the picture it put on the screen.
void note_window_frame(NativeWindow& w, bool whole, Clock::time_point started, Clock::time_point drawn) {
  if (DIAG.stats_path.empty()) return;
  DIAG.window_frame_ms[w.key].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  ++(whole ? DIAG.whole_frames : DIAG.partial_frames);
  if (!whole) ++DIAG.window_partial_frames[w.key];
  if (DIAG.pending_picture) {
    DIAG.pending_picture->drawn = drawn;
    DIAG.pending_picture->presented = Clock::now();
    DIAG.pictures.push_back(*DIAG.pending_picture);
    DIAG.pending_picture.reset();
  }
}

// The drawn back buffer, rows turned top-down, as a Picture event.
InputEvent read_window_picture(int width, int height) {
  auto picture = std::make_shared<WindowPicture>();
  picture->width = width;
  picture->height = height;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  picture->rgba.resize(bottom_up.size());
  for (int y = 0; y < height; ++y)
    std::memcpy(picture->rgba.data() + static_cast<std::size_t>(y) * row,
                bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
  InputEvent ev;
  ev.kind = InputEvent::Kind::Picture;
  ev.picture = std::move(picture);
  return ev;
}

// One frame of one window: its events, the content, drawing and the swap.
void run_frame(NativeWindow& w, const std::function<void(FrameContext&)>& content) {
  NativeWindow* outer = TK->current;
  ImGuiContext* outer_imgui = ImGui::GetCurrentContext();
  TK->current = &w;
  SDL_GL_MakeCurrent(w.window, w.gl);
  ImGui::SetCurrentContext(w.imgui);
  ImGuiIO& io = ImGui::GetIO();
  int ww = 0, wh = 0, fw = 0, fh = 0;
  SDL_GetWindowSize(w.window, &ww, &wh);
  SDL_GL_GetDrawableSize(w.window, &fw, &fh);
  io.DisplaySize = ImVec2(static_cast<float>(ww), static_cast<float>(wh));
  if (ww > 0 && wh > 0) io.DisplayFramebufferScale = ImVec2(static_cast<float>(fw) / ww, static_cast<float>(fh) / wh);
  const auto now = Clock::now();
  io.DeltaTime = std::max(1e-4f, std::chrono::duration<float>(now - w.last_frame).count());
  w.last_frame = now;
  w.anchor = w.deadline && *w.deadline <= now ? *w.deadline : now;
  w.deadline.reset();
  if (w.input_frames > 0) --w.input_frames;
  feed_events(w, io);
  const auto started = Clock::now();
  const bool is_main = !TK->windows.empty() && TK->windows.front().get() == &w;
  ImGui::NewFrame();
  const PopupFrame outer_popups = std::exchange(POPUPS, PopupFrame{});
  settle_popups(w.closed_by_press);
  // Further windows (drawn inside the main window's frame) write "<capture file>.<key>".
  const bool capture = !DIAG.capture_path.empty();
  std::string* const outer_sink = capture_sink;
  ImGuiContext* const outer_context = capture_context;
  void (*const outer_fn)(void*, const char*) = saved_clipboard_fn;
  std::string captured;
  if (capture) begin_capture(captured);
  WindowFrame frame(w);
  const bool close_was_pressed = w.close_pressed;
  content(frame);
  keep_pressed_popups_closed();
  POPUPS = outer_popups;
  // A close asked for during the frame (root_close) stays for the event loop to see.
  if (close_was_pressed) w.close_pressed = false;
  if (capture) {
    end_capture();
    capture_sink = outer_sink;
    capture_context = outer_context;
    saved_clipboard_fn = outer_fn;
    std::string text = std::move(captured);
    std::string& last = is_main ? DIAG.last_capture : w.last_capture;
    if (text != last) {
      write_whole(is_main ? DIAG.capture_path : DIAG.capture_path + "." + w.key, text);
      last = std::move(text);
    }
  }
  ImGui::Render();
  apply_cursor(w);
  // ImGui asks for more frames while something animates (tooltips, scrolling, text cursor).
  SDL_GL_MakeCurrent(w.window, w.gl);
  ImDrawData* data = ImGui::GetDrawData();
  const std::size_t hash = draw_hash(data, fw, fh);
  const bool read_back = is_main && TK->picture_wanted && fw > 0 && fh > 0;
  const bool changed = w.must_render || hash != w.drawn_hash || read_back;
  // Only texture pixels changed: where they show is drawn and put on the screen, the rest of
  // the kept frame stays. Anything else (bars, dialogs, size, exposure) draws the whole frame.
  const bool whole = changed || (!w.damage.empty() && !w.presenter.partial());
  if (whole) {
    w.damage.clear();
    upload_pictures();
    glClearColor(0.07f, 0.08f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    w.renderer.render(data, fw, fh, &TK->opaque_textures);
    if (read_back) {
      TK->picture_wanted = false;
      w.queue.push_back(read_window_picture(fw, fh));
      w.input_frames = std::max(w.input_frames, 1);
    }
    const auto drawn = Clock::now();
    const bool kept = w.presenter.present_whole(fw, fh);
    w.drawn_hash = hash;
    w.must_render = !kept && w.presenter.partial();
    w.fb_width = fw;
    w.fb_height = fh;
    w.placement = w.painter.ready() ? find_placement(data, fw, fh) : std::nullopt;
    w.overlays_stale = false;
    if (is_main) {
      if (DIAG.first_frame_s < 0 && !DIAG.stats_path.empty()) DIAG.first_frame_s = seconds_since_process_start();
      DIAG.frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    } else {
      note_window_frame(w, true, started, drawn);
    }
  } else {
    if (!w.damage.empty())
      if (const auto drawn = present_damage(w, data, fw, fh); drawn && !is_main) note_window_frame(w, false, started, *drawn);
    // Frames come a few times a second at least: what lies over the picture follows it there.
    if (w.overlays_stale) draw_overlays(w, data, fw, fh);
  }
  TK->current = outer;
  ImGui::SetCurrentContext(outer_imgui);
  if (outer) SDL_GL_MakeCurrent(outer->window, outer->gl);
}

// After AppObject::take_pictures: every further window whose pictures changed puts them on the
// screen from its last frame's drawing. False when one needs a frame for that (its last frame
// is not on the screen, its size changed, or it cannot present in parts).
bool present_pictures_alone() {
  for (std::size_t i = 1; i < TK->windows.size(); ++i) {
    NativeWindow& w = *TK->windows[i];
    if (w.must_render) return false;  // a texture of a new size, for one: the window draws whole
    if (w.damage.empty()) continue;
    int fw = 0, fh = 0;
    SDL_GL_GetDrawableSize(w.window, &fw, &fh);
    if (!w.presenter.partial() || fw != w.fb_width || fh != w.fb_height) return false;
  }
  for (std::size_t i = 1; i < TK->windows.size(); ++i) {
    NativeWindow& w = *TK->windows[i];
    if (w.damage.empty()) continue;
    const auto started = Clock::now();
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.imgui);
    SDL_GL_MakeCurrent(w.window, w.gl);
    ImDrawData* data = ImGui::GetDrawData();
    if (!data) {
      ImGui::SetCurrentContext(previous);
      return false;
    }
    if (const auto drawn = present_damage(w, data, w.fb_width, w.fb_height)) note_window_frame(w, false, started, *drawn);
    ImGui::SetCurrentContext(previous);
  }
  return true;
}

}  // namespace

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
    if (!due) continue;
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
  run_frame(*w, content);
  return true;
}

void* texture_create(int width, int height, const std::uint8_t* rgba) {
  if (!TK || TK->headless || TK->display_lost) return reinterpret_cast<void*>(static_cast<std::uintptr_t>(1));
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(tex));
}

namespace {

// Binds the texture; whether it already has the given size.
bool bind_texture_of_size(GLuint tex, int width, int height) {
  glBindTexture(GL_TEXTURE_2D, tex);
  GLint w = 0, h = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  return w == width && h == height;
}

// A rectangle cut to a width x height texture; nothing when none of it lies inside.
std::optional<TextureRect> cut_to_texture(const TextureRect& r, int width, int height) {
  const int x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
  const int x1 = std::clamp(r.x + std::max(r.width, 0), x0, width), y1 = std::clamp(r.y + std::max(r.height, 0), y0, height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return TextureRect{x0, y0, x1 - x0, y1 - y0};
}

// Changed texture pixels that the further windows draw again where they show, as long as
// nothing else in them changed. The main window shows no changing texture (see texture_update).
void note_texture_damage(unsigned tex, int width, int height, const std::vector<TextureRect>& rects) {
  for (std::size_t i = 1; i < TK->windows.size(); ++i) {
    auto& d = TK->windows[i]->damage[tex];
    d.width = width;
    d.height = height;
    d.rects.insert(d.rects.end(), rects.begin(), rects.end());
    if (d.rects.size() > 64) d.rects = {TextureRect{0, 0, width, height}};
  }
}

}  // namespace

void texture_update(void* texture, int width, int height, const std::uint8_t* rgba) {
  if (!TK || TK->headless || TK->display_lost || !texture) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  const bool same_size = bind_texture_of_size(tex, width, height);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (same_size) glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  else glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  // New pixels under unchanged draw data: the further windows (session and meeting pictures)
  // must draw again although their hash is the same; a remote picture would otherwise show
  // only when some text changes. The main window shows no changing texture.
  for (std::size_t i = 1; i < TK->windows.size(); ++i) TK->windows[i]->must_render = true;
}

void texture_update_rects(void* texture, int width, int height, const std::uint8_t* rgba,
                          const std::vector<TextureRect>& rects) {
  if (!TK || TK->headless || TK->display_lost || !texture) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  if (!bind_texture_of_size(tex, width, height)) {
    texture_update(texture, width, height, rgba);
    return;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
  std::vector<TextureRect> used;
  for (const TextureRect& r : rects) {
    // Rectangles are cut to the texture; what lies outside it changes nothing.
    const auto cut = cut_to_texture(r, width, height);
    if (!cut) continue;
    glTexSubImage2D(GL_TEXTURE_2D, 0, cut->x, cut->y, cut->width, cut->height, GL_RGBA, GL_UNSIGNED_BYTE,
                    rgba + (static_cast<std::size_t>(cut->y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(cut->x)) * 4);
    used.push_back(*cut);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (!used.empty()) note_texture_damage(tex, width, height, used);
}

void note_picture(std::chrono::steady_clock::time_point arrived, std::chrono::steady_clock::time_point decoded,
                  std::chrono::steady_clock::time_point taken, std::uint64_t skipped) {
  if (DIAG.stats_path.empty()) return;
  DIAG.pictures_skipped += skipped;
  PictureTimes p;
  p.arrived = arrived;
  p.decoded = decoded;
  p.taken = taken;
  p.uploaded = Clock::now();
  DIAG.pending_picture = p;
}

void texture_show_picture(void* texture, std::shared_ptr<const void> owner, int width, int height,
                          const std::uint8_t* rgba, const std::optional<std::vector<TextureRect>>& changed) {
  if (!TK || TK->headless || TK->display_lost || !texture || width <= 0 || height <= 0) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  Toolkit::PictureSource& src = TK->pictures[tex];
  const bool same_size = src.width == width && src.height == height;
  src.owner = std::move(owner);
  src.rgba = rgba;
  if (!same_size) {
    src.width = width;
    src.height = height;
    src.pending.clear();
    texture_update(texture, width, height, rgba);
    return;
  }
  std::vector<TextureRect> used;
  if (!changed) used.push_back(TextureRect{0, 0, width, height});
  else
    for (const TextureRect& r : *changed)
      if (const auto cut = cut_to_texture(r, width, height)) used.push_back(*cut);
  if (used.empty()) return;
  src.pending.insert(src.pending.end(), used.begin(), used.end());
  if (src.pending.size() > 64) src.pending = {TextureRect{0, 0, width, height}};
  note_texture_damage(tex, width, height, used);
}

void texture_mark_opaque(void* texture) {
  if (!TK || TK->headless || !texture) return;
  TK->opaque_textures.insert(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(texture)));
}

void texture_destroy(void* texture) {
  if (!TK || TK->headless || TK->display_lost || !texture) return;
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
  TK->opaque_textures.erase(static_cast<unsigned>(tex));
  TK->pictures.erase(static_cast<unsigned>(tex));
  for (auto& w : TK->windows) {
    w->damage.erase(static_cast<unsigned>(tex));
    if (w->placement && w->placement->texture == tex) w->placement.reset();
  }
  glDeleteTextures(1, &tex);
}

void request_poll_after(std::chrono::milliseconds period) {
  if (!TK || !TK->running || TK->headless) return;
  const auto at = Clock::now() + std::max(period, std::chrono::milliseconds(1));
  if (!TK->poll_deadline || at < *TK->poll_deadline) TK->poll_deadline = at;
}

void wake_event_loop() { push_wake(wake_pending, 0); }

void wake_for_picture() { push_wake(picture_wake_pending, PICTURE_WAKE); }

void* icon_texture(std::string_view id, std::string_view svg, int pixels) {
  if (!TK || TK->headless) return reinterpret_cast<void*>(static_cast<std::uintptr_t>(1));
  auto key = std::make_pair(std::string(id), pixels);
  if (auto it = TK->icons.find(key); it != TK->icons.end()) return reinterpret_cast<void*>(static_cast<std::uintptr_t>(it->second));
  GLuint tex = 0;
  if (auto raster = rasterise_svg(svg, pixels)) tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture_create(raster->width, raster->height, raster->rgba.data())));
  TK->icons.emplace(key, tex);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(tex));
}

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

std::string clipboard_text() { return TK && TK->clipboard ? TK->clipboard->text() : std::string(); }
void set_clipboard_text(std::string text) {
  if (TK && TK->clipboard) TK->clipboard->write(std::move(text));
}

// ---- Headless ----

namespace {

class HeadlessFrame final : public FrameContext {
 public:
  void request_redraw_after(std::chrono::milliseconds) override {}
  bool close_requested() const override { return false; }
  const std::vector<InputEvent>& events() const override { return fed; }
  std::vector<std::string> take_dropped_files() override { return {}; }
  bool focused() const override { return true; }
  bool headless() const override { return true; }

  std::vector<InputEvent> queue;  // not yet handed to the toolkit
  std::vector<InputEvent> fed;    // handed over in the current pass
  std::vector<ImGuiID> closed_by_press;
};

// Every primitive of a draw list uses a range of vertices of its own (layers merged from
// channels come in another order than they were written): a triangle outside the current
// figure's range starts a new figure. Letters
// are quads textured from the glyphs (fills use the atlas's white pixel); letters of one colour
// that follow each other on one line form one run of text.
std::size_t count_figures(const ImDrawList& list) {
  const ImVec2 white = shared_atlas().TexUvWhitePixel;
  const ImTextureID font = shared_atlas().TexID;
  std::size_t count = 0;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.UserCallback || cmd.ElemCount == 0) continue;
    const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
    const ImVec4 clip = cmd.ClipRect;
    struct Box {
      ImVec2 lo, hi;
      ImU32 colour = 0;
      bool letter = false;
    };
    std::optional<Box> open, run;  // the figure being read; the last counted run of letters
    unsigned first = 0, last = 0;  // the open figure's vertex range
    auto close = [&] {
      if (!open) return;
      const Box f = *open;
      open.reset();
      const bool visible = f.hi.x > clip.x && f.lo.x < clip.z && f.hi.y > clip.y && f.lo.y < clip.w;
      if (!visible) return;
      if (f.letter && run && run->colour == f.colour) {
        const float line = std::max(run->hi.y - run->lo.y, 1.0f);
        const bool same_line = f.lo.y < run->hi.y && f.hi.y > run->lo.y;
        const float gap = f.lo.x - run->hi.x;
        if (same_line && gap > -line && gap < line) {
          run->lo = ImVec2(std::min(run->lo.x, f.lo.x), std::min(run->lo.y, f.lo.y));
          run->hi = ImVec2(std::max(run->hi.x, f.hi.x), std::max(run->hi.y, f.hi.y));
          return;
        }
      }
      ++count;
      if (f.letter) run = f;
      else run.reset();
    };
    for (unsigned t = 0; t + 2 < cmd.ElemCount; t += 3) {
      const unsigned a = idx[t], b = idx[t + 1], c = idx[t + 2];
      const unsigned lowest = std::min({a, b, c}), highest = std::max({a, b, c});
      if (!open || lowest > last || highest < first) {
        close();
        const ImDrawVert& v = vtx[a];
        open = Box{v.pos, v.pos, v.col, cmd.TextureId == font && (v.uv.x != white.x || v.uv.y != white.y)};
        first = lowest;
        last = highest;
      }
      first = std::min(first, lowest);
      last = std::max(last, highest);
      for (unsigned k : {a, b, c}) {
        open->lo = ImVec2(std::min(open->lo.x, vtx[k].pos.x), std::min(open->lo.y, vtx[k].pos.y));
        open->hi = ImVec2(std::max(open->hi.x, vtx[k].pos.x), std::max(open->hi.y, vtx[k].pos.y));
      }
    }
    close();
  }
  return count;
}

}  // namespace

HeadlessCapture headless_frames(float width, float height, const std::function<void(FrameContext&)>& draw, int passes) {
  return headless_frames(width, height, draw, {}, passes);
}

HeadlessCapture headless_frames(float width, float height, const std::function<void(FrameContext&)>& draw,
                                const std::vector<std::vector<InputEvent>>& input, int passes) {
  HeadlessCapture out;
  const bool own_toolkit = TK == nullptr;
  if (own_toolkit) TK = new Toolkit();
  const bool was_headless = TK->headless;
  TK->headless = true;
  if (fonts_need_rebuild() || !shared_atlas().IsBuilt()) build_fonts();
  if (!shared_atlas().TexID) shared_atlas().SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* ctx = ImGui::CreateContext(&shared_atlas());
  ImGui::SetCurrentContext(ctx);
  if (previous) ImGui::GetStyle() = style_of(previous);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  set_key_map(io);
  HeadlessFrame frame;
  for (int pass = 0; pass < passes; ++pass) {
    const bool last = pass + 1 == passes;
    if (static_cast<std::size_t>(pass) < input.size())
      frame.queue.insert(frame.queue.end(), input[static_cast<std::size_t>(pass)].begin(), input[static_cast<std::size_t>(pass)].end());
    feed_queue(frame.queue, frame.fed, io);
    ImGui::NewFrame();
    const PopupFrame outer_popups = std::exchange(POPUPS, PopupFrame{});
    settle_popups(frame.closed_by_press);
    if (last) {
      begin_capture(out.text);
      CLIP.running = true;
      CLIP.sink = &out.clipped;
      CLIP.spaces.clear();
    }
    draw(frame);
    keep_pressed_popups_closed();
    POPUPS = outer_popups;
    if (last) end_capture();
    ImGui::Render();
    if (last) {
      note_window_overflow();
      CLIP.running = false;
      CLIP.sink = nullptr;
      CLIP.spaces.clear();
      ImDrawData* data = ImGui::GetDrawData();
      for (int i = 0; data && i < data->CmdListsCount; ++i) {
        out.shapes += static_cast<std::size_t>(data->CmdLists[i]->CmdBuffer.Size);
        out.figures += count_figures(*data->CmdLists[i]);
        out.triangles += static_cast<std::size_t>(data->CmdLists[i]->IdxBuffer.Size) / 3;
      }
    }
  }
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(previous);
  TK->headless = was_headless;
  if (own_toolkit) {
    delete TK;
    TK = nullptr;
  }
  return out;
}

bool escape_for_dialog() { return POPUPS.escape_free; }

bool clip_check_running() { return CLIP.running; }

void clip_space_push(float x0, float y0, float x1, float y1) {
  if (!CLIP.running) return;
  CLIP.spaces.push_back(ClipSpace{ImGui::GetCurrentWindow(), ImRect(x0, y0, x1, y1)});
}

void clip_space_pop() {
  if (CLIP.running && !CLIP.spaces.empty()) CLIP.spaces.pop_back();
}

void clip_note(std::string entry) {
  if (CLIP.running && CLIP.sink) CLIP.sink->push_back(std::move(entry));
}

void clip_check_primary(std::string_view what, float x0, float y0, float x1, float y1) {
  if (!CLIP.running || !ImGui::GetCurrentContext()) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!w || w->SkipItems) return;
  constexpr float TOLERANCE = 1.0f;
  ImRect visible = w->InnerClipRect;
  for (const ImGuiWindow* a = w; a; a = (a->Flags & ImGuiWindowFlags_ChildWindow) ? a->ParentWindow : nullptr)
    visible.ClipWithFull(a->InnerClipRect);
  const float below = y1 - visible.Max.y, above = visible.Min.y - y0;
  const float right = x1 - visible.Max.x, left = visible.Min.x - x0;
  const float worst = std::max({below, above, right, left});
  if (worst <= TOLERANCE) return;
  char line[320];
  std::snprintf(line, sizeof(line), "%s: Hauptknopf \"%s\" %.1f pt außerhalb des sichtbaren Teils", window_label(w).c_str(),
                shorten(what).c_str(), worst);
  CLIP.sink->emplace_back(line);
}

void clip_check_box(std::string_view what, float x0, float y0, float x1, float y1) {
  if (!CLIP.running || !ImGui::GetCurrentContext()) return;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (!w || w->SkipItems) return;
  // Anti-aliased edges and rounding of glyph boxes: a point is not a clipped text.
  constexpr float TOLERANCE = 1.0f;
  const ImRect clip(w->DrawList->GetClipRectMin(), w->DrawList->GetClipRectMax());
  // A window that scrolls (or lies in one that scrolls) shows what lies beyond its edge by
  // scrolling; the space a card gives does not scroll.
  bool scroll_x = false, scroll_y = false;
  for (const ImGuiWindow* a = w; a; a = (a->Flags & ImGuiWindowFlags_ChildWindow) ? a->ParentWindow : nullptr) {
    scroll_x = scroll_x || a->ScrollbarX;
    scroll_y = scroll_y || a->ScrollbarY;
  }
  const std::string label = window_label(w);
  const std::string item = shorten(what);
  auto report = [&](const ImRect& limit, bool free_x, bool free_y) {
    const float right = x1 - limit.Max.x, left = limit.Min.x - x0;
    const float below = y1 - limit.Max.y, above = limit.Min.y - y0;
    char line[320];
    if (!free_x && (right > TOLERANCE || left > TOLERANCE)) {
      std::snprintf(line, sizeof(line), "%s: \"%s\" %.1f pt %s hinaus", label.c_str(), item.c_str(), std::max(right, left),
                    right > left ? "rechts" : "links");
      CLIP.sink->emplace_back(line);
      return;
    }
    if (!free_y && (below > TOLERANCE || above > TOLERANCE)) {
      std::snprintf(line, sizeof(line), "%s: \"%s\" %.1f pt %s hinaus", label.c_str(), item.c_str(), std::max(below, above),
                    below > above ? "unten" : "oben");
      CLIP.sink->emplace_back(line);
    }
  };
  for (auto it = CLIP.spaces.rbegin(); it != CLIP.spaces.rend(); ++it)
    if (it->window == w) {
      const std::size_t before = CLIP.sink->size();
      report(it->rect, false, false);
      if (CLIP.sink->size() != before) return;
      break;
    }
  report(clip, scroll_x, scroll_y);
}

void request_window_picture() {
  if (TK && TK->running && !TK->headless) TK->picture_wanted = true;
}

void capture_scope_begin() {
  // Another window drawn during the capture logs nothing: its log would end in the system
  // clipboard.
  if (capture_sink && ImGui::GetCurrentContext() == capture_context) ImGui::LogToClipboard();
}

void draw_text(ImDrawList* list, ImFont* font, float size, float x, float y, std::uint32_t colour, std::string_view text) {
  draw_text(list, font, size, x, y, colour, text, 0.0f);
}

void draw_text(ImDrawList* list, ImFont* font, float size, float x, float y, std::uint32_t colour, std::string_view text,
               float wrap_width) {
  if (!list || text.empty()) return;
  if (wrap_width < 0) wrap_width = 0;
  list->AddText(font, size, ImVec2(x, y), colour, text.data(), text.data() + text.size(), wrap_width);
  if (CLIP.running && font && list == ImGui::GetWindowDrawList()) {
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
    clip_check_box(text, x, y, x + ts.x, y + ts.y);
  }
  // Does nothing unless a capture runs.
  ImVec2 pos(x, y);
  ImGui::LogRenderedText(&pos, text.data(), text.data() + text.size());
}

}  // namespace qx
