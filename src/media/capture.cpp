// The screenshot back-end: one display's rectangle of the X screen, converted in one
// pass into tight RGBA rows with alpha 255.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/config.h"
#include "media/capture.h"

namespace qx {
namespace {

// One colour channel of a mask: where it sits and how to widen it to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;  // mask >> shift
  // A run of ones plus 1 shares no bit with it: 31 & 32 is 0, so a 5-bit mask passes. A mask with
  // a hole, such as binary 101, gives 5 & 6 = 4 and is refused, because get could not scale it
  // evenly.
  bool usable() const { return mask != 0 && (max & (max + 1)) == 0; }  // contiguous bits
  std::uint8_t get(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel & mask) >> shift;
    if (max == 255) return static_cast<std::uint8_t>(v);
    // Wider channels keep their top 8 bits: a 10-bit value is shifted right by 2, so 1023 becomes
    // 255.
    if (max > 255) return static_cast<std::uint8_t>(v >> (std::bit_width(max) - 8));
    // Narrow channels are scaled with rounding, so full intensity reaches 255. For 5 bits, 16
    // gives (16 * 255 + 15) / 31 = 132 and 31 gives 255; a plain left shift would stop at 248.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

Channel channel(std::uint32_t mask) {
  Channel c;
  c.mask = mask;
  // countr_zero(0) is 32, and shifting a 32-bit value by 32 is undefined, so an empty mask gets
  // shift 0. usable() then refuses it.
  c.shift = mask ? std::countr_zero(mask) : 0;
  c.max = mask >> c.shift;
  return c;
}

// The one layout with a fast path. Everything must match exactly; any other layout goes through
// generic_row, which gives the same result more slowly.
bool is_bgrx(const platform::PixelLayout& l) {
  return l.bits_per_pixel == 32 && !l.msb_first && l.red_mask == 0xff0000 && l.green_mask == 0x00ff00 &&
         l.blue_mask == 0x0000ff;
}

// B, G, R, X -> R, G, B, 255 for one row.
void bgrx_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each 32-bit lane reads as 0xXXRRGGBB. Green stays in place, red moves down 16 bits, blue moves
  // up 16, and alpha fills the top byte: 0x00112233 becomes 0xff332211, stored as bytes 11 22 33
  // ff.
  const __m128i green = _mm_set1_epi32(0x0000ff00);
  const __m128i low = _mm_set1_epi32(0x000000ff);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  // Loads and stores are the unaligned kind, since rows may start at any address. Of 10 pixels, 8
  // are done here and the last 2 by the loop below, which also does the whole row without SSE2.
  for (; i + 4 <= pixels; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 16), low);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(p, low), 16);
    const __m128i out = _mm_or_si128(_mm_or_si128(r, b), _mm_or_si128(_mm_and_si128(p, green), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), out);
  }
#endif
  for (; i < pixels; ++i) {
    dst[i * 4 + 0] = src[i * 4 + 2];
    dst[i * 4 + 1] = src[i * 4 + 1];
    dst[i * 4 + 2] = src[i * 4 + 0];
    dst[i * 4 + 3] = 255;
  }
}

// Any 16-, 24- or 32-bit true-colour layout, one pixel at a time.
void generic_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels, const platform::PixelLayout& l,
                 const Channel& r, const Channel& g, const Channel& b) {
  const std::size_t bpp = l.bits_per_pixel / 8;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = src + i * bpp;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < bpp; ++k) {
      // Bytes are joined from the most significant down, whichever end comes first in memory. For
      // a 16-bit pixel stored low byte first as 34 12, index 1 is read before index 0 and v
      // becomes 0x1234.
      const std::size_t at = l.msb_first ? k : bpp - 1 - k;
      v = (v << 8) | p[at];
    }
    dst[i * 4 + 0] = r.get(v);
    dst[i * 4 + 1] = g.get(v);
    dst[i * 4 + 2] = b.get(v);
    dst[i * 4 + 3] = 255;
  }
}


