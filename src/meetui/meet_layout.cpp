/*
 * Computes layout and short texts for a meeting window as free functions that share no state, so
 * callers keep zoom, centre and scroll between calls. Boxes come from grid_layout or share_layout,
 * and tile_picture turns a box and a texture size into a drawn rectangle with texture coordinates.
 * For zooming, steer_centre or pan_centre moves the centre, visible_part makes it a fraction of
 * the screen, and texture_window maps that onto the received picture, in the form tile_picture
 * takes. The rest sizes the control bar, builds labels and picks the chat lines in view.
 */
#include "meetui/meet_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qx::meetui {

namespace {

bool finite(float v) { return std::isfinite(v); }

// clamp that turns NaN into the lower bound instead of passing it on.
float clamp_f(float v, float lo, float hi) {
  // Negated because NaN compares false with everything; a plain v < lo would let it through.
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

float clamp01(float v) { return clamp_f(v, 0.0f, 1.0f); }

// A region with a non-finite field counts as absent. Its size and sign are not checked, so code
// dividing by its extent needs its own floor.
std::optional<FracRect> usable_region(const std::optional<FracRect>& r) {
  if (!r) return std::nullopt;
  if (!finite(r->x) || !finite(r->y) || !finite(r->w) || !finite(r->h)) return std::nullopt;
  return r;
}

// r0 and r1 of the received picture: the sharp region, else the whole screen.
void received_bounds(const std::optional<FracRect>& region, Point2& r0, Point2& r1) {
  if (auto r = usable_region(region)) {
    r0 = {r->x, r->y};
    r1 = {r->x + r->w, r->y + r->h};
  } else {
    r0 = {0, 0};
    r1 = {1, 1};
  }
}

}  // namespace

float snap_32(float v) { return std::round(v * 32.0f) / 32.0f; }

bool valid_box(const Box& b) {
  return finite(b.x0) && finite(b.y0) && finite(b.x1) && finite(b.y1) && b.w() > 0 && b.h() > 0;
}

// Never below 0.05, so callers can divide by the result. A height under 1 counts as 1, and
// non-finite sizes count as square.
float picture_aspect(float width, float height) {
  if (!finite(width) || !finite(height)) return 1.0f;
  return std::max(width / std::max(height, 1.0f), 0.05f);
}

// Largest rectangle of the given aspect inside the box, centred. A 160x90 box with aspect 1
// becomes 90x90, inset 35 on the left and right. The aspect must be above zero.
Box fit_to_picture(const Box& box, float aspect) {
  float w = box.w(), h = box.h();
  if (w / aspect > h) w = h * aspect;
  else h = w / aspect;
  const float x = box.cx() - w * 0.5f, y = box.cy() - h * 0.5f;
  return Box{x, y, x + w, y + h};
}

// Tries each column count and keeps the one with the widest 16:9 tile. For 3 tiles in 1000x600,
// one column allows about 332, two allow 485 and three allow 320, so two columns win. The 20 is
// the outer margin for both sides, the 10 the gap between tiles.
std::vector<Box> grid_layout(const Box& area, std::size_t n) {
  std::vector<Box> out;
  if (n == 0 || !valid_box(area)) return out;
  const float W = area.w(), H = area.h();
  const float cap = n == 1 ? std::min(0.7f * W, 880.0f) : std::numeric_limits<float>::infinity();
  std::size_t best_c = 1;
  float best_w = 0;
  for (std::size_t c = 1; c <= n; ++c) {
    const std::size_t r = (n + c - 1) / c;
    const float by_w = (W - 20 - static_cast<float>(c - 1) * 10) / static_cast<float>(c);
    const float by_h = (H - 20 - static_cast<float>(r - 1) * 10) / static_cast<float>(r) * 16.0f / 9.0f;
    const float width = std::min({by_w, by_h, cap});
    // Strictly greater, so a tie goes to fewer columns. If no width is positive, one column stays.
    if (width > best_w) {
      best_w = width;
      best_c = c;
    }
  }
  const std::size_t rows = (n + best_c - 1) / best_c;
  // Below 80 the tiles stop shrinking, so in a very small area they reach past its edges.
  const float w = std::max(best_w, 80.0f);
  const float h = w * 9.0f / 16.0f;
  const float top = area.cy() - (static_cast<float>(rows) * h + static_cast<float>(rows - 1) * 10) / 2;
  out.reserve(n);
  for (std::size_t j = 0; j < rows; ++j) {
    // The last row may hold fewer tiles; each row is centred by its own width, so a third tile
    // under two sits in the middle.
    const std::size_t in_row = std::min(n - j * best_c, best_c);
    const float row_w = static_cast<float>(in_row) * w + static_cast<float>(in_row - 1) * 10;
    const float left = area.cx() - row_w / 2;
    const float y = top + static_cast<float>(j) * (h + 10);
    for (std::size_t i = 0; i < in_row; ++i) {
      const float x = left + static_cast<float>(i) * (w + 10);
      out.push_back(Box{x, y, x + w, y + h});
    }
  }
  return out;
}

// The plan's screens keep one entry per shared screen, in order, and an empty entry means that
// screen is not drawn. Full mode fills a single entry and places no camera strip.
SharePlan share_layout(const Box& area, std::size_t screens, std::size_t persons, CameraStrip strip, bool full,
                       std::size_t shown) {
  SharePlan plan;
  if (screens == 0 || !valid_box(area)) return plan;
  plan.screens.assign(screens, std::nullopt);
  if (full) {
    plan.full = true;
    plan.screens[std::min(shown, screens - 1)] = area.shrunk(6);
    return plan;
  }
  const Box in = area.shrunk(10);
  const float L = in.x0, T = in.y0, R = in.x1, B = in.y1;
  Box column = in;
  float s = 0;
  if (strip == CameraStrip::Right && persons > 0) {
    // Takes 28% of the inner width within limits: 1000 would give 280 and is held to 232. The
    // screens get what remains after a gap of 10.
    s = std::clamp((R - L) * 0.28f, 120.0f, 232.0f);
    plan.strip = Box{R - s, T, R, B};
    column = Box{L, T, R - s - 10, B};
  } else if (strip == CameraStrip::Below && persons > 0) {
    s = std::clamp((B - T) * 0.26f, 70.0f, 118.125f);
    plan.strip = Box{L, B - s, R, B};
    column = Box{L, T, R, B - s - 10};
  }
  const float k = static_cast<float>(screens);
  const float slot_h = (column.h() - (k - 1) * 10) / k;
  for (std::size_t i = 0; i < screens; ++i) {
    // All slots have the same height, so this either stops at once, leaving every screen empty, or
    // never.
    if (!(slot_h > 20)) break;
    const float y = T + static_cast<float>(i) * (slot_h + 10);
    plan.screens[i] = Box{column.x0, y, column.x1, y + slot_h};
  }
  if (!plan.strip) return plan;
  const float n = static_cast<float>(persons);
  if (strip == CameraStrip::Right) {
    // Tiles share the strip's height but get no taller than 16:9 at full strip width and no lower
    // than 48. With 600 of height and 20 persons the share is 20.5, so 48 applies and ten tiles
    // fit; the others are left out.
    const float h = std::max(std::min((B - T - (n - 1) * 10) / n, s * 9.0f / 16.0f), 48.0f);
    const float w = std::min(h * 16.0f / 9.0f, s);
    const float x = plan.strip->cx() - w / 2;
    for (std::size_t i = 0; i < persons; ++i) {
      const float y = T + static_cast<float>(i) * (h + 10);
      // The slack of 2 keeps a last tile that float rounding pushes just past the edge.
      if (y + h > B + 2) break;
      plan.strip_tiles.push_back(Box{x, y, x + w, y + h});
    }
  } else {
    // Here tiles keep the strip's full height and do not shrink with more persons; those past the
    // right edge are left out.
    const float h = s, w = h * 16.0f / 9.0f;
    for (std::size_t i = 0; i < persons; ++i) {
      const float x = L + static_cast<float>(i) * (w + 10);
      if (x + w > R + 2) break;
      plan.strip_tiles.push_back(Box{x, B - s, x + w, B});
    }
  }
  return plan;
}

std::optional<TilePicture> tile_picture(const Box& rect, float tex_w, float tex_h, bool mirror, bool fit,
                                        const std::optional<TexWindow>& zoom_window) {
  if (!valid_box(rect) || !(tex_w > 0) || !(tex_h > 0) || !finite(tex_w) || !finite(tex_h)) return std::nullopt;
  const float a = picture_aspect(tex_w, tex_h);
  const float b = picture_aspect(rect.w(), rect.h());
  TilePicture p{rect, TexWindow{}};
  if (fit) {
    p.rect = fit_to_picture(rect, a);
  } else if (a > b) {
    // The picture is wider than the tile, so its sides are cut equally. A 16:9 picture in a square
    // tile gives b / a = 0.5625, hence u from 0.21875 to 0.78125.
    p.uv.u0 = (1 - b / a) / 2;
    p.uv.u1 = (1 + b / a) / 2;
  } else {
    p.uv.v0 = (1 - a / b) / 2;
    p.uv.v1 = (1 + a / b) / 2;
  }
  if (zoom_window) {
    const TexWindow z = *zoom_window;
    if (!finite(z.u0) || !finite(z.v0) || !finite(z.u1) || !finite(z.v1)) return std::nullopt;
    const float du = p.uv.u1 - p.uv.u0, dv = p.uv.v1 - p.uv.v0;
    // The zoom window is relative to the part left after cropping, not to the whole texture. With
    // that same crop, a window from 0.25 to 0.75 becomes u 0.359375 to 0.640625.
    p.uv = TexWindow{p.uv.u0 + z.u0 * du, p.uv.v0 + z.v0 * dv, p.uv.u0 + z.u1 * du, p.uv.v0 + z.v1 * dv};
  }
  // Mirroring comes last: swapped earlier, du would be negative and the zoom would pick the
  // opposite side of the picture.
  if (mirror) std::swap(p.uv.u0, p.uv.u1);
  return p;
}

// The compared value is the share of the picture that filling the tile would cut off. 4:3 in a
// 16:9 tile loses 25% and returns true; 16:10 loses 10% and returns false.
bool person_picture_fits(const Box& rect, float tex_w, float tex_h) {
  const float a = picture_aspect(tex_w, tex_h);
  const float b = picture_aspect(rect.w(), rect.h());
  return std::fabs(a - b) / std::max(a, b) > 0.2f;
}

float clean_zoom(float zoom) {
  // NaN and negative infinity become 1, positive infinity the maximum.
  if (!finite(zoom)) return zoom > 0 ? ZOOM_MAX : 1.0f;
  return std::clamp(zoom, 1.0f, ZOOM_MAX);
}

float wheel_zoom(float zoom, float dy) {
  float z = clean_zoom(zoom);
  if (!(std::fabs(dy) > 0.5f) || !finite(dy)) return z;
  z = clean_zoom(z * (1 + 0.0025f * dy));
  return z <= 1.001f ? 1.0f : z;
}

float zoom_in(float zoom) { return std::min(clean_zoom(zoom) * 1.25f, ZOOM_MAX); }

float zoom_out(float zoom) {
  const float z = std::max(clean_zoom(zoom) / 1.25f, 1.0f);
  return z <= 1.001f ? 1.0f : z;
}

// Returns the centre in fractions of the whole shared screen. Mode 0 follows the own pointer, mode
// 1 the sharer's, and any other mode keeps the centre, as does a missing or unusable pointer.
Point2 steer_centre(Point2 centre, float zoom, std::uint8_t mode, const Box& rect, std::optional<Point2> own_pointer,
                    std::optional<Point2> sharer_pointer, const std::optional<FracRect>& sharp_region) {
  if (!(clean_zoom(zoom) > 1)) return centre;
  Point2 r0, r1;
  received_bounds(sharp_region, r0, r1);
  if (mode == 0) {
    if (!own_pointer || !valid_box(rect)) return centre;
    const Point2 q = *own_pointer;
    if (!(q.x >= rect.x0 && q.x <= rect.x1 && q.y >= rect.y0 && q.y <= rect.y1)) return centre;
    const float px = clamp01((q.x - rect.x0) / std::max(rect.w(), 1.0f));
    const float py = clamp01((q.y - rect.y0) / std::max(rect.h(), 1.0f));
    // The tile shows only the received region, so the pointer is mapped through it: with x 0.25
    // and w 0.5, the tile's left edge means 0.25, not 0.
    return Point2{r0.x + px * (r1.x - r0.x), r0.y + py * (r1.y - r0.y)};
  }
  if (mode == 1) {
    if (!sharer_pointer || !finite(sharer_pointer->x) || !finite(sharer_pointer->y)) return centre;
    return Point2{clamp01(sharer_pointer->x), clamp01(sharer_pointer->y)};
  }
  return centre;
}

FracRect visible_part(float zoom, Point2 centre) {
  const float z = clean_zoom(zoom);
  // The zoom is at least 1, so half is at most 0.5 and the clamp bounds below cannot cross. At
  // zoom 2 a centre of 0.1 moves to 0.25, and the view starts at 0.
  const float half = 0.5f / z;
  const float cx = finite(centre.x) ? std::clamp(centre.x, half, 1 - half) : 0.5f;
  const float cy = finite(centre.y) ? std::clamp(centre.y, half, 1 - half) : 0.5f;
  return FracRect{cx - half, cy - half, 1 / z, 1 / z};
}

// Converts a view from screen fractions to fractions of the received picture. With a region of x
// 0.25 and w 0.5, a view from 0.375 to 0.625 becomes 0.25 to 0.75. Nothing is returned when there
// is neither a region nor a zoom, as no window is needed then.
std::optional<TexWindow> texture_window(const FracRect& view, float zoom, const std::optional<FracRect>& sharp_region) {
  const auto region = usable_region(sharp_region);
  if (!region && !(clean_zoom(zoom) > 1)) return std::nullopt;
  Point2 r0, r1;
  received_bounds(region, r0, r1);
  const float sx = std::max(r1.x - r0.x, 0.0001f), sy = std::max(r1.y - r0.y, 0.0001f);
  // A view outside the received region collapses to a sliver at its edge, never to nothing.
  float t0x = std::min(clamp01((view.x - r0.x) / sx), 0.999f);
  float t0y = std::min(clamp01((view.y - r0.y) / sy), 0.999f);
  float t1x = clamp01((view.x + view.w - r0.x) / sx);
  float t1y = clamp01((view.y + view.h - r0.y) / sy);
  t1x = std::min(std::max(t1x, t0x + 0.001f), 1.0f);
  t1y = std::min(std::max(t1y, t0y + 0.001f), 1.0f);
  return TexWindow{t0x, t0y, t1x, t1y};
}

Point2 pan_centre(Point2 centre, float zoom, float dx, float dy, const Box& rect) {
  if (!finite(dx) || !finite(dy)) return centre;
  const float z = clean_zoom(zoom);
  const float w = finite(rect.w()) ? std::max(rect.w(), 1.0f) : 1.0f;
  const float h = finite(rect.h()) ? std::max(rect.h(), 1.0f) : 1.0f;
  const float cx = finite(centre.x) ? centre.x : 0.5f, cy = finite(centre.y) ? centre.y : 0.5f;
  // Subtracted so the picture follows the drag. At zoom 2, dragging 100 across a width of 400
  // moves the centre from 0.5 to 0.375. Keeping the view inside the screen is left to
  // visible_part.
  return Point2{clamp01(cx - dx / w * (1 / z)), clamp01(cy - dy / h * (1 / z))};
}

std::string zoom_mode_label(std::uint8_t mode, bool has_pointer) {
  if (mode == 1) return has_pointer ? "Maus des Teilers" : "Maus des Teilers (kommt nicht an)";
  if (mode == 2) return "fest";
  return "eigene Maus";
}

std::string zoom_percent_label(float zoom) {
  return std::to_string(static_cast<int>(std::lround(clean_zoom(zoom) * 100))) + " %";
}

// The order of checks matters: first what the sender can do, then what the user wants, then what
// arrives. Wanted without a usable region means the request is still pending.
SharpButton sharp_label(bool capable, bool wanted, const std::optional<FracRect>& sharp_region) {
  if (!capable)
    return {"unscharf",
            "Der Sender ist ein aelterer Stand und kann keinen Ausschnitt liefern - vergroessert wird nur gerechnet."};
  if (!wanted) return {"nur vergroessert", "Klicken: den Sender bitten, diesen Ausschnitt scharf zu schicken"};
  const auto region = usable_region(sharp_region);
  if (region && region->w < 0.95f)
    return {"scharf", "Der Sender schickt genau diesen Ausschnitt - echte Bildpunkte. Klicken zum Abschalten."};
  if (region)
    return {"ganzes Bild",
            "Der Sender schickt das ganze Bild - bei dieser Vergroesserung waere ein Ausschnitt nicht schaerfer."};
  return {"scharf (kommt)", "Angefragt - der Sender stellt gerade um"};
}

// Expects a count of characters, not bytes; char_count gives one for UTF-8 labels.
float zoom_bar_width(std::size_t mode_label_chars, float rect_width) {
  // The same at every zoom: the room for the buttons a zoomed view adds is always there.
  const float w = static_cast<float>(mode_label_chars) * 6.4f + 128 + 16 + kZoomSharpSlot + 50;
  return std::min(w, rect_width - 20);
}

// Takes the first letters of the first two words, so "room two b" gives "RT". Blank names give a
// question mark.
std::string initials(std::string_view name) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString letters;
  int words = 0;
  bool in_word = false;
  // Steps by code point, so a character stored as a surrogate pair is not split.
  for (int32_t i = 0; i < u.length() && words < 2; i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    if (u_isUWhiteSpace(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      letters.append(c);
      ++words;
      in_word = true;
    }
  }
  if (words == 0) return "?";
  // The root locale keeps the result independent of the system language; Turkish rules would turn
  // i into a dotted capital.
  letters.toUpper(icu::Locale::getRoot());
  std::string out;
  letters.toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  // The ellipsis takes one of the n places: "abcdef" cut to 4 keeps "abc".
  const std::size_t keep = n > 0 ? n - 1 : 0;
  std::size_t chars = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (chars == keep) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, at)) + "\u2026";
}

