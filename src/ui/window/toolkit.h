// The window layer: native windows over SDL2 + OpenGL 3 with one Dear ImGui context each,
// sharing one font atlas and one set of textures (a hidden root GL context owns them).
// Plain header: no SDL, GL or back-end type appears here.
//
//   InputEvent          one entry of a window's ordered input list
//   WindowSpec          title, inner size, minimum size, visibility, icon
//   FrameContext        what the content of one window sees in one frame
//   AppObject           the main window's application object (update once per frame)
//   run_toolkit         opens the main window, runs the event loop until it closes
//   show_window         a further native window drawn immediately inside the current frame
//   texture_create / texture_update / icon_texture   textures shared by all windows
//   texture_update_rects                              only the changed rectangles of a texture
//   texture_show_picture / wake_for_picture           a picture that changes often, drawn without a frame
//   request_poll_after                                AppObject::poll between frames
//   note_picture                                      per-picture statistics (QX_UI_STATS)
//   root_set_visible / root_focus                    commands to the main window
//   current_window_hold_pointer                       relative pointer for the window being drawn
//   HeadlessCapture, headless_frames                 drawing without a display (tests)
#ifndef QX_UI_WINDOW_TOOLKIT_H
#define QX_UI_WINDOW_TOOLKIT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct ImDrawList;
struct ImFont;

