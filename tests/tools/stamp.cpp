/*
 * Encodes a frame counter and a time as a grid of black and white squares, and reads them back
 * from a picture of the screen at any scale. Both directions share one layout, the counter above
 * the 40 low bits of the payload and then a check byte, each sent highest bit first, so a change
 * to one side must be made to the other. A grid that fails the check gives no stamp instead of a
 * wrong one.
 */
#include "stamp.h"

#include <time.h>

namespace qx::testtools {

namespace {

// CRC-8 (polynomial 0x07) of the payload, changed so that an all-white grid does not pass.
std::uint8_t check_byte(std::uint64_t payload) {
  std::uint8_t crc = 0;
  for (int i = 7; i >= 0; --i) {
    crc ^= static_cast<std::uint8_t>(payload >> (i * 8));
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  // A white grid reads as payload 0 and check 0, while payload 0 leaves the crc at 0 and so asks
  // for 0x5A.
  return crc ^ 0x5A;
}

std::uint64_t payload_of(const Stamp& s) {
  return (std::uint64_t{s.counter & STAMP_COUNTER_MASK} << 40) | (s.millis & STAMP_MILLIS_MASK);
}

}  // namespace

std::array<bool, STAMP_BITS> stamp_bits(const Stamp& stamp) {
  std::uint64_t payload = payload_of(stamp);
  std::uint8_t check = check_byte(payload);
  std::array<bool, STAMP_BITS> bits{};
  for (int i = 0; i < 64; ++i) bits[i] = (payload >> (63 - i)) & 1;
  for (int i = 0; i < 8; ++i) bits[64 + i] = (check >> (7 - i)) & 1;
  return bits;
}

std::optional<Stamp> read_stamp(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                std::uint32_t screen_width, std::uint32_t screen_height) {
  if (!rgba || width == 0 || height == 0 || screen_width == 0 || screen_height == 0) return std::nullopt;
  const double sx = static_cast<double>(width) / screen_width;
  const double sy = static_cast<double>(height) / screen_height;
  // In unscaled terms: the whole grid must fit within the screen size given, whatever the
  // picture's scale.
  if ((STAMP_X + STAMP_COLS * STAMP_BLOCK) * sx > width || (STAMP_Y + STAMP_ROWS * STAMP_BLOCK) * sy > height) {
    return std::nullopt;
  }
  // Each square is judged by the mean brightness of its middle half.
  std::array<bool, STAMP_BITS> bits{};
  for (int i = 0; i < STAMP_BITS; ++i) {
    // Starts a quarter block in, away from edges that scaling blurs: a block of 16 at half scale
    // would be sampled from 2 pixels in, 4 pixels wide.
    const double x0 = (STAMP_X + (i % STAMP_COLS) * STAMP_BLOCK + STAMP_BLOCK / 4) * sx;
    const double y0 = (STAMP_Y + (i / STAMP_COLS) * STAMP_BLOCK + STAMP_BLOCK / 4) * sy;
    const double side_x = STAMP_BLOCK / 2 * sx;
    const double side_y = STAMP_BLOCK / 2 * sy;
    auto xa = static_cast<std::uint32_t>(x0), ya = static_cast<std::uint32_t>(y0);
    auto xb = static_cast<std::uint32_t>(x0 + side_x), yb = static_cast<std::uint32_t>(y0 + side_y);
    // Strong shrinking can leave a square less than a pixel wide; one pixel is still sampled.
    if (xb <= xa) xb = xa + 1;
    if (yb <= ya) yb = ya + 1;
    std::uint64_t sum = 0, n = 0;
    for (std::uint32_t y = ya; y < yb && y < height; ++y) {
      for (std::uint32_t x = xa; x < xb && x < width; ++x) {
        const std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * width + x) * 4;
        sum += (std::uint64_t{p[0]} * 299 + std::uint64_t{p[1]} * 587 + std::uint64_t{p[2]} * 114) / 1000;
        ++n;
      }
    }
    if (n == 0) return std::nullopt;
    // Dark means 1, as the drawer paints set bits black on white.
    bits[i] = sum / n < 128;
  }
  std::uint64_t payload = 0;
  for (int i = 0; i < 64; ++i) payload = (payload << 1) | (bits[i] ? 1 : 0);
  std::uint8_t check = 0;
  for (int i = 0; i < 8; ++i) check = static_cast<std::uint8_t>((check << 1) | (bits[64 + i] ? 1 : 0));
  if (check != check_byte(payload)) return std::nullopt;
  return Stamp{static_cast<std::uint32_t>(payload >> 40), payload & STAMP_MILLIS_MASK};
}

// The monotonic clock is shared by the processes of one machine and ignores changes of the wall
// clock, so a reader there can subtract a drawer's time from its own.
std::uint64_t monotonic_millis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace qx::testtools
