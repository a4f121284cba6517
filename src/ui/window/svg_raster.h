// SVG pictures to RGBA pixels (librsvg + cairo), not premultiplied, fitted into a square.
#ifndef QX_UI_WINDOW_SVG_RASTER_H
#define QX_UI_WINDOW_SVG_RASTER_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qx {

struct Raster {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Result<Raster> rasterise_svg(std::string_view svg, int pixels);

}  // namespace qx

#endif