// The colour channels of a picture whose layout and geometry are usable; nothing otherwise.
std::optional<std::array<Channel, 3>> convertible(const platform::ScreenImage& image) {
  // These checks are what the row converters rely on: they do no bounds checks of their own, so
  // convert_rows must only see a picture that passed here.
  const platform::PixelLayout& l = image.layout;
  if (l.bits_per_pixel != 16 && l.bits_per_pixel != 24 && l.bits_per_pixel != 32) return std::nullopt;
  const Channel r = channel(l.red_mask), g = channel(l.green_mask), b = channel(l.blue_mask);
  if (!r.usable() || !g.usable() || !b.usable()) return std::nullopt;
  if (image.data == nullptr || image.stride == 0) return std::nullopt;
  const std::size_t w = image.width, h = image.height;
  const std::size_t bpp = l.bits_per_pixel / 8;
  // Makes sure width * height * 4 fits in size_t, for the output size as well as the offsets. A
  // height of 0 is replaced by 1 to avoid dividing by zero.
  if (w > std::numeric_limits<std::size_t>::max() / 4 / (h ? h : 1)) return std::nullopt;
  if (image.stride < w * bpp) return std::nullopt;                  // rows overlap: unusable
  if (h != 0 && image.size / image.stride < h) return std::nullopt;  // fewer complete rows than the picture has
  return std::array<Channel, 3>{r, g, b};
}

// The picture's rows as RGBA rows `dst_stride` bytes apart from `dst`.
void convert_rows(const platform::ScreenImage& image, const std::array<Channel, 3>& c, std::uint8_t* dst,
                  std::size_t dst_stride) {
  // The layout is the same for the whole picture, so the path is chosen once instead of per row.
  const bool fast = is_bgrx(image.layout);
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.data + y * image.stride;
    std::uint8_t* row = dst + y * dst_stride;
    if (fast) {
      bgrx_row(src, row, image.width);
    } else {
      generic_row(src, row, image.width, image.layout, c[0], c[1], c[2]);
    }
  }
}

