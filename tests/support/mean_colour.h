// Test helper: the mean red, green and blue of a decoded RGBA picture.
#ifndef QX_TESTS_SUPPORT_MEAN_COLOUR_H
#define QX_TESTS_SUPPORT_MEAN_COLOUR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

inline std::array<double, 3> mean_colour(const std::vector<std::uint8_t>& rgba, std::size_t width, std::size_t height) {
  std::array<double, 3> sum{};
  const std::size_t n = width * height;
  if (n == 0 || rgba.size() < n * 4) return sum;
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += rgba[i * 4 + c];
  for (auto& x : sum) x /= static_cast<double>(n);
  return sum;
}

}  // namespace qx

#endif
