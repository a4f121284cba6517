// Pictures of the X screen: XShm (XShmGetImage on the root window) with XGetImage as
// the fallback, plus the display list of the same connection and, through X Damage, where
// the screen was drawn on since the last look. Behind ScreenSource so
// that tests can hand the capture back-end pictures of their own.
#ifndef QX_PLATFORM_X11_CAPTURE_H
#define QX_PLATFORM_X11_CAPTURE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/x11_display.h"

namespace qx::platform {

// How the server lays out one pixel: its size, byte order and colour masks.
struct PixelLayout {
  std::uint32_t bits_per_pixel = 32;
  bool msb_first = false;  // byte order of multi-byte pixels
  std::uint32_t red_mask = 0xff0000, green_mask = 0x00ff00, blue_mask = 0x0000ff;
};

// A rectangle of the screen (the root window), in pixels.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A borrowed picture, valid until the next call on its source.
struct ScreenImage {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;       // bytes at data
  std::uint32_t width = 0;    // pixels
  std::uint32_t height = 0;
  std::size_t stride = 0;     // bytes per row
  PixelLayout layout;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // The active displays in platform order; nothing when they cannot be read.
  virtual std::optional<std::vector<RawDisplay>> displays() = 0;
  // The picture of a rectangle of the screen; nothing when it cannot be taken.
  virtual std::optional<ScreenImage> grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                                          std::uint32_t height) = 0;
  // The picture of a small rectangle of the screen, taken without disturbing what grab keeps
  // for the whole display; nothing when the source has no such way (then grab the whole).
  virtual std::optional<ScreenImage> grab_part(std::int32_t x, std::int32_t y, std::uint32_t width,
                                               std::uint32_t height) {
    (void)x, (void)y, (void)width, (void)height;
    return std::nullopt;
  }
  // "XShm" or "XGetImage": the method the last grab used.
  virtual std::string_view method() const = 0;
  // The areas drawn since the last call, waiting up to `wait_ms` for a first one (an empty
  // list: nothing was drawn meanwhile). The first call reports the whole screen. Nothing when
  // the source cannot tell: then any grab may show something new.
  virtual std::optional<std::vector<ScreenArea>> wait_changes(std::uint32_t wait_ms) {
    (void)wait_ms;
    return std::nullopt;
  }
  // How long before the last wait_changes returned the first change it reported was drawn,
  // by the display's clock; nothing when that is not known.
  virtual std::optional<std::chrono::milliseconds> change_age() const { return std::nullopt; }
};

// A source on the X display named by DISPLAY (or `display_name`); nullptr without a
// connection. `use_shm` false skips XShm (the fallback path, for tests).
std::unique_ptr<ScreenSource> open_x11_screen(const char* display_name = nullptr, bool use_shm = true);

}  // namespace qx::platform

#endif
