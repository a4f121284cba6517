// Displays and screen capture.
//
// Display list: every list of screens (the monitor list sent to the viewer, the
// "--monitors" listing, the meeting screen picker, the capture back-end's screen
// number) uses one order: the main display first, then by x, then by y, ties in
// platform order. At most the first 16 active displays count.
//
// Capture: CaptureBackend hands out the newest picture of one display as tight RGBA
// rows; ScreenshotBackend ("lumo") is the one implementation, on X11 pictures.
// The pixel conversions it uses (rgba_to_rgb_scaled, rgb_to_nv12) are in media/pixel_convert.h.
#ifndef QX_MEDIA_CAPTURE_H
#define QX_MEDIA_CAPTURE_H

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session_msg.h"
#include "media/encoder.h"
#include "media/pixel_convert.h"
#include "platform/x11_capture.h"

namespace qx {

// ---- display list ----

inline constexpr std::size_t MAX_ACTIVE_DISPLAYS = 16;

struct DisplayInfo {
  std::string name;  // "Display #" + model number
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool primary = false;
  bool operator==(const DisplayInfo&) const = default;
};

// (not main, x, y): compared in that order, false (the main display) first.
struct DisplayOrderKey {
  bool not_main = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  auto operator<=>(const DisplayOrderKey&) const = default;
};

DisplayOrderKey display_order_key(std::span<const platform::RawDisplay> list, std::size_t index);
// A permutation of 0..n-1 listing the displays in display order (stable).
std::vector<std::size_t> display_order(std::span<const platform::RawDisplay> list);

// All active displays in display order; empty when the display list cannot be read.
std::vector<DisplayInfo> list_displays();
// The same from a given active display list (the first 16 entries count).
std::vector<DisplayInfo> displays_in_order(const std::optional<std::vector<platform::RawDisplay>>& active);

std::vector<MonitorEntry> list_monitors();
// list_monitors, with blank names replaced by "Bildschirm {position from 1}".
std::vector<MonitorEntry> list_shareable_monitors();
std::vector<MonitorEntry> shareable_names(std::vector<MonitorEntry> monitors);

// Coordinates from the platform: truncated toward zero, clamped, NaN gives 0.
std::int32_t coord_to_i32(double value);
// Sizes from the platform: as above, negative gives 0.
std::uint32_t size_to_u32(double value);

// ---- capture back-end ----

enum class CaptureStatus : std::uint8_t {
  NewFrame = 0,   // a new picture; frame, width and height describe it
  Unchanged = 1,  // nothing new within the wait time (the screenshot back-end never says so)
  Lost = 2,       // the capture failed; the previous picture stays
};

// What a back-end learnt about a change of its display.
struct DisplayChanges {
  ChangedAreas areas;  // where, in the display's pixels; nothing: anywhere
  std::optional<std::chrono::steady_clock::time_point> drawn;  // when the first was drawn, if known
};

// The back-end's newest picture, valid until the next call on the back-end.
struct FrameView {
  std::span<const std::uint8_t> pixels;  // 4 bytes per pixel, rows top-down, no padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgra = false;  // B, G, R, A instead of R, G, B, A
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual CaptureStatus capture(std::uint32_t wait_ms) = 0;
  virtual FrameView frame() const = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;
  virtual std::pair<std::int32_t, std::int32_t> origin() const = 0;
  virtual std::string_view name() const = 0;
  // Waits up to `wait_ms` until the display may show something new since the last call; false
  // when it surely does not (then a grab is not worth taking). A back-end that cannot tell
  // answers true at once.
  virtual bool wait_for_change(std::uint32_t wait_ms) {
    (void)wait_ms;
    return true;
  }
  // What the last wait_for_change that answered true found, as it stands after the newest
  // capture (a picture taken elsewhere on the screen than before makes the areas unknown).
  virtual DisplayChanges last_changes() const { return {}; }
  // Where the newest capture changed the picture (its pixels); nothing: anywhere.
  virtual ChangedAreas frame_changes() const { return std::nullopt; }
  // The newest picture already scaled to w x h (Nv12Frame or Rgb24Frame), or nothing.
  virtual std::optional<std::span<const std::uint8_t>> gpu_scaled(std::uint32_t w, std::uint32_t h, bool nv12) = 0;
};

// Screenshots of one display's rectangle of the X screen. A capture right after a
// wait_for_change that named the areas drawn grabs and converts only those into the kept
// picture; the first capture, one without such a report, one whose report covers more than a
// quarter of the display, one after the display moved or changed size, and every
// WHOLE_GRAB_EVERY-th take the whole display.
inline constexpr std::uint32_t WHOLE_GRAB_EVERY = 60;

class ScreenshotBackend final : public CaptureBackend {
 public:
  explicit ScreenshotBackend(std::unique_ptr<platform::ScreenSource> source);

