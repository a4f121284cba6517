/*
 * Turns received RGBA pixels into a picture file: the size is checked first, alpha is stripped
 * into a packed RGB buffer, and the path's ending then picks the writer. Both writers take that
 * same buffer, and every failure comes back as an error Status naming the size or the path.
 */
#include "picture_file.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace qx::testtools {

Status save_picture(const std::string& path, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                    std::uint32_t height) {
  // Guards the copy loop below, which indexes by width and height alone: a 2x2 picture must bring
  // exactly 16 bytes.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return fail(fmt::format("no picture to save ({}x{}, {} bytes)", width, height, rgba.size()));
  }
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i) {
    rgb[i * 3] = rgba[i * 4];
    rgb[i * 3 + 1] = rgba[i * 4 + 1];
    rgb[i * 3 + 2] = rgba[i * 4 + 2];
  }
  // The match is case-sensitive, so "a.PNG" is written as PPM.
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0) {
    if (!stbi_write_png(path.c_str(), static_cast<int>(width), static_cast<int>(height), 3, rgb.data(),
                        static_cast<int>(width * 3))) {
      return fail(fmt::format("cannot write {}", path));
    }
    return {};
  }
  // Closes the file on each return below; the deleter does not run for a null pointer.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return fail(fmt::format("cannot open {}", path));
  std::string header = fmt::format("P6\n{} {}\n255\n", width, height);
  if (std::fwrite(header.data(), 1, header.size(), f.get()) != header.size() ||
      std::fwrite(rgb.data(), 1, rgb.size(), f.get()) != rgb.size()) {
    return fail(fmt::format("cannot write {}", path));
  }
  return {};
}

}  // namespace qx::testtools