float side_panel_width(float window_width) { return clamp_f(0.45f * window_width, 220.0f, 340.0f); }

// Nine buttons in 700 share (700 - 64) / 9 = 70.67, floored to 70 so that rounding cannot widen
// the row.
float control_button_width(float available_width, std::size_t buttons) {
  const float n = static_cast<float>(std::max<std::size_t>(buttons, 1));
  return std::floor(clamp_f((available_width - (n - 1) * 8) / n, 58.0f, 74.0f));
}

// Space left of the buttons that centres them, with a gap counted after each one. Nine in 1000 are
// 74 wide plus 8, leaving 131 per side; when they do not fit, the lead is 0.
float controls_lead(float available_width, std::size_t buttons) {
  const float step = control_button_width(available_width, buttons) + 8;
  const float free = (available_width - static_cast<float>(buttons) * step) / 2;
  return std::round(clamp_f(free, 0.0f, std::numeric_limits<float>::max()) * 32.0f) / 32.0f;
}

std::size_t control_count(bool sharing, bool host) { return 9 + (sharing ? 2 : 0) + (host ? 2 : 0); }

std::size_t controls_per_row(float available_width, std::size_t buttons) {
  const float step = control_button_width(available_width, buttons) + 8;
  // The added 8 makes up for the last button needing no gap after it. In 500 with nine buttons the
  // step is 66, and 508 / 66 gives 7 per row. Clamping before the cast keeps the value between 1
  // and the button count.
  const float fit = std::floor(clamp_f((available_width + 8) / step, 1, static_cast<float>(std::max<std::size_t>(buttons, 1))));
  return static_cast<std::size_t>(fit);
}

