/*
 * Checks the file name and the picture's size, encodes the pixels as PNG in memory and hands the
 * finished bytes to write_file_atomic. Nothing is written until all checks and the encoding have
 * succeeded.
 */
#include "selftest/image_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "core/config.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace qx {

namespace {

// Callback for stb_image_write; context is the vector being filled. Appending keeps the result
// right however many pieces the encoder delivers.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (size > 0) out->insert(out->end(), p, p + size);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

}  // namespace

Status write_image_file(const std::filesystem::path& path, std::span<const std::uint8_t> rgba,
                        std::uint32_t width, std::uint32_t height) {
  const std::string ext = path.has_extension() ? path.extension().string() : std::string();
  // "bild." has the extension ".", while a bare ".png" counts as a name without one.
  if (ext.empty() || ext == ".") return fail("Dateiname ohne Endung - Bildformat unbekannt");
  if (lower(ext) != ".png") return fail(fmt::format("Bildformat '{}' nicht unterstuetzt (nur .png)", ext));
  // The limit INT_MAX / 4 keeps the stride, width * 4, within an int.
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX)
    return fail(fmt::format("Bildgroesse {}x{} nicht speicherbar", width, height));
  // Dividing avoids the overflow that width * height * 4 could have. For 100 x 50, 19,999 bytes
  // give 4999 / 100 = 49 rows, one too few. The width is known to be non-zero here.
  if (rgba.size() / 4 / width < height) return fail("Bilddaten kuerzer als die Bildgroesse");

  std::vector<std::uint8_t> png;
  const int stride = int(width * 4);
  const int ok = stbi_write_png_to_func(append_bytes, &png, int(width), int(height), 4, rgba.data(), stride);
  if (ok == 0 || png.empty()) return fail("PNG-Kodierung fehlgeschlagen");
  return write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                           0644);
}

}  // namespace qx
