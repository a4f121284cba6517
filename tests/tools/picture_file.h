// Saving a received picture for the tests: PNG (by the file name's ".png") or binary PPM.
#ifndef QX_TESTS_TOOLS_PICTURE_FILE_H
#define QX_TESTS_TOOLS_PICTURE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace qx::testtools {

// rgba holds width*height*4 bytes; alpha is dropped.
Status save_picture(const std::string& path, const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                    std::uint32_t height);

}  // namespace qx::testtools

#endif