  CaptureStatus capture(std::uint32_t wait_ms) override;
  // From the source's change reports (X Damage), for this display's rectangle.
  bool wait_for_change(std::uint32_t wait_ms) override;
  DisplayChanges last_changes() const override;
  ChangedAreas frame_changes() const override { return grabbed_areas_; }
  FrameView frame() const override { return {frame_px, width, height, false}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {width, height}; }
  std::pair<std::int32_t, std::int32_t> origin() const override { return {x, y}; }
  std::string_view name() const override { return "lumo"; }
  std::optional<std::span<const std::uint8_t>> gpu_scaled(std::uint32_t, std::uint32_t, bool) override {
    return std::nullopt;
  }
  platform::ScreenSource& source() { return *source_; }

  Bytes frame_px;                 // newest picture, RGBA, alpha 255; empty before the first
  std::size_t display_index = 0;  // position in the active display list (platform order)
  std::int32_t x = 0;             // display origin at opening
  std::int32_t y = 0;
  std::uint32_t width = 0;        // display size at opening, then the pixel size of each picture
  std::uint32_t height = 0;
  std::pair<std::int32_t, std::int32_t> grabbed_at{0, 0};  // screen origin of the newest picture

 private:
  // Grabs the areas of changes_ into frame_px; false when they must be taken whole.
  bool capture_changes();

  std::unique_ptr<platform::ScreenSource> source_;
  DisplayChanges changes_;
  bool part_ready_ = false;      // changes_ came from the look right before the next capture
  ChangedAreas grabbed_areas_;   // what the newest capture grabbed; nothing: the whole display
  std::uint32_t since_whole_ = 0;  // captures since the last whole one
  std::pair<std::int32_t, std::int32_t> looked_at_{0, 0};  // grabbed_at when changes_ was taken
};

using CaptureLog = std::function<void(std::string_view)>;

// The back-end of the n-th display in display order (a number beyond the last display
// selects the last one), after one successful test picture; nothing otherwise.
std::unique_ptr<CaptureBackend> open_capture_backend(unsigned n);
// The same on a given picture source, logging to `log`.
std::unique_ptr<ScreenshotBackend> open_screenshot_backend(std::unique_ptr<platform::ScreenSource> source,
                                                           unsigned n, const CaptureLog& log);

CaptureStatus capture_screenshot(ScreenshotBackend& backend);

// Converts a server picture into tight RGBA rows with alpha 255 (out gets width*height*4
// bytes). False, with `out` untouched, when the layout or the geometry is unusable.
bool screen_image_to_rgba(const platform::ScreenImage& image, Bytes& out);

// The newest picture as an Nv12Frame of w x h in `out`; true when gpu_scaled supplied it.
bool scaled_nv12_frame(CaptureBackend& backend, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& out);
// The newest picture as a new Rgb24Frame of w x h.
Rgb24Frame scaled_rgb_frame(CaptureBackend& backend, std::uint32_t w, std::uint32_t h);
// Brings `picture`, the tw x th Rgb24Frame of the picture before the newest capture, to the
// newest picture: only where that capture changed it, when it says where and the size stayed;
// otherwise whole.
void update_scaled_rgb(CaptureBackend& backend, std::uint32_t tw, std::uint32_t th, Rgb24Frame& picture);
// True when the areas are known and cover at most a quarter of a w x h picture.
bool mostly_unchanged(const ChangedAreas& areas, std::uint32_t w, std::uint32_t h);
// The newest picture as a tw x th RGB picture to send. `kept` is the picture of the capture
// before, when one was kept: a capture that changed little brings it up to date (and hands out
// a copy); one that changed most of it is converted whole and leaves nothing kept.
std::vector<std::uint8_t> rgb_picture_to_send(CaptureBackend& backend, std::uint32_t tw, std::uint32_t th,
                                              Rgb24Frame& kept);

// The rectangle of a tw x th picture scaled from a w x h one (as scaled_rgb_frame scales)
// that holds every pixel computed from the source rectangle `r`; empty when none is.
PixelRect scaled_area(const PixelRect& r, std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th);
// Every area so mapped; nothing stays nothing.
ChangedAreas scaled_areas(const ChangedAreas& areas, std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                          std::uint32_t th);

// ---- capture diagnostics (report texts, one line feed per line) ----

using BackendOpener = std::function<std::unique_ptr<CaptureBackend>(unsigned)>;

std::string capture_benchmark();
std::string capture_benchmark_with(const BackendOpener& open);
// The capture diagnostics: a desktop-duplication section (Windows only, so it says so)
// and the measurement of the screenshot back-end.
std::string capture_report();
std::string gpu_scaler_test(std::uint32_t frames);
std::string gpu_scaler_test_with(const BackendOpener& open, std::uint32_t frames);
// Target size of the scaling test for a picture of sw x sh.
std::pair<std::uint32_t, std::uint32_t> gpu_scaler_target(std::uint32_t sw, std::uint32_t sh);

}  // namespace qx

#endif
