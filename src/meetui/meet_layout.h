// Geometry of the meeting screens as pure functions (no toolkit): the tile grid, the shared
// screen column with its camera strip, picture fitting and texture coordinates, zoom and pan of
// the shared screen, and the small texts and sizes the screens compute.
//
//   Box, snap_32, valid_box            rectangles in logical pixels
//   picture_aspect, fit_to_picture     letterboxing a rectangle to a picture
//   grid_layout                        tiles of a meeting without a shared screen
//   share_layout                       screen slots and camera strip while screens are shared
//   TexWindow, TilePicture, tile_picture   where a texture is painted and which part of it
//   wheel_zoom, zoom_in, zoom_out, steer_centre, visible_part, texture_window, pan_centre
//   zoom_mode_label, zoom_percent_label, sharp_label, zoom_bar_width
//   initials, truncate_chars, char_count
//   side_panel_width, controls_lead, badge_text, participant_count_text, waiting_notice_text
//   chat_window                        which chat lines a scrolled list has to lay out
#ifndef QX_MEETUI_MEET_LAYOUT_H
#define QX_MEETUI_MEET_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetui/meet_view.h"

namespace qx::meetui {

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
  float cx() const { return (x0 + x1) * 0.5f; }
  float cy() const { return (y0 + y1) * 0.5f; }
  Box shrunk(float by) const { return Box{x0 + by, y0 + by, x1 - by, y1 - by}; }
  bool operator==(const Box&) const = default;
};

// To the nearest 1/32 px, halves away from zero.
float snap_32(float v);
// Finite coordinates and a positive width and height.
bool valid_box(const Box& b);

// Width over height of a picture, at least 0.05; the height counts as at least 1.
float picture_aspect(float width, float height);
// The largest rectangle of the picture's aspect centred in `box`.
Box fit_to_picture(const Box& box, float aspect);

// Tiles of n persons in the area, in entry order; rows centred on their own.
std::vector<Box> grid_layout(const Box& area, std::size_t n);

struct SharePlan {
  std::vector<std::optional<Box>> screens;  // one slot per screen entry; none when too low
  std::optional<Box> strip;                 // the camera strip when there is one
  std::vector<Box> strip_tiles;             // as many as fit, in entry order
  bool full = false;                        // only the shown screen, in screens[shown]
};
// `area` is the snapped tile area; `shown` the index of the screen drawn large.
SharePlan share_layout(const Box& area, std::size_t screens, std::size_t persons, CameraStrip strip, bool full,
                       std::size_t shown);

// A part of a texture: left, top, right, bottom in 0..1.
struct TexWindow {
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
  bool operator==(const TexWindow&) const = default;
};
struct TilePicture {
  Box rect;    // where the picture is painted
  TexWindow uv;
};
// Fit letterboxes, otherwise the texture is cropped to the rectangle around its centre; the
// zoom window narrows, mirror swaps left and right. None for a broken size (no picture drawn).
std::optional<TilePicture> tile_picture(const Box& rect, float tex_w, float tex_h, bool mirror, bool fit,
                                        const std::optional<TexWindow>& zoom_window);
// A person's picture is letterboxed when its aspect differs from the tile's by more than 20 %.
bool person_picture_fits(const Box& rect, float tex_w, float tex_h);

// ---- zoom of the shared screen ----
inline constexpr float ZOOM_MAX = 8.0f;
// A zoom factor that can be used: 1 for NaN, else clamped to 1..8.
float clean_zoom(float zoom);
// The wheel: deltas of 0.5 or less change nothing.
float wheel_zoom(float zoom, float dy);
float zoom_in(float zoom);
float zoom_out(float zoom);
// Where the view looks after steering (only while zoomed in). `pointer` is the user's own
// pointer when it lies over the view.
Point2 steer_centre(Point2 centre, float zoom, std::uint8_t mode, const Box& rect, std::optional<Point2> own_pointer,
                    std::optional<Point2> sharer_pointer, const std::optional<FracRect>& sharp_region);
// The visible part of the whole screen at this zoom around the centre.
FracRect visible_part(float zoom, Point2 centre);
// The part of the received texture that shows `view`; none when the whole texture is shown.
std::optional<TexWindow> texture_window(const FracRect& view, float zoom, const std::optional<FracRect>& sharp_region);
// The centre after a drag of d px over a view of rect's size.
Point2 pan_centre(Point2 centre, float zoom, float dx, float dy, const Box& rect);

std::string zoom_mode_label(std::uint8_t mode, bool has_pointer);
std::string zoom_percent_label(float zoom);
struct SharpButton {
  std::string label;
  std::string hover;
};
SharpButton sharp_label(bool capable, bool wanted, const std::optional<FracRect>& sharp_region);
// The sharp button's width: enough for the longest of its labels, so that it keeps its size.
inline constexpr float kZoomSharpSlot = 16 * 6.4f + 14;
float zoom_bar_width(std::size_t mode_label_chars, float rect_width);

// ---- texts and small sizes ----
// The avatar letters of a name: first letters of its first two words, upper-cased; "?".
std::string initials(std::string_view name);
// Unicode scalar values of UTF-8 text (a broken byte counts as one).
std::size_t char_count(std::string_view text);
// More than n characters: the first n - 1 and "…".
std::string truncate_chars(std::string_view text, std::size_t n);

float side_panel_width(float window_width);
// The leading space that centres the controls row.
float controls_lead(float available_width, std::size_t buttons);
std::size_t control_count(bool sharing, bool host);
// Buttons of the controls row that fit side by side; a window too narrow for all of them
// wraps the row, so that no control (leaving the meeting above all) falls out of reach.
std::size_t controls_per_row(float available_width, std::size_t buttons);
// One control button's width: 74 px, or narrower (down to 58 px) where that keeps the buttons
// in one row.
float control_button_width(float available_width, std::size_t buttons);
// The controls bar's height for the buttons at that many per row.
float controls_bar_height(std::size_t buttons, std::size_t per_row);
// Empty for no badge.
std::string badge_text(std::optional<std::uint32_t> count);
std::string participant_count_text(std::size_t tiles);
std::string waiting_notice_text(const std::vector<WaitingEntry>& waiting);
std::string title_chip_text(std::string_view title, std::string_view room_id);
std::string trim(std::string_view text);

// The lines a scrolled list lays out: every line's top (prefix sums of heights plus gaps) and
// the scroll position give the first and one-past-last line that reach into the visible band.
struct LineWindow {
  std::size_t first = 0;
  std::size_t last = 0;
};
LineWindow chat_window(const std::vector<float>& tops, float scroll, float visible);

}  // namespace qx::meetui

#endif