float controls_bar_height(std::size_t buttons, std::size_t per_row) {
  // At least one row, so rows - 1 below cannot wrap around. Nine buttons at 7 per row make two
  // rows and a height of 141.
  const std::size_t rows = per_row == 0 ? 1 : std::max<std::size_t>((buttons + per_row - 1) / per_row, 1);
  return 16 + static_cast<float>(rows) * 58 + static_cast<float>(rows - 1) * 8 + 1;
}

std::string badge_text(std::optional<std::uint32_t> count) {
  if (!count || *count == 0) return {};
  if (*count >= 100) return "99+";
  return std::to_string(*count);
}

std::string participant_count_text(std::size_t tiles) {
  return tiles == 1 ? std::string("1 Teilnehmer") : std::to_string(tiles) + " Teilnehmer";
}

std::string waiting_notice_text(const std::vector<WaitingEntry>& waiting) {
  if (waiting.size() == 1) return waiting.front().name + " wartet vor der T\u00fcr";
  return std::to_string(waiting.size()) + " warten vor der T\u00fcr";
}

std::string trim(std::string_view text) {
  // Only ASCII blanks match, so bytes of multi-byte UTF-8 characters stay untouched.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string title_chip_text(std::string_view title, std::string_view room_id) {
  const std::string t = trim(title);
  if (t.empty()) return std::string(room_id);
  return t + " \u00b7 " + std::string(room_id);
}

// Returns the lines in view as a range from first up to but not including last. The tops must
// ascend, as both searches are binary. For tops 0, 20, 50, 90, scroll 25 and height 40, it gives
// first 1 and last 3.
LineWindow chat_window(const std::vector<float>& tops, float scroll, float visible) {
  LineWindow w;
  const std::size_t n = tops.size();
  if (n == 0) return w;
  if (!finite(scroll)) scroll = 0;
  if (!finite(visible) || visible < 0) visible = 0;
  // First line whose bottom (the next line's top, or the total) lies below the band's top.
  auto it = std::upper_bound(tops.begin(), tops.end(), scroll);
  w.first = it == tops.begin() ? 0 : static_cast<std::size_t>(it - tops.begin()) - 1;
  if (w.first >= n) w.first = n - 1;
  auto end = std::lower_bound(tops.begin() + static_cast<std::ptrdiff_t>(w.first), tops.end(), scroll + visible);
  w.last = static_cast<std::size_t>(end - tops.begin());
  // Keeps at least one line in the range, for instance when the visible height is 0.
  if (w.last <= w.first) w.last = std::min(w.first + 1, n);
  return w;
}

}  // namespace qx::meetui