// One rectangle around all of `areas`.
PixelRect around(const std::vector<PixelRect>& areas) {
  // The minimums start at the largest value and the maximums at 0, so the first area sets all
  // four. Areas {10,10,5,5} and {20,0,10,4} give {10,0,20,15}. With no areas these start values
  // are meaningless, hence the separate empty result.
  std::uint32_t x0 = std::numeric_limits<std::uint32_t>::max(), y0 = x0, x1 = 0, y1 = 0;
  for (const PixelRect& a : areas) {
    x0 = std::min(x0, a.x);
    y0 = std::min(y0, a.y);
    x1 = std::max(x1, a.x + a.width);
    y1 = std::max(y1, a.y + a.height);
  }
  return areas.empty() ? PixelRect{} : PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Fills `out` with rows that have no padding. On false `out` is left as it was, so a caller keeps
// its previous picture.
bool screen_image_to_rgba(const platform::ScreenImage& image, Bytes& out) {
  const auto c = convertible(image);
  if (!c) return false;
  out.resize(std::size_t(image.width) * image.height * 4);
  convert_rows(image, *c, out.data(), std::size_t(image.width) * 4);
  return true;
}

ScreenshotBackend::ScreenshotBackend(std::unique_ptr<platform::ScreenSource> source)
    : source_(std::move(source)) {}

CaptureStatus ScreenshotBackend::capture(std::uint32_t) {
  // A partial grab needs areas from wait_for_change and a recent whole grab. After a whole one at
  // most WHOLE_GRAB_EVERY - 1 partial ones follow, so anything the change reports missed is put
  // right by the next whole grab.
  const bool part = part_ready_ && since_whole_ + 1 < WHOLE_GRAB_EVERY;
  // The areas serve one grab only. Without new ones from wait_for_change the next capture is
  // whole.
  part_ready_ = false;
  grabbed_areas_.reset();
  if (part && capture_changes()) {
    ++since_whole_;
    return CaptureStatus::NewFrame;
  }
  // capture_changes may have recorded areas before it failed; after a whole grab none may remain.
  grabbed_areas_.reset();
  const CaptureStatus status = capture_screenshot(*this);
  // After a lost one the picture may hold some areas of a partial grab: the next is whole too.
  since_whole_ = status == CaptureStatus::NewFrame ? 0 : WHOLE_GRAB_EVERY;
  return status;
}

// Patches the changed areas into the existing frame_px. False means the caller must grab the
// whole; some areas may already have been overwritten by then.
bool ScreenshotBackend::capture_changes() {
  // The patch needs known areas, measured from the origin of the picture being patched, and a
  // complete picture to patch into.
  if (!changes_.areas || looked_at_ != grabbed_at || frame_px.size() != std::size_t(width) * height * 4) return false;
  // Most of it drawn: the whole, which also holds what was drawn since the look, costs as much.
  if (!mostly_unchanged(changes_.areas, width, height)) return false;
  const auto displays = source_->displays();
  if (!displays || display_index >= std::min(displays->size(), MAX_ACTIVE_DISPLAYS)) return false;
  const platform::RawDisplay& d = (*displays)[display_index];
  // A display that moved or changed its size is taken whole.
  if (std::pair{coord_to_i32(d.x), coord_to_i32(d.y)} != grabbed_at || size_to_u32(d.width) != width ||
      size_to_u32(d.height) != height) {
    return false;
  }
  // Past a few areas, one around them all costs fewer round trips to the server.
  std::vector<PixelRect>& areas = grabbed_areas_.emplace(*changes_.areas);
  // `areas` refers to the content of grabbed_areas_, so the merged rectangle is also what gets
  // recorded as grabbed.
  if (areas.size() > 8) areas = {around(areas)};
  for (const PixelRect& a : areas) {
    // The sums are 64-bit so that a large offset can't wrap and slip past the check; convert_rows
    // would then write outside frame_px.
    if (a.width == 0 || a.height == 0 || a.x + std::uint64_t{a.width} > width || a.y + std::uint64_t{a.height} > height)
      return false;
    // Areas count from the display's corner while the source expects screen coordinates, so the
    // origin is added back.
    const auto image = source_->grab_part(grabbed_at.first + std::int32_t(a.x), grabbed_at.second + std::int32_t(a.y),
                                          a.width, a.height);
    if (!image || image->width != a.width || image->height != a.height) return false;
    const auto c = convertible(*image);
    if (!c) return false;
    // Writes into the middle of the full picture: start at the area's first pixel and step by the
    // full row width. In a picture 1920 wide, an area at (10, 2) starts at byte (2 * 1920 + 10) *
    // 4 = 15400.
    convert_rows(*image, *c, frame_px.data() + (std::size_t(a.y) * width + a.x) * 4, std::size_t(width) * 4);
  }
  return true;
}

// True means a grab is due, with or without known areas; false means nothing was drawn on this
// display.
bool ScreenshotBackend::wait_for_change(std::uint32_t wait_ms) {
  const auto changes = source_->wait_changes(wait_ms);
  // Without a change report anything may have changed, so old areas are dropped and the next
  // capture is whole.
  if (!changes) {
    changes_ = {};
    part_ready_ = false;
    return true;
  }
  // The areas that fall on this display, cut to it, from its origin when last grabbed.
  const std::int64_t left = grabbed_at.first, top = grabbed_at.second;
  const std::int64_t right = left + width, bottom = top + height;
  std::vector<PixelRect> mine;
  for (const platform::ScreenArea& a : *changes) {
    // Clipping is done in 64 bits, as origins can be negative and sums can exceed 32 bits. On a
    // display starting at x 1920, an area from 1900 to 2000 is cut to 1920..2000 and stored as x
    // 0, width 80.
    const std::int64_t x0 = std::max<std::int64_t>(a.x, left), y0 = std::max<std::int64_t>(a.y, top);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{a.x} + a.width, right);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{a.y} + a.height, bottom);
    if (x0 >= x1 || y0 >= y1) continue;
    mine.push_back(PixelRect{static_cast<std::uint32_t>(x0 - left), static_cast<std::uint32_t>(y0 - top),
                             static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
  }
  // Changes on other displays alone leave any areas still waiting for a grab untouched.
  if (mine.empty()) return false;
  // Areas of an earlier look not grabbed yet would be lost with these: then grab the whole.
  if (part_ready_) since_whole_ = WHOLE_GRAB_EVERY;
  part_ready_ = true;
  changes_.areas = std::move(mine);
  // Cleared first, so that an unknown age doesn't leave the time of an earlier change behind.
  changes_.drawn.reset();
  if (const auto age = source_->change_age()) changes_.drawn = std::chrono::steady_clock::now() - *age;
  // Remembers which origin the areas are measured from; capture_changes and last_changes ignore
  // them once the display is grabbed at another one.
  looked_at_ = grabbed_at;
  return true;
}

// When the origin has changed since the look, the areas no longer fit the picture and are reported
// as unknown; the drawing time still holds.
DisplayChanges ScreenshotBackend::last_changes() const {
  if (looked_at_ == grabbed_at) return changes_;
  return DisplayChanges{std::nullopt, changes_.drawn};
}

// Grabs the whole display and replaces the picture. The backend's fields change only after the
// conversion has worked, so a lost grab leaves picture, size and origin matching each other.
CaptureStatus capture_screenshot(ScreenshotBackend& backend) {
  platform::ScreenSource& source = backend.source();
  const auto displays = source.displays();
  if (!displays || backend.display_index >= std::min(displays->size(), MAX_ACTIVE_DISPLAYS)) {
    return CaptureStatus::Lost;
  }
  const platform::RawDisplay& d = (*displays)[backend.display_index];
  const auto image = source.grab(coord_to_i32(d.x), coord_to_i32(d.y), size_to_u32(d.width), size_to_u32(d.height));
  if (!image || image->width == 0 || image->height == 0) return CaptureStatus::Lost;
  if (!screen_image_to_rgba(*image, backend.frame_px)) return CaptureStatus::Lost;
  // The size comes from the image and not from the display entry, so it always fits the bytes in
  // frame_px.
  backend.width = image->width;
  backend.height = image->height;
  backend.grabbed_at = {coord_to_i32(d.x), coord_to_i32(d.y)};
  return CaptureStatus::NewFrame;
}

// `n` counts in display_order, not in the source's own order, and a number past the end picks the
// last display: n = 5 with two displays gives order[1]. Null when there is no source, no display
// or no first picture.
std::unique_ptr<ScreenshotBackend> open_screenshot_backend(std::unique_ptr<platform::ScreenSource> source,
                                                           unsigned n, const CaptureLog& log) {
  if (!source) return nullptr;
  const auto displays = source->displays();
  if (!displays || displays->empty()) return nullptr;
  const std::span<const platform::RawDisplay> list(displays->data(),
                                                   std::min(displays->size(), MAX_ACTIVE_DISPLAYS));
  const auto order = display_order(list);
  const std::size_t index = order[std::min<std::size_t>(n, order.size() - 1)];
  const platform::RawDisplay& d = list[index];

  auto backend = std::make_unique<ScreenshotBackend>(std::move(source));
  backend->display_index = index;
  backend->x = coord_to_i32(d.x);
  backend->y = coord_to_i32(d.y);
  backend->width = size_to_u32(d.width);
  backend->height = size_to_u32(d.height);
  backend->grabbed_at = {backend->x, backend->y};
  // The first grab proves that the source delivers, and gives later partial grabs a picture to
  // patch.
  if (capture_screenshot(*backend) != CaptureStatus::NewFrame || backend->frame_px.empty()) {
    if (log) log("lumo liefert keine Bilder - versuche den GDI-Weg");
    return nullptr;
  }
  return backend;
}

// When no X screen can be opened the source is null, and so is the result.
std::unique_ptr<CaptureBackend> open_capture_backend(unsigned n) {
  return open_screenshot_backend(platform::open_x11_screen(), n,
                                 [](std::string_view line) { append_capture_log(line); });
}

// The result tells who did the scaling, not whether it worked: true for the backend's own scaler,
// false for the conversion on the CPU. `out` is filled either way.
bool scaled_nv12_frame(CaptureBackend& backend, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& out) {
  if (const auto scaled = backend.gpu_scaled(w, h, true)) {
    out.assign(scaled->begin(), scaled->end());
    return true;
  }
  const FrameView f = backend.frame();
  const Rgb24Frame rgb = rgba_to_rgb_scaled(f.pixels.data(), f.pixels.size(), f.width, f.height, w, h, f.bgra);
  rgb_to_nv12(rgb.data.data(), rgb.data.size(), w, h, out);
  return false;
}

// `picture` must hold the previous frame at the target size; only the changed areas are converted
// again. A different size, unknown changes or one failed area leads to a full conversion, which
// also replaces anything half updated. An empty list of changes leaves it as it is.
void update_scaled_rgb(CaptureBackend& backend, std::uint32_t tw, std::uint32_t th, Rgb24Frame& picture) {
  const ChangedAreas changes = backend.frame_changes();
  const FrameView f = backend.frame();
  bool done = changes && picture.width == tw && picture.height == th;
  for (std::size_t i = 0; done && i < changes->size(); ++i) {
    const PixelRect r = scaled_area((*changes)[i], f.width, f.height, tw, th);
    if (r.width == 0 || r.height == 0) continue;
    done = rgba_to_rgb_scaled_area(f.pixels.data(), f.pixels.size(), f.width, f.height, f.bgra, picture, r.x, r.y,
                                   r.width, r.height);
  }
  if (!done) picture = scaled_rgb_frame(backend, tw, th);
}

// True when the areas cover at most a quarter: for 1920 x 1080 the limit is 518400 pixels, so one
// area of 960 x 540 just passes. Overlapping areas count twice, which can only tip the choice
// towards the whole. Unknown areas give false, an empty list true.
bool mostly_unchanged(const ChangedAreas& areas, std::uint32_t w, std::uint32_t h) {
  if (!areas) return false;
  std::uint64_t covered = 0;
  for (const PixelRect& r : *areas) covered += std::uint64_t{r.width} * r.height;
  return covered * 4 <= std::uint64_t{w} * h;
}

// `kept` carries the scaled picture from call to call. After a large change it is emptied, since
// it would lack this frame; its size then no longer fits, and the next small change rebuilds it in
// full.
std::vector<std::uint8_t> rgb_picture_to_send(CaptureBackend& backend, std::uint32_t tw, std::uint32_t th,
                                              Rgb24Frame& kept) {
  const auto [w, h] = backend.size();
  if (mostly_unchanged(backend.frame_changes(), w, h)) {
    update_scaled_rgb(backend, tw, th, kept);
    return kept.data;
  }
  // Converting most of it anyway: the copy for keeping it would only add.
  kept = {};
  return scaled_rgb_frame(backend, tw, th).data;
}

Rgb24Frame scaled_rgb_frame(CaptureBackend& backend, std::uint32_t w, std::uint32_t h) {
  if (const auto scaled = backend.gpu_scaled(w, h, false)) {
    return Rgb24Frame{std::vector<std::uint8_t>(scaled->begin(), scaled->end()), w, h};
  }
  const FrameView f = backend.frame();
  return rgba_to_rgb_scaled(f.pixels.data(), f.pixels.size(), f.width, f.height, w, h, f.bgra);
}

// The target rectangle that must be redone when `r` of the source changes. It may be a little too
// large but not too small, or stale pixels would stay at the edges. Empty when either picture or
// the area is empty, or when the area starts outside the source.
PixelRect scaled_area(const PixelRect& r, std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
  if (w == 0 || h == 0 || tw == 0 || th == 0 || r.width == 0 || r.height == 0 || r.x >= w || r.y >= h) return {};
  const std::uint64_t x1 = std::min<std::uint64_t>(w, std::uint64_t{r.x} + r.width);
  const std::uint64_t y1 = std::min<std::uint64_t>(h, std::uint64_t{r.y} + r.height);
  // Without scaling each pixel maps to itself, so no margin is added.
  if (tw == w && th == h) {
    return PixelRect{r.x, r.y, static_cast<std::uint32_t>(x1 - r.x), static_cast<std::uint32_t>(y1 - r.y)};
  }
  // Target pixel i averages source pixels from i*n/tn on: it reads [a, b) only when
  // i*n/tn < b, and never when its span ends at or before a. One pixel of margin each side
  // covers the rounding of the span ends.
  auto span = [](std::uint64_t a, std::uint64_t b, std::uint64_t n, std::uint64_t tn) {
    // Start rounded down less one, end rounded up plus one, both kept inside the target. Halving
    // 1920 to 960, source 100..110 gives first = 50 and lo = 49, the end is 55 and hi = 56, so
    // target pixels 49 to 55 are redone.
    const std::uint64_t first = a * tn / n;
    const std::uint64_t lo = first > 0 ? first - 1 : 0;
    const std::uint64_t hi = std::min<std::uint64_t>(tn, (b * tn + n - 1) / n + 1);
    return std::pair{lo, hi};
  };
  const auto [tx0, tx1] = span(r.x, x1, w, tw);
  const auto [ty0, ty1] = span(r.y, y1, h, th);
  return PixelRect{static_cast<std::uint32_t>(tx0), static_cast<std::uint32_t>(ty0),
                   static_cast<std::uint32_t>(tx1 - tx0), static_cast<std::uint32_t>(ty1 - ty0)};
}

ChangedAreas scaled_areas(const ChangedAreas& areas, std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                          std::uint32_t th) {
  // Unknown stays unknown; an empty list would claim that nothing changed.
  if (!areas) return std::nullopt;
  std::vector<PixelRect> out;
  out.reserve(areas->size());
  for (const PixelRect& r : *areas) {
    const PixelRect s = scaled_area(r, w, h, tw, th);
    if (s.width != 0 && s.height != 0) out.push_back(s);
  }
  return out;
}

}  // namespace qx
