// The window toolkit's own state, shared by its files and by nothing outside src/ui/window:
// the native windows, the one toolkit object of the process, the test and measurement state,
// and the steps one file of the toolkit calls in another.
//
//   toolkit.cpp             event loop, opening and closing windows, root commands, wake-ups
//   toolkit_input.cpp       SDL events to windows and to ImGui, key map, cursor, clipboard, popups
//   toolkit_text.cpp        font texture, drawing text, capturing the drawn text
//   toolkit_present.cpp     one frame of a window; presenting it whole or in parts
//   toolkit_textures.cpp    shared textures, pictures, icons
//   toolkit_test_hooks.cpp  statistics file, headless pass, clipping check
#ifndef QX_UI_WINDOW_TOOLKIT_INTERNAL_H
#define QX_UI_WINDOW_TOOLKIT_INTERNAL_H

#include "ui/window/toolkit.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <SDL.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/x11_clipboard.h"
#include "ui/window/damage.h"
#include "ui/window/gl_present.h"
#include "ui/window/gl_renderer.h"
#include "ui/window/x_picture.h"

namespace qx::tk {

using Clock = std::chrono::steady_clock;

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

// Popups at the start of a frame: a press outside every open popup closes them before any
// control looks at it, so the control under the pointer takes the press (ImGui would close
// them only at the frame's end, after the press was lost). Escape closes the topmost popup;
// otherwise it is left for the open dialog.
struct PopupFrame {
  bool escape_free = false;
  // Popups the last press closed, kept by the window until its buttons are all up.
  std::vector<ImGuiID>* closed_by_press = nullptr;
};

// Frames drawn after the last input so that hover and release states settle.
inline constexpr int FRAMES_AFTER_INPUT = 3;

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

// Where the last whole frame of a window with picture tiles (WindowSpec::picture_tiles) drew a
// picture of texture_show_picture: `direct` are the pixels that show nothing but the picture
// (they go through the X painter), `drawn` the rest of its rectangle (rounded corners, edges,
// what lies over it), drawn with OpenGL.
struct TilePlacement {
  unsigned texture = 0;
  TexturedQuad quad;
  FbRect place;
  bool mirrored = false;  // turned left to right (an own camera's preview)
  std::vector<FbRect> direct;
  std::vector<FbRect> drawn;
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
  bool picture_tiles = false;        // WindowSpec::picture_tiles
  std::vector<TilePlacement> tiles;  // with picture_tiles, from the last whole frame
  std::set<unsigned> tile_misses;    // textures that frame draws as no tile
  // The tiles' `drawn` parts whose new pixels OpenGL has yet to draw (by texture), when that is
  // due, and when it was last done.
  std::map<unsigned, std::vector<FbRect>> rims;
  std::optional<Clock::time_point> rims_due;
  Clock::time_point rims_drawn{};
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


extern Toolkit* TK;
extern Diagnostics DIAG;
extern ClipCheck CLIP;
extern PopupFrame POPUPS;

// Text capture (toolkit_text.cpp).
extern std::string* capture_sink;
extern ImGuiContext* capture_context;  // the window being captured; others never log
extern void (*saved_clipboard_fn)(void*, const char*);
void begin_capture(std::string& sink);
void end_capture();
void upload_font_texture();

// Input and focus (toolkit_input.cpp).
void settle_popups(std::vector<ImGuiID>& closed_by_press);
void keep_pressed_popups_closed();
void setup_io(ImGuiIO& io);
void set_key_map(ImGuiIO& io);
void take_focus(SDL_Window* window);
void route_event(const SDL_Event& e);
void feed_queue(std::vector<InputEvent>& queue, std::vector<InputEvent>& fed, ImGuiIO& io);
void feed_events(NativeWindow& w, ImGuiIO& io);
void apply_cursor(NativeWindow& w);

// Windows (toolkit.cpp).
ImGuiStyle style_of(ImGuiContext* other);
NativeWindow* window_by_id(Uint32 id);

// Frame and present (toolkit_present.cpp).
void run_frame(NativeWindow& w, const std::function<void(FrameContext&)>& content);
bool present_pictures_alone();
// The rims of picture tiles whose drawing was put off (see present_tiles), when they are due.
void present_tile_rims(Clock::time_point now);

// Statistics (toolkit_test_hooks.cpp).
double seconds_since_process_start();
void write_whole(const std::string& path, const std::string& text);
void write_stats();

}  // namespace qx::tk

#endif
