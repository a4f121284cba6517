/*
 * Renders an SVG with librsvg onto a square cairo surface, then converts cairo's premultiplied
 * pixels to plain RGBA bytes, returning an error text for an unusable size, unreadable data or a
 * failed drawing.
 */
#include "ui/window/svg_raster.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

namespace qx {

Result<Raster> rasterise_svg(std::string_view svg, int pixels) {
  if (pixels <= 0 || pixels > 1024) return fail("Ungültige Bildgröße für ein Symbol");
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    if (error) g_error_free(error);
    return fail("Symbol lässt sich nicht lesen");
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(pixels), static_cast<double>(pixels)};
  const bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error) g_error_free(error);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!ok) {
    cairo_surface_destroy(surface);
    return fail("Symbol lässt sich nicht zeichnen");
  }
  // Cairo may still hold pending drawing; the flush completes it before the pixels are read
  // directly.
  cairo_surface_flush(surface);
  Raster out;
  out.width = out.height = pixels;
  out.rgba.resize(static_cast<std::size_t>(pixels) * pixels * 4);
  // Cairo chooses the row length, which may include padding, so rows are found by stride and not
  // by pixels * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < pixels; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < pixels; ++x) {
      const std::uint32_t p = row[x];  // premultiplied ARGB in native order
      const unsigned a = p >> 24;
      unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // Undoes the premultiplication with rounding: alpha 128 and red 64 give (64 * 255 + 64) /
      // 128 = 128. Alpha 0 would divide by zero, and at 255 the value is already right.
      if (a != 0 && a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      std::uint8_t* o = &out.rgba[(static_cast<std::size_t>(y) * pixels + x) * 4];
      o[0] = static_cast<std::uint8_t>(r > 255 ? 255 : r);
      o[1] = static_cast<std::uint8_t>(g > 255 ? 255 : g);
      o[2] = static_cast<std::uint8_t>(b > 255 ? 255 : b);
      o[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace qx
