/*
 * Takes one picture of a monitor and reports the outcome as text lines. run_screenshot starts the
 * capture, sets the region, collects frames until the time is up, converts the newest from NV12 to
 * RGBA and writes it with write_image_file. The other functions turn command line text into
 * numbers and a usable region, and format floats for the output.
 */
#include "selftest/screenshot.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "media/pixel_convert.h"
#include "selftest/image_file.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL_PAUSE{50};
// Longest wait taken from the command line (about 31 years): keeps the deadline representable.
constexpr std::uint64_t MAX_WAIT_SECONDS = 1'000'000'000;

// The two flags exclude the bound itself: with lo_open a value equal to lo fails. NaN and the
// infinities are refused first, because comparisons with NaN are false and would let it through.
bool finite_in(float v, float lo, float hi, bool lo_open, bool hi_open) {
  if (!std::isfinite(v)) return false;
  if (lo_open ? v <= lo : v < lo) return false;
  if (hi_open ? v >= hi : v > hi) return false;
  return true;
}

}  // namespace

float parse_decimal_arg(const std::optional<std::string>& text, float fallback) {
  if (!text || text->empty()) return fallback;
  std::string_view s = *text;
  // from_chars takes no leading '+'; one is allowed before a digit, point or word.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  float value = 0.0f;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value, std::chars_format::general);
  // The whole text must be consumed, so "1.5x" gives the fallback. This comes before the range
  // check because an out-of-range number is still read to its end.
  if (ptr != end) return fallback;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float's range: too large reads as an infinity, too small as zero.
    double wide = 0.0;
    auto [p2, ec2] = std::from_chars(s.data(), end, wide, std::chars_format::general);
    if (p2 != end || ec2 != std::errc()) return fallback;
    // A number outside the float's range is either huge or tiny, so 1.0 is enough to tell them
    // apart: "1e40" becomes infinity, "1e-50" zero, each with its sign.
    if (std::fabs(wide) > 1.0)
      return wide < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return wide < 0 ? -0.0f : 0.0f;
  }
  if (ec != std::errc()) return fallback;
  return value;
}

CaptureRegion screenshot_region(CaptureRegion asked) {
  const bool usable =
      finite_in(asked.x, 0.0f, 1.0f, false, true) && finite_in(asked.y, 0.0f, 1.0f, false, true) &&
      finite_in(asked.w, 0.0f, 1.0f, true, false) && finite_in(asked.h, 0.0f, 1.0f, true, false);
  // One bad value discards all four; the others are not kept or clamped.
  return usable ? asked : CaptureRegion{};
}

std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const float magnitude = std::fabs(value);
  const bool exponent = magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f);
  std::string text = fmt::format("{}", value);  // shortest digits that read back the same
  // fmt prints 1.0f as "1", which becomes "1.0" here. Text that already has a point or an exponent
  // stays as it is.
  if (!exponent) {
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }
  // "1.5e+16" / "1e-05" -> "1.5e16" / "1e-5".
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exp = text.substr(e + 1);
  bool negative = false;
  // The sign is taken off first so that the loop below sees just digits; it leaves at least one,
  // and a plus sign is dropped.
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    negative = exp[0] == '-';
    exp.erase(0, 1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exp;
}

std::string format_region(CaptureRegion r) {
  return fmt::format("({}, {}, {}, {})", float_text(r.x), float_text(r.y), float_text(r.w), float_text(r.h));
}

void run_screenshot(const ScreenshotRequest& request, const std::function<void(std::string_view)>& print,
                    ScreenCaptureDeps deps) {
  // Clamped before narrowing: 4294967296 would otherwise wrap to 0 and pick monitor 0.
  const unsigned monitor = static_cast<unsigned>(std::min<std::uint64_t>(request.monitor, UINT32_MAX));
  auto started = begin_screen_capture(monitor, std::move(deps)).wait();
  if (!started) {
    print(fmt::format("SCHIRMSHOT FEHLER {}\n", started.error()));
    return;
  }
  MeetScreenCapture capture = std::move(*started);
  const CaptureRegion region = screenshot_region(request.region);
  print(fmt::format("SCHIRMSHOT quelle={} ausschnitt={}\n", capture.description, format_region(region)));
  set_capture_region(*capture.region, region);

  const auto deadline = Clock::now() + std::chrono::seconds(std::min(request.seconds, MAX_WAIT_SECONDS));
  std::optional<CaptureFrame> newest;
  // Runs for the full time even after a frame has arrived, so a later frame replaces an earlier
  // one, including one taken before the region was set. With 0 seconds the body does not run and
  // the result is KEIN BILD.
  while (Clock::now() < deadline) {
    if (auto frame = take_slot(*capture.frames)) newest = std::move(frame);
    std::this_thread::sleep_for(POLL_PAUSE);
  }

  if (!newest) {
    print(fmt::format("SCHIRMSHOT KEIN BILD ({})\n", peek_slot(*capture.status)));
  } else {
    const std::uint32_t w = newest->width, h = newest->height;
    std::vector<std::uint8_t> rgba;
    if (!nv12_to_rgba(newest->nv12.data(), newest->nv12.size(), w, h, w, h, rgba)) {
      print("SCHIRMSHOT NV12 UNVOLLSTAENDIG\n");
    } else if (rgba.size() / 4 / std::max<std::uint32_t>(w, 1) < h || w == 0) {
      print("SCHIRMSHOT PUFFER PASST NICHT\n");
    } else if (auto written = write_image_file(request.file, rgba, w, h); !written) {
      print(fmt::format("SCHIRMSHOT SCHREIBFEHLER {}\n", written.error()));
    } else {
      print(fmt::format("SCHIRMSHOT OK {} ({}x{})\n", request.file, w, h));
    }
  }
  // Reached on every path once the capture has started, whatever the outcome of the picture. It
  // comes last because the branches above still read the capture's slots.
  drop_capture_thread(std::move(capture));
}

}  // namespace qx
