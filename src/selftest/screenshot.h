// "--schirmshot": one picture of a monitor through the meeting screen capture, optionally
// of a region, written to an image file. Every outcome is one line beginning with
// SCHIRMSHOT (FEHLER, KEIN BILD, NV12 UNVOLLSTAENDIG, PUFFER PASST NICHT, SCHREIBFEHLER, OK).
#ifndef QX_SELFTEST_SCREENSHOT_H
#define QX_SELFTEST_SCREENSHOT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "meet/capture_slots.h"
#include "meet/screen_capture.h"

namespace qx {

struct ScreenshotRequest {
  std::string file = "schirm.png";
  std::uint64_t monitor = 0;
  std::uint64_t seconds = 3;
  CaptureRegion region;  // as given on the command line
};

// A decimal number in the usual notation (optional sign, digits with an optional point,
// optional exponent; also "inf" and "nan"), read as a 32-bit float; the fallback for an
// absent argument or any other text.
float parse_decimal_arg(const std::optional<std::string>& text, float fallback);

// The region the capture is given: the one asked for when every value is a finite
// fraction (x and y in [0, 1), w and h in (0, 1]); the whole picture otherwise.
CaptureRegion screenshot_region(CaptureRegion asked);

// "(x, y, w, h)", each number in its shortest form that reads back as the same float,
// always with a decimal point, in exponent form below 0.0001 and from 1e16 up.
std::string format_region(CaptureRegion region);
std::string float_text(float value);

// Runs the screenshot and hands every line (with its line feed) to `print` as it happens.
void run_screenshot(const ScreenshotRequest& request, const std::function<void(std::string_view)>& print,
                    ScreenCaptureDeps deps = default_screen_capture_deps());

}  // namespace qx

#endif
