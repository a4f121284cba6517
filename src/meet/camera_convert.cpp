/*
 * Turns camera frames of three pixel formats into NV12 pictures of a requested size. NV12 and YUYV
 * frames that already have that size take a direct route; the rest are expanded to RGBA, cropped
 * to the target's aspect, scaled and converted back. The intermediate buffers and the JPEG decoder
 * belong to the converter and are reused from frame to frame, so one converter serves one thread
 * at a time.
 */
#include "meet/camera_convert.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "meet/capture_scale.h"

namespace qx {

namespace {
// Bounds what a JPEG header can make the converter allocate: 16384 x 16384 x 4 bytes is 1 GiB.
constexpr std::uint32_t MAX_SIDE = 16384;
using platform::CameraPixelFormat;
}  // namespace

// Works on blocks of two by two pixels, so both sides must be even, and the rows must be packed at
// width * 2 bytes. For 640x360 the result is 345600 bytes, with the chroma plane starting at
// 230400.
void yuyv_to_nv12(const std::uint8_t* yuyv, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out) {
  const std::size_t w = width, h = height;
  out.resize(w * h * 3 / 2);
  std::uint8_t* y_plane = out.data();
  std::uint8_t* uv = out.data() + w * h;
  for (std::size_t r = 0; r < h; r += 2) {
    const std::uint8_t* a = yuyv + r * w * 2;
    const std::uint8_t* b = a + w * 2;
    std::uint8_t* ya = y_plane + r * w;
    std::uint8_t* yb = ya + w;
    std::uint8_t* c = uv + (r / 2) * w;
    for (std::size_t x = 0; x < w; x += 2) {
      ya[x] = a[2 * x];
      ya[x + 1] = a[2 * x + 2];
      yb[x] = b[2 * x];
      yb[x + 1] = b[2 * x + 2];
      // YUYV already shares chroma between two neighbouring pixels, so only the two rows are
      // averaged, rounding halves up: 100 and 101 give 101.
      c[x] = static_cast<std::uint8_t>((a[2 * x + 1] + b[2 * x + 1] + 1) >> 1);
      c[x + 1] = static_cast<std::uint8_t>((a[2 * x + 3] + b[2 * x + 3] + 1) >> 1);
    }
  }
}

CameraConverter::CameraConverter() = default;

CameraConverter::~CameraConverter() {
  if (jpeg_) tjDestroy(static_cast<tjhandle>(jpeg_));
}

// A frame too small to hold a 2x2 block is no error: it reports size 0x0, which `convert` turns
// into Dropped.
Status CameraConverter::to_rgba(const platform::CameraFrameView& f, std::vector<std::uint8_t>& rgba,
                                std::uint32_t& width, std::uint32_t& height) {
  const std::size_t len = f.data.size();
  switch (f.format) {
    case CameraPixelFormat::Nv12: {
      const std::uint32_t w = f.width & ~1u, h = f.height & ~1u;
      // The size check uses the unrounded width and height because they define the memory layout;
      // only the visible part is rounded down to even, 641 to 640.
      const std::size_t need = std::size_t{f.width} * f.height + std::size_t{f.width} * (f.height / 2);
      if (len < need) return fail(fmt::format("NV12 zu kurz ({} statt {} Bytes)", len, need));
      if (w < 2 || h < 2) {
        width = height = 0;
        rgba.clear();
        return {};
      }
      if (!nv12_to_rgba(f.data.data(), len, w, h, f.width, f.height, rgba)) return fail("NV12 nicht lesbar");
      width = w, height = h;
      return {};
    }
    case CameraPixelFormat::Yuyv: {
      const std::uint32_t w = f.width & ~1u, h = f.height & ~1u;
      const std::size_t need = std::size_t{f.width} * 2 * f.height;
      // An odd width is refused because `yuyv_to_nv12` takes the rounded width as its row length,
      // and the rows would drift apart. An odd height merely loses its last row.
      if (len < need || f.width % 2) return fail(fmt::format("YUYV zu kurz ({} statt {} Bytes)", len, need));
      if (w < 2 || h < 2) {
        width = height = 0;
        rgba.clear();
        return {};
      }
      yuyv_to_nv12(f.data.data(), w, h, yuv_);
      if (!nv12_to_rgba(yuv_.data(), yuv_.size(), w, h, w, h, rgba)) return fail("YUYV nicht lesbar");
      width = w, height = h;
      return {};
    }
    case CameraPixelFormat::Mjpeg: {
      // Created with the first JPEG frame and kept until the destructor. If creation fails, the
      // next JPEG frame tries again.
      if (!jpeg_) jpeg_ = tjInitDecompress();
      auto* tj = static_cast<tjhandle>(jpeg_);
      if (!tj) return fail("MJPEG: kein Dekoder");
      int w = 0, h = 0, subsamp = 0, colorspace = 0;
      if (len == 0 || tjDecompressHeader3(tj, f.data.data(), static_cast<unsigned long>(len), &w, &h, &subsamp,
                                          &colorspace) != 0) {
        return fail(fmt::format("MJPEG: {}", len == 0 ? "leeres Bild" : tjGetErrorStr2(tj)));
      }
      if (w <= 0 || h <= 0 || std::uint32_t(w) > MAX_SIDE || std::uint32_t(h) > MAX_SIDE) {
        return fail(fmt::format("MJPEG: Bildgroesse {}x{}", w, h));
      }
      rgba.resize(std::size_t(w) * h * 4);
      // Pitch 0 means tightly packed rows, matching the buffer size above. The decoder also
      // returns nonzero for mere warnings, such as damaged data it could get past; those pictures
      // are used.
      if (tjDecompress2(tj, f.data.data(), static_cast<unsigned long>(len), rgba.data(), w, 0, h, TJPF_RGBX, 0) != 0 &&
          tjGetErrorCode(tj) != TJERR_WARNING) {
        return fail(fmt::format("MJPEG: {}", tjGetErrorStr2(tj)));
      }
      // The size comes from the JPEG header, not from the frame's own fields.
      width = std::uint32_t(w), height = std::uint32_t(h);
      return {};
    }
  }
  return fail("unbekanntes Pixelformat");
}

Result<CameraConverter::Outcome> CameraConverter::convert(const platform::CameraFrameView& f, std::uint32_t tw,
                                                          std::uint32_t th, std::vector<std::uint8_t>& nv12) {
  if (tw < 2 || th < 2) return Outcome::Dropped;
  // A matching frame with too few bytes falls through to `to_rgba`, which reports the shortage.
  if (f.width == tw && f.height == th && tw % 2 == 0 && th % 2 == 0) {
    if (f.format == CameraPixelFormat::Nv12 && f.data.size() >= std::size_t{tw} * th * 3 / 2) {
      nv12.assign(f.data.begin(), f.data.begin() + std::size_t{tw} * th * 3 / 2);
      return Outcome::Delivered;
    }
    if (f.format == CameraPixelFormat::Yuyv && f.data.size() >= std::size_t{tw} * th * 2) {
      yuyv_to_nv12(f.data.data(), tw, th, nv12);
      return Outcome::Delivered;
    }
  }
  std::uint32_t w = 0, h = 0;
  if (auto ok = to_rgba(f, rgba_, w, h); !ok) return tl::unexpected(ok.error());
  // The width test comes first and so protects the division; the last test makes sure that `rgba_`
  // holds all h rows before the scaler reads them.
  if (w < 2 || h < 2 || rgba_.size() / 4 / w < h) return Outcome::Dropped;
  crop_scale_rgb(rgba_.data(), w, h, aspect_crop(w, h, tw, th), tw, th, false, scratch_, rgb_);
  rgb_to_nv12(rgb_.data.data(), rgb_.data.size(), tw, th, nv12);
  return Outcome::Delivered;
}

}  // namespace qx
