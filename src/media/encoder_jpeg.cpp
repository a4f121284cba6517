// The JPEG call of the still-picture encoder: libjpeg-turbo, one compressor and one
// output buffer per thread, reused from picture to picture.
#include <turbojpeg.h>

#include <algorithm>
#include <fmt/format.h>

#include "media/encoder.h"

namespace qx {
namespace {

// Compresses RGB pixels to 4:2:0 JPEG bytes with TurboJPEG. A tightly packed picture is checked
// for its exact size and passed on as a rectangle covering all of it; the rectangle call checks
// the geometry, takes the calling thread's compressor, grows its buffer if needed and compresses
// into it. The bytes are copied out at the end, so the next call on that thread may overwrite the
// buffer.
constexpr std::uint32_t JPEG_MAX_EDGE = 65535;

// One compressor and a scratch output buffer large enough for the worst case.
struct Compressor {
  tjhandle handle = nullptr;
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;

  Compressor() : handle(tjInitCompress()) {}
  ~Compressor() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The buffer only grows, so small tiles after a large picture allocate nothing. A failed
  // allocation leaves capacity at 0, and the next call tries again.
  bool reserve(std::uint32_t width, std::uint32_t height) {
    const unsigned long need = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return false;
    if (need <= capacity) return true;
    if (buffer) tjFree(buffer);
    buffer = tjAlloc(static_cast<int>(need));
    capacity = buffer ? need : 0;
    return buffer != nullptr;
  }
};

// One instance per thread needs no lock; its destructor runs when the thread ends.
Compressor& thread_compressor() {
  thread_local Compressor compressor;
  return compressor;
}

}  // namespace

Result<Bytes> jpeg_encode_rect(const RgbRect& rect, std::uint8_t quality) {
  // Pitch is bounded because the library takes it as an int; a 64 pixel wide tile needs at least
  // 192.
  if (rect.width < 1 || rect.height < 1 || rect.width > JPEG_MAX_EDGE || rect.height > JPEG_MAX_EDGE ||
      rect.pixels == nullptr || rect.pitch < std::size_t{rect.width} * 3 || rect.pitch > 0x7fffffff) {
    return fail(fmt::format("JPEG-Kodierung: ungueltige Bildgroesse {}x{}", rect.width, rect.height));
  }
  const int q = std::clamp<int>(quality, 1, 100);
  Compressor& c = thread_compressor();
  if (!c.handle) return fail("JPEG-Kodierung: kein Kodierer");
  if (!c.reserve(rect.width, rect.height)) return fail("JPEG-Kodierung: kein Speicher");
  unsigned char* out = c.buffer;
  unsigned long size = c.capacity;
  // NOREALLOC keeps the library from replacing the buffer, so `out` still equals c.buffer
  // afterwards. `size` goes in as the capacity and comes back as the JPEG length.
  if (tjCompress2(c.handle, rect.pixels, static_cast<int>(rect.width), static_cast<int>(rect.pitch),
                  static_cast<int>(rect.height), TJPF_RGB, &out, &size, TJSAMP_420, q,
                  TJFLAG_NOREALLOC) != 0) {
    return fail("JPEG-Kodierung", tjGetErrorStr2(c.handle));
  }
  return Bytes(out, out + size);
}

Result<Bytes> jpeg_encode(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                          std::uint8_t quality) {
  if (width < 1 || height < 1 || width > JPEG_MAX_EDGE || height > JPEG_MAX_EDGE ||
      rgb.size() != std::size_t{width} * height * 3) {
    return fail(fmt::format("JPEG-Kodierung: ungueltige Bildgroesse {}x{} ({} Byte)", width, height,
                            rgb.size()));
  }
  return jpeg_encode_rect(RgbRect{rgb.data(), std::size_t{width} * 3, width, height}, quality);
}

}  // namespace qx
