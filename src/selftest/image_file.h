// Writing a picture to an image file whose format the file name's extension picks.
// Only PNG (".png", any case) is offered; it keeps the RGBA picture unchanged.
#ifndef QX_SELFTEST_IMAGE_FILE_H
#define QX_SELFTEST_IMAGE_FILE_H

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"

namespace qx {

// Writes a width x height RGBA picture (rows top-down, no padding). The file appears
// whole or not at all: the bytes go to a temporary file beside it, which is then renamed
// over the name; a symbolic link of that name is replaced, never followed.
Status write_image_file(const std::filesystem::path& path, std::span<const std::uint8_t> rgba,
                        std::uint32_t width, std::uint32_t height);

}  // namespace qx

#endif