namespace qx {

struct WindowPicture;

struct InputEvent {
  // RelativeMove: the pointer moved while the window holds it (current_window_hold_pointer).
  enum class Kind { Move, Button, Wheel, Key, Text, Leave, Picture, RelativeMove };
  Kind kind = Kind::Move;
  float x = 0, y = 0;          // pointer position in points (Move, Button; none while held)
  int button = 0;              // 0 primary, 1 secondary, 2 middle (Button)
  bool down = false;           // Button, Key
  bool repeat = false;         // Key: auto-repeat of a held key
  float wheel_x = 0, wheel_y = 0;
  int scancode = 0;            // Key: physical position
  int keycode = 0;             // Key: layout-dependent symbol
  std::string key_name;        // Key: the layout-aware name ("A", "Return", "ß")
  std::uint16_t modifiers = 0; // Key: shift, ctrl, alt, super as the platform reports them
  std::string text;            // Text: UTF-8
  std::shared_ptr<const WindowPicture> picture;  // Picture: the window as a frame drew it
  float dx = 0, dy = 0;        // RelativeMove: how far the pointer moved, in pixels
};

struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowSpec {
  std::string title;
  int width = 800, height = 600;        // inner size in points
  int min_width = 0, min_height = 0;
  bool visible = true;
  std::optional<WindowIcon> icon;
  // The window shows pictures of texture_show_picture as tiles (several, with rounded corners
  // and names over them): new pixels of one go to the screen at once, the parts nothing covers
  // without OpenGL, the rest of its rectangle drawn again with OpenGL.
  bool picture_tiles = false;
};

class FrameContext {
 public:
  virtual ~FrameContext() = default;
  // Draw this window again at the latest after the period. Periodic requests keep their
  // cadence: the next deadline follows the last one by the period, not the current time.
  virtual void request_redraw_after(std::chrono::milliseconds period) = 0;
  // The window's close button was pressed in this frame.
  virtual bool close_requested() const = 0;
  // The input events this frame handed to the toolkit, in order.
  virtual const std::vector<InputEvent>& events() const = 0;
  // Paths of files dropped onto this window since its last frame.
  virtual std::vector<std::string> take_dropped_files() = 0;
  virtual bool focused() const = 0;
  virtual bool headless() const = 0;
};

class AppObject {
 public:
  virtual ~AppObject() = default;
  virtual void update(FrameContext& frame) = 0;
  // A new picture was announced (wake_for_picture) while no frame is due otherwise: takes it
  // into its texture without a frame. False when a frame must take it (the window shows more
  // than new pixels then).
  virtual bool take_pictures() { return false; }
  // A poll asked for by request_poll_after is due while no frame is: the application's work
  // that must keep its pace without drawing (a meeting's sound and events). True when what a
  // window shows changed beyond texture pixels, so that a frame must follow; changed texture
  // pixels alone go to the screen without one.
  virtual bool poll() { return false; }
};

using AppCreator = std::function<std::unique_ptr<AppObject>()>;

// Runs the main window until it is closed. The creator runs once, on this thread, with the
// main window's toolkit context current. Errors: the platform could not open the window.
Status run_toolkit(const WindowSpec& main_window, AppCreator creator);

// Inside a frame of the main window: opens (first time) and draws the native window `key`
// in this same frame with `content`. A window not shown in a frame is closed at its end.
// False when no further native window can be opened (headless): then draw it embedded.
bool show_window(std::string_view key, const WindowSpec& spec, const std::function<void(FrameContext&)>& content);

// Shared textures (RGBA, 8 bits per channel, not premultiplied). In a headless run they are
// placeholders that draw nothing.
void* texture_create(int width, int height, const std::uint8_t* rgba);
void texture_update(void* texture, int width, int height, const std::uint8_t* rgba);
// A rectangle of a texture, in pixels.
struct TextureRect {
  int x = 0, y = 0, width = 0, height = 0;
};
// Updates the given rectangles of a texture from `rgba`, which holds the whole width x height
// picture; a texture of another size is re-allocated whole. The windows that draw the texture
// draw again only where these pixels show, as long as nothing else in them changed.
void texture_update_rects(void* texture, int width, int height, const std::uint8_t* rgba,
                          const std::vector<TextureRect>& rects);
// The texture shows a picture that `owner` keeps alive until the next one: only `changed`
// (everything when absent) is new. The texture takes the pixels when a frame draws it; a
// window in which nothing but these pixels changed gets them on the screen without redrawing
// anything else, and without OpenGL where nothing is drawn over them. Same size as the
// texture, or it is re-allocated whole at once.
void texture_show_picture(void* texture, std::shared_ptr<const void> owner, int width, int height,
                          const std::uint8_t* rgba, const std::optional<std::vector<TextureRect>>& changed);
// Statistics seam (QX_UI_STATS): a new remote picture, taken by the window thread at `taken`
// and uploaded now; its drawing and presenting are timed by the next further window frame.
// `skipped`: pictures published since the last one taken that the window never showed.
void note_picture(std::chrono::steady_clock::time_point arrived, std::chrono::steady_clock::time_point decoded,
                  std::chrono::steady_clock::time_point taken, std::uint64_t skipped = 0);
// The texture's pixels all have alpha 255: it is drawn without blending (the same result,
// far less work for a software renderer drawing a full-screen picture).
void texture_mark_opaque(void* texture);
// Frees a texture of texture_create; the handle is invalid afterwards. Null does nothing.
void texture_destroy(void* texture);
// Any thread: the event loop runs a frame as soon as it can (at most one wake-up pending).
// Does nothing while no event loop runs.
void wake_event_loop();
// UI thread: AppObject::poll runs after the period unless a frame of the main window runs
// first (whose update then asks again when it needs to). The earliest request wins.
void request_poll_after(std::chrono::milliseconds period);
// Any thread: a new picture waits for AppObject::take_pictures; the windows are redrawn only
// where their pictures changed, unless something else is due.
void wake_for_picture();
// The SVG picture rasterised at `pixels` × `pixels`, kept per (id, pixels) for the run.
void* icon_texture(std::string_view id, std::string_view svg, int pixels);

// Main window commands: show or hide; raise and take the input focus.
void root_set_visible(bool visible);
void root_focus();
// Ends the run after the current frame, as the main window's close button does.
void root_close();

// Inside a frame of a window: while on, the window holds the pointer (relative mode). The
// pointer is hidden and kept inside the window; its motion arrives as RelativeMove events and
// buttons come without a position. It starts once the window has the input focus, and lasts
// while every frame of the window asks for it: off, a frame that does not ask, the loss of the
// focus and the window's close give the pointer back. Nothing in a headless pass.
void current_window_hold_pointer(bool on);

// Clipboard text (cached; refreshed in the background) and writing it.
std::string clipboard_text();
void set_clipboard_text(std::string text);

// ---- Pictures of the window ----

// RGBA rows top-down, alpha as the frame buffer holds it.
struct WindowPicture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Inside a frame of the main window: the picture this frame draws is read back and arrives as
// a Picture event in a later frame of the main window. Nothing arrives in a headless run.
void request_window_picture();

// ---- Headless drawing ----

struct HeadlessCapture {
  std::string text;             // every string drawn in the last pass, in drawing order
  std::size_t shapes = 0;       // draw commands of the last pass
  // Separate figures of the last pass that reach into their clip rectangle: each fill,
  // outline or picture counts once, a run of letters in one colour once.
  std::size_t figures = 0;
  std::size_t triangles = 0;
  // What the clipping check found in the last pass, one line each (see below).
  std::vector<std::string> clipped;
};

// Runs `draw` in `passes` frames of a context with no back-end: display size set, the font
// atlas built, placeholder textures. The text of the last pass is captured.
HeadlessCapture headless_frames(float width, float height, const std::function<void(FrameContext&)>& draw, int passes = 2);
// The same with input: before pass k the events of input[k] (when there are that many) join the
// queue, which is handed to the toolkit as a window's is (one change of a button or key per
// frame, the rest in the next); the content sees the events its frame was handed.
HeadlessCapture headless_frames(float width, float height, const std::function<void(FrameContext&)>& draw,
                                const std::vector<std::vector<InputEvent>>& input, int passes);

// ---- Popups and dialogs ----

// True in a frame whose Escape press no popup took: the open dialog closes on it. (An open
// popup or menu closes on Escape by itself, and the press goes no further.)
bool escape_for_dialog();

// ---- Clipping check ----
// While the last pass of headless_frames runs, the widget layer reports every text drawn wider
// or taller than the space it is given and every widget drawn outside its parent's rectangle;
// at the end of the pass every window whose content does not fit and that cannot scroll to it
// is added. Outside that pass these calls cost one test of a flag.
//
//   clip_space_push / clip_space_pop   the inner rectangle a container (a card) gives its content
//   clip_check_box                     a drawn box against the innermost space and the clip rectangle
//   clip_check_primary                 a main action against what shows without scrolling
//   clip_note                          a finding of a caller's own check
bool clip_check_running();
void clip_space_push(float x0, float y0, float x1, float y1);
void clip_space_pop();
void clip_check_box(std::string_view what, float x0, float y0, float x1, float y1);
// A screen's main action: found unless a person sees it whole without scrolling (inside the
// visible part of its window and of every window around it).
void clip_check_primary(std::string_view what, float x0, float y0, float x1, float y1);
void clip_note(std::string entry);

// ---- Drawing helpers every screen uses ----

// Call right after every top-level Begin() (windows, panels, tooltips, popups): while a text
// capture runs, the window's text joins it (ImGui ends its log at each top-level End()).
void capture_scope_begin();

// Text drawn straight into a draw list, also captured by the headless pass and the log.
void draw_text(ImDrawList* draw_list, ImFont* font, float size, float x, float y, std::uint32_t colour, std::string_view text);
// The same, broken into lines at `wrap_width` points (0: no wrapping).
void draw_text(ImDrawList* draw_list, ImFont* font, float size, float x, float y, std::uint32_t colour, std::string_view text,
               float wrap_width);

}  // namespace qx

#endif
