// The built-in icons: names, lookup, and every picture rasterises to a white drawing.
#include <gtest/gtest.h>

#include <set>

#include "ui/common/icons.h"
#include "ui/common/widgets.h"
#include "ui/window/svg_raster.h"

namespace qx {
namespace {

// Checks the icon table from its names to its pixels: names are unique and lead to their own
// index, unknown ones fall back to the first icon, and each drawing is rasterised and looked at
// pixel by pixel. The set drops duplicates, so a repeated name would show as a smaller count.
TEST(Icons, FiftySevenUniqueNamesInTableOrder) {
  std::set<std::string_view> names(ICON_NAMES.begin(), ICON_NAMES.end());
  EXPECT_EQ(names.size(), 57u);
  EXPECT_EQ(ICON_NAMES.front(), "home");
  EXPECT_EQ(ICON_NAMES.back(), "bild");
  EXPECT_EQ(ICON_NAMES[find_icon("chevron-down")], "chevron-down");
}

TEST(Icons, UnknownOrDifferentlyCasedNamesShowTheHouse) {
  // The lookup is exact: other case, a trailing space or just the beginning of a name like
  // "chevron-down" does not match.
  for (const char* name : {"Home", "HOME", "nope", "", "home ", "chevron"}) {
    const IconImage image = icon(name, Rgba{1, 2, 3, 255}, 16);
    EXPECT_EQ(image.source_id, "bytes://qx-icon-home.svg") << name;
  }
  EXPECT_EQ(icon("trash", Rgba{}, 16).source_id, "bytes://qx-icon-trash.svg");
}

TEST(Icons, EveryPictureRasterisesWhiteAndVisible) {
  for (std::size_t i = 0; i < ICON_COUNT; ++i) {
    auto raster = rasterise_svg(icon_svg(i), 24);
    ASSERT_TRUE(raster) << ICON_NAMES[i] << ": " << raster.error();
    std::size_t opaque = 0;
    bool white = true;
    // Four bytes make a pixel, with opacity last. Fully transparent pixels are skipped, as their
    // colour is never seen.
    for (std::size_t p = 0; p < raster->rgba.size(); p += 4) {
      if (raster->rgba[p + 3] == 0) continue;
      ++opaque;
      // Not premultiplied: a half-covered edge pixel is still white.
      if (raster->rgba[p] < 250 || raster->rgba[p + 1] < 250 || raster->rgba[p + 2] < 250) white = false;
    }
    // More than 20 of the 24 x 24 = 576 pixels must be covered, so an empty drawing fails.
    EXPECT_GT(opaque, 20u) << ICON_NAMES[i];
    EXPECT_TRUE(white) << ICON_NAMES[i];
  }
}

TEST(Icons, BrokenPictureIsAnError) {
  // Both kinds of bad input end in an error: a text cut off in its first tag, and a good picture
  // at size 0.
  EXPECT_FALSE(rasterise_svg("<svg", 16));
  EXPECT_FALSE(rasterise_svg(icon_svg(0), 0));
}

}  // namespace
}  // namespace qx
