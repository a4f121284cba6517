// The picture stamp of the test tools: a frame counter and a CLOCK_MONOTONIC time in
// milliseconds, drawn by qx-test-drawer as a grid of large black and white squares (so that
// JPEG coding and scaling keep it readable) and read back by qx-test-viewer from each
// received picture. Both run on one machine, so the time gives the picture-to-screen delay.
//
//   Stamp, STAMP_*          the payload and where the grid lies on the screen
//   stamp_bits              the squares to draw (true = black), row by row
//   read_stamp              the stamp in an RGBA picture of the screen, or nothing
//   monotonic_millis        CLOCK_MONOTONIC in milliseconds
#ifndef QX_TESTS_TOOLS_STAMP_H
#define QX_TESTS_TOOLS_STAMP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qx::testtools {

struct Stamp {
  std::uint32_t counter = 0;  // 24 bits kept
  std::uint64_t millis = 0;   // 40 bits kept
  bool operator==(const Stamp&) const = default;
};

inline constexpr int STAMP_COLS = 12;
inline constexpr int STAMP_ROWS = 6;
inline constexpr int STAMP_BITS = STAMP_COLS * STAMP_ROWS;  // 24 + 40 payload, 8 check
inline constexpr int STAMP_BLOCK = 16;                       // square side in screen pixels
inline constexpr int STAMP_X = 32;                           // top-left square on the screen
inline constexpr int STAMP_Y = 32;
inline constexpr int STAMP_MARGIN = 8;                       // white border around the grid
inline constexpr std::uint32_t STAMP_COUNTER_MASK = (1u << 24) - 1;
inline constexpr std::uint64_t STAMP_MILLIS_MASK = (std::uint64_t{1} << 40) - 1;

std::array<bool, STAMP_BITS> stamp_bits(const Stamp& stamp);

// Reads the grid from a picture of width x height RGBA pixels that shows the whole screen of
// screen_width x screen_height pixels (the host may have scaled it). Nothing when the picture
// is too small or the check byte does not match.
std::optional<Stamp> read_stamp(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                std::uint32_t screen_width, std::uint32_t screen_height);

std::uint64_t monotonic_millis();

}  // namespace qx::testtools

#endif
