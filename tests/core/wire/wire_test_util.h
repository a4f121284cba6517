// Small helpers shared by the wire-format tests.
#ifndef QX_TESTS_WIRE_TEST_UTIL_H
#define QX_TESTS_WIRE_TEST_UTIL_H

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test {

// Pairs up hex digits and skips every other character, even inside a pair: "a 4" gives 0xA4. A 0x
// prefix does harm, because its 0 counts as a digit: "0x21" gives the single byte 0x02. An
// unpaired last digit is dropped.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Holds the first digit of a pair, or -1 while none is waiting.
  int hi = -1;
  for (char c : hex) {
    int v = nibble(c);
    if (v < 0) continue;  // blanks allowed for readability
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  // A text of the wrong length yields all zeros, not a partial copy.
  auto v = unhex(hex);
  std::array<std::uint8_t, N> out{};
  if (v.size() == N) std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Writes lower-case digits without separators, which unhex reads back to the same bytes.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Seeds for the fuzz targets: written only when QX_WIRE_SEED_DIR names a folder.
inline void write_seed(std::string_view target, std::string_view name, std::span<const std::uint8_t> bytes) {
  const char* dir = std::getenv("QX_WIRE_SEED_DIR");
  if (!dir || !*dir) return;
  std::filesystem::path folder = std::filesystem::path(dir) / std::string(target);
  // An output stream does not create folders, so this comes first. A seed of the same name is
  // overwritten.
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / std::string(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qx::test

#endif
