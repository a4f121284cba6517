// Pixel conversions: RGB to NV12, NV12 to RGBA, area-average downscale.
#include "media/pixel_convert.h"

#include <algorithm>
#include <cstring>

#include <immintrin.h>

namespace qx {

size_t nv12_size(uint32_t width, uint32_t height) {
  const size_t pixels = size_t{width} * height;
  return pixels + pixels / 2;
}

namespace {

inline uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

inline uint8_t chroma_u(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}

inline uint8_t chroma_v(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

inline uint8_t clamp_byte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Geometry check shared by both forms of nv12_to_rgba: the byte offset of the
// chroma plane, or false when the input cannot hold the picture.
bool nv12_geometry(size_t len, uint32_t w, uint32_t h, size_t stride, uint32_t luma_rows,
                   size_t& chroma_offset) {
  if (stride < w) return false;
  if ((w & 1) != 0 && stride == w) return false;
  const size_t plane_rows = std::max(h, luma_rows);
  const size_t rows = plane_rows + (size_t{h} + 1) / 2;
  // stride * rows without overflow: compare by division.
  if (stride != 0 && rows > len / stride) return false;
  chroma_offset = plane_rows * stride;
  return true;
}

// Exact source span [first, end) of target index i when n source cells map onto tn.
inline void area_span(uint64_t i, uint64_t n, uint64_t tn, uint64_t& first, uint64_t& end) {
  first = i * n / tn;
  end = std::min(std::max(first + 1, (i + 1) * n / tn), n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalar forms: the formulas one pixel at a time.

namespace scalar {

void rgb_to_nv12(const uint8_t* rgb, size_t len, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& out) {
  const size_t w = width, h = height;
  out.assign(nv12_size(width, height), 128);
  if (w == 0 || h == 0 || len / 3 < w * h) return;
  for (size_t i = 0; i < w * h; ++i) out[i] = luma(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  if (w < 2 || h < 2) return;
  uint8_t* uv = out.data() + w * h;
  for (size_t r = 0; r < h / 2; ++r) {
    for (size_t c = 0; c < w / 2; ++c) {
      const uint8_t* p0 = rgb + ((2 * r) * w + 2 * c) * 3;
      const uint8_t* p1 = p0 + w * 3;
      const int32_t R = (p0[0] + p0[3] + p1[0] + p1[3]) >> 2;
      const int32_t G = (p0[1] + p0[4] + p1[1] + p1[4]) >> 2;
      const int32_t B = (p0[2] + p0[5] + p1[2] + p1[5]) >> 2;
      uv[r * w + 2 * c] = chroma_u(R, G, B);
      uv[r * w + 2 * c + 1] = chroma_v(R, G, B);
    }
  }
}

bool nv12_to_rgba(const uint8_t* nv12, size_t len, uint32_t width, uint32_t height, size_t stride,
                  uint32_t luma_rows, std::vector<uint8_t>& out) {
  size_t chroma = 0;
  if (!nv12_geometry(len, width, height, stride, luma_rows, chroma)) return false;
  const size_t w = width, h = height;
  out.assign(w * h * 4, 255);
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const int32_t Y = nv12[y * stride + x];
      const size_t ui = chroma + (y / 2) * stride + (x & ~size_t{1});
      const int32_t D = nv12[ui] - 128;
      const int32_t E = nv12[ui + 1] - 128;
      const int32_t C = 298 * (Y - 16) + 128;
      uint8_t* o = out.data() + (y * w + x) * 4;
      o[0] = clamp_byte((C + 409 * E) >> 8);
      o[1] = clamp_byte((C - 100 * D - 208 * E) >> 8);
      o[2] = clamp_byte((C + 516 * D) >> 8);
    }
  }
  return true;
}

// Target pixels [x0, x1) x [y0, y1) of `out` (its size is the target size), each the area
// average of the source pixels it covers.
void scale_block(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, bool bgra, Rgb24Frame& out,
                 uint64_t x0_t, uint64_t y0_t, uint64_t x1_t, uint64_t y1_t) {
  const size_t ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  const uint64_t tw = out.width, th = out.height;
  for (uint64_t j = y0_t; j < y1_t; ++j) {
    uint64_t y0, y1;
    area_span(j, h, th, y0, y1);
    for (uint64_t i = x0_t; i < x1_t; ++i) {
      uint64_t x0, x1;
      area_span(i, w, tw, x0, x1);
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (uint64_t y = y0; y < y1; ++y) {
        const uint64_t from = (y * w + x0) * 4, to = (y * w + x1) * 4;
        if (to > len) break;
        for (uint64_t p = from; p < to; p += 4) {
          r += pixels[p + ri];
          g += pixels[p + 1];
          b += pixels[p + bi];
          ++n;
        }
      }
      n = std::max<uint64_t>(n, 1);
      uint8_t* o = out.data.data() + (j * tw + i) * 3;
      o[0] = static_cast<uint8_t>(r / n);
      o[1] = static_cast<uint8_t>(g / n);
      o[2] = static_cast<uint8_t>(b / n);
    }
  }
}

Rgb24Frame rgba_to_rgb_scaled(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, uint32_t tw,
                              uint32_t th, bool bgra) {
  Rgb24Frame out;
  out.width = tw;
  out.height = th;
  out.data.assign(size_t{tw} * th * 3, 0);
  if (w == 0 || h == 0 || tw == 0 || th == 0) return out;
  const size_t ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  if (tw == w && th == h) {
    const size_t n = std::min(len / 4, size_t{tw} * th);
    for (size_t i = 0; i < n; ++i) {
      out.data[3 * i] = pixels[4 * i + ri];
      out.data[3 * i + 1] = pixels[4 * i + 1];
      out.data[3 * i + 2] = pixels[4 * i + bi];
    }
    return out;
  }
  scale_block(pixels, len, w, h, bgra, out, 0, 0, tw, th);
  return out;
}

}  // namespace scalar

// ---------------------------------------------------------------------------
// Fast forms: the same formulas, 16 pixels at a time with SSSE3/AVX2 where the
// processor has them (chosen once at run time), the scalar code for the rest
// of each row and on other processors.

namespace {

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") != 0;
  return yes;
}

// Luma of one pixel and chroma of one 2x2 block, exactly as the scalar form.
inline void luma_tail(const uint8_t* rgb, uint8_t* y, size_t from, size_t to) {
  for (size_t x = from; x < to; ++x) y[x] = luma(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
}

inline void chroma_tail(const uint8_t* r0, const uint8_t* r1, uint8_t* uv, size_t from_pair, size_t to_pair) {
  for (size_t c = from_pair; c < to_pair; ++c) {
    const uint8_t* p0 = r0 + 6 * c;
    const uint8_t* p1 = r1 + 6 * c;
    const int32_t R = (p0[0] + p0[3] + p1[0] + p1[3]) >> 2;
    const int32_t G = (p0[1] + p0[4] + p1[1] + p1[4]) >> 2;
    const int32_t B = (p0[2] + p0[5] + p1[2] + p1[5]) >> 2;
    uv[2 * c] = chroma_u(R, G, B);
    uv[2 * c + 1] = chroma_v(R, G, B);
  }
}

// Splits 16 RGB pixels (48 bytes) into their R, G and B bytes.
__attribute__((target("avx2"))) inline void deinterleave16(const uint8_t* p, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const __m128i r0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m128i b0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  r = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, r0), _mm_shuffle_epi8(a1, r1)), _mm_shuffle_epi8(a2, r2));
  g = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, g0), _mm_shuffle_epi8(a1, g1)), _mm_shuffle_epi8(a2, g2));
  b = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, b0), _mm_shuffle_epi8(a1, b1)), _mm_shuffle_epi8(a2, b2));
}

// Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 for 16 pixels in 16-bit lanes:
// the sum stays below 65536, so unsigned 16-bit arithmetic is exact.
__attribute__((target("avx2"))) inline __m128i luma16(__m128i r, __m128i g, __m128i b) {
  const __m256i R = _mm256_cvtepu8_epi16(r), G = _mm256_cvtepu8_epi16(g), B = _mm256_cvtepu8_epi16(b);
  __m256i s = _mm256_mullo_epi16(R, _mm256_set1_epi16(66));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(G, _mm256_set1_epi16(129)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(B, _mm256_set1_epi16(25)));
  s = _mm256_add_epi16(s, _mm256_set1_epi16(128));
  s = _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
  const __m256i packed = _mm256_packus_epi16(s, s);  // per 128-bit lane
  return _mm_unpacklo_epi64(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
}

// Block means of two rows of 16 pixels: 8 values of (a0 + a1 + b0 + b1) >> 2.
__attribute__((target("avx2"))) inline __m128i block_mean(__m128i top, __m128i bottom) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bottom, ones));
  return _mm_srli_epi16(sum, 2);
}

// ((cr R + cg G + cb B + 128) >> 8) + 128 in signed 16-bit lanes: every
// intermediate lies within -28432..28688.
__attribute__((target("avx2"))) inline __m128i chroma8(__m128i R, __m128i G, __m128i B, int16_t cr, int16_t cg,
                                                       int16_t cb) {
  __m128i s = _mm_mullo_epi16(R, _mm_set1_epi16(cr));
  s = _mm_add_epi16(s, _mm_mullo_epi16(G, _mm_set1_epi16(cg)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(B, _mm_set1_epi16(cb)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

// One pair of picture rows (or a lone last row when `r1` is null).
__attribute__((target("avx2"))) void nv12_rows_avx2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1,
                                                    uint8_t* uv, size_t w) {
  const size_t vec = w & ~size_t{15};
  for (size_t x = 0; x < vec; x += 16) {
    __m128i R0, G0, B0;
    deinterleave16(r0 + 3 * x, R0, G0, B0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(R0, G0, B0));
    if (r1 == nullptr) continue;
    __m128i R1, G1, B1;
    deinterleave16(r1 + 3 * x, R1, G1, B1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(R1, G1, B1));
    const __m128i R = block_mean(R0, R1), G = block_mean(G0, G1), B = block_mean(B0, B1);
    const __m128i U = chroma8(R, G, B, -38, -74, 112);
    const __m128i V = chroma8(R, G, B, 112, -94, -18);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_or_si128(U, _mm_slli_epi16(V, 8)));
  }
  luma_tail(r0, y0, vec, w);
  if (r1 == nullptr) return;
  luma_tail(r1, y1, vec, w);
  chroma_tail(r0, r1, uv, vec / 2, w / 2);
}

void nv12_rows_plain(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, size_t w) {
  luma_tail(r0, y0, 0, w);
  if (r1 == nullptr) return;
  luma_tail(r1, y1, 0, w);
  chroma_tail(r0, r1, uv, 0, w / 2);
}

// One row of RGBA from its luma row and chroma row.
void rgba_row_plain(const uint8_t* yrow, const uint8_t* uvrow, uint8_t* out, size_t w) {
  for (size_t x = 0; x < w; ++x) {
    const int32_t C = 298 * (yrow[x] - 16) + 128;
    const int32_t D = uvrow[x & ~size_t{1}] - 128;
    const int32_t E = uvrow[(x & ~size_t{1}) + 1] - 128;
    uint8_t* o = out + 4 * x;
    o[0] = clamp_byte((C + 409 * E) >> 8);
    o[1] = clamp_byte((C - 100 * D - 208 * E) >> 8);
    o[2] = clamp_byte((C + 516 * D) >> 8);
    o[3] = 255;
  }
}

__attribute__((target("avx2"))) void rgba_row_avx2(const uint8_t* yrow, const uint8_t* uvrow, uint8_t* out, size_t w) {
  const size_t vec = w & ~size_t{7};
  const __m256i c16 = _mm256_set1_epi32(16), c128 = _mm256_set1_epi32(128);
  const __m256i k298 = _mm256_set1_epi32(298), k409 = _mm256_set1_epi32(409), k100 = _mm256_set1_epi32(100),
                k208 = _mm256_set1_epi32(208), k516 = _mm256_set1_epi32(516);
  const __m256i zero = _mm256_setzero_si256(), max = _mm256_set1_epi32(255);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (size_t x = 0; x < vec; x += 8) {
    const __m256i Y = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yrow + x)));
    const __m256i UV = _mm256_sub_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(uvrow + x))), c128);
    const __m256i D = _mm256_shuffle_epi32(UV, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256i E = _mm256_shuffle_epi32(UV, _MM_SHUFFLE(3, 3, 1, 1));
    const __m256i C = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(Y, c16), k298), c128);
    __m256i R = _mm256_srai_epi32(_mm256_add_epi32(C, _mm256_mullo_epi32(E, k409)), 8);
    __m256i G = _mm256_srai_epi32(
        _mm256_sub_epi32(_mm256_sub_epi32(C, _mm256_mullo_epi32(D, k100)), _mm256_mullo_epi32(E, k208)), 8);
    __m256i B = _mm256_srai_epi32(_mm256_add_epi32(C, _mm256_mullo_epi32(D, k516)), 8);
    R = _mm256_min_epi32(_mm256_max_epi32(R, zero), max);
    G = _mm256_min_epi32(_mm256_max_epi32(G, zero), max);
    B = _mm256_min_epi32(_mm256_max_epi32(B, zero), max);
    const __m256i px = _mm256_or_si256(_mm256_or_si256(R, _mm256_slli_epi32(G, 8)),
                                       _mm256_or_si256(_mm256_slli_epi32(B, 16), alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), px);
  }
  // The rest of the row, one pixel at a time (vec is even, so chroma pairs stay aligned).
  rgba_row_plain(yrow + vec, uvrow + vec, out + 4 * vec, w - vec);
}

// Exact division of a block sum by its pixel count n: for sums up to 255 n
// with n below RECIPROCAL_LIMIT, (s * (floor(2^32 / n) + 1)) >> 32 == s / n.
constexpr uint64_t RECIPROCAL_LIMIT = 4096;

inline uint32_t divide(uint32_t s, uint64_t m) { return static_cast<uint32_t>((s * m) >> 32); }

// column[k] = row[k] (first row of a span) or column[k] += row[k], n bytes.
__attribute__((target("avx2"))) void add_row_avx2(const uint8_t* row, uint32_t* column, size_t n, bool first) {
  const size_t vec = n & ~size_t{7};
  for (size_t k = 0; k < vec; k += 8) {
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k)));
    __m256i* c = reinterpret_cast<__m256i*>(column + k);
    _mm256_storeu_si256(c, first ? v : _mm256_add_epi32(_mm256_loadu_si256(c), v));
  }
  for (size_t k = vec; k < n; ++k) column[k] = (first ? 0 : column[k]) + row[k];
}

void add_row_plain(const uint8_t* row, uint32_t* column, size_t n, bool first) {
  for (size_t k = 0; k < n; ++k) column[k] = (first ? 0 : column[k]) + row[k];
}

// One target row from the column sums: each target pixel is the sum over its
// column span divided by the pixel count (rows * span width).
void spans_plain(const uint32_t* column, const uint32_t* x0, const uint32_t* x1, const uint64_t* reciprocal,
                 uint64_t rows, size_t tw, size_t ri, size_t bi, uint8_t* o) {
  for (size_t i = 0; i < tw; ++i) {
    uint32_t r = 0, g = 0, b = 0;
    for (const uint32_t* c = column + size_t{x0[i]} * 4; c < column + size_t{x1[i]} * 4; c += 4) {
      r += c[ri];
      g += c[1];
      b += c[bi];
    }
    const uint64_t m = reciprocal[rows * (x1[i] - x0[i])];
    o[3 * i] = static_cast<uint8_t>(divide(r, m));
    o[3 * i + 1] = static_cast<uint8_t>(divide(g, m));
    o[3 * i + 2] = static_cast<uint8_t>(divide(b, m));
  }
}

// The same with the four sums of a pixel in one register: a shift when the
// pixel count is a power of two (1, 2 and 4 for the usual downscales), else
// 64-bit products that give the same quotients as divide(); the one-pixel
// case (m = 2^32 + 1) is always a shift.
__attribute__((target("avx2"))) inline __m128i span_pixel(const uint32_t* column, uint32_t x0, uint32_t x1,
                                                          uint64_t n, const uint64_t* reciprocal, size_t ri,
                                                          size_t bi) {
  const __m128i odd = _mm_setr_epi32(0, -1, 0, -1);
  const __m128i pick = _mm_setr_epi8(static_cast<char>(ri * 4), 4, static_cast<char>(bi * 4), -1, -1, -1, -1, -1,
                                     -1, -1, -1, -1, -1, -1, -1, -1);
  __m128i sum = _mm_setzero_si128();
  for (const uint32_t* c = column + size_t{x0} * 4; c < column + size_t{x1} * 4; c += 4) {
    sum = _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  }
  if ((n & (n - 1)) == 0) {  // a power of two: the quotient is a shift
    const int shift = __builtin_ctzll(n);
    return _mm_shuffle_epi8(_mm_srl_epi32(sum, _mm_cvtsi32_si128(shift)), pick);
  }
  const uint64_t m = reciprocal[n];
  const __m128i m_lo = _mm_set1_epi64x(static_cast<long long>(m & 0xFFFFFFFFu));
  const __m128i even = _mm_mul_epu32(sum, m_lo);
  const __m128i high = _mm_mul_epu32(_mm_srli_epi64(sum, 32), m_lo);
  const __m128i q = _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(high, odd));
  return _mm_shuffle_epi8(q, pick);
}

__attribute__((target("avx2"))) void spans_avx2(const uint32_t* column, const uint32_t* x0, const uint32_t* x1,
                                                const uint64_t* reciprocal, uint64_t rows, size_t tw, size_t ri,
                                                size_t bi, uint8_t* o) {
  if (tw == 0) return;
  for (size_t i = 0; i + 1 < tw; ++i) {
    // Four bytes out; the fourth is overwritten by the next pixel.
    _mm_storeu_si32(o + 3 * i, span_pixel(column, x0[i], x1[i], rows * (x1[i] - x0[i]), reciprocal, ri, bi));
  }
  const size_t i = tw - 1;
  const int last = _mm_cvtsi128_si32(span_pixel(column, x0[i], x1[i], rows * (x1[i] - x0[i]), reciprocal, ri, bi));
  std::memcpy(o + 3 * i, &last, 3);
}

// Column sums in 16-bit lanes for spans of at most 256 rows (255 * 256 <
// 65536): column[k] = sum over rows [y0, y1) of byte k of rows n bytes long.
__attribute__((target("avx2"))) void add_rows16_avx2(const uint8_t* pixels, size_t n, uint64_t y0, uint64_t y1,
                                                     uint16_t* column) {
  const size_t vec = n & ~size_t{15};
  for (size_t k = 0; k < vec; k += 16) {
    __m256i acc = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + y0 * n + k)));
    for (uint64_t y = y0 + 1; y < y1; ++y) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + y * n + k));
      acc = _mm256_add_epi16(acc, _mm256_cvtepu8_epi16(v));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(column + k), acc);
  }
  for (size_t k = vec; k < n; ++k) {
    uint32_t s = 0;
    for (uint64_t y = y0; y < y1; ++y) s += pixels[y * n + k];
    column[k] = static_cast<uint16_t>(s);
  }
}

// Column sums of source pixels x[0] + k .. x[3] + k, 16-bit lanes, in order.
__attribute__((target("avx2"))) inline __m256i column_quad(const uint16_t* c, const uint32_t* x, uint32_t k) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + (size_t{x[0]} + k) * 4));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + (size_t{x[2]} + k) * 4));
  const __m128i lo2 =
      _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(lo), reinterpret_cast<const double*>(c + (size_t{x[1]} + k) * 4)));
  const __m128i hi2 =
      _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(hi), reinterpret_cast<const double*>(c + (size_t{x[3]} + k) * 4)));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo2), hi2, 1);
}

// One target row from 16-bit column sums when every span is `narrow` or
// narrow + 1 pixels wide (wide[i] all ones for the latter) and covers at most
// 16 pixels in all: sums stay below 255 * 16 and (s * (floor(2^16 / n) + 1))
// >> 16 == s / n there (the one-pixel multiplier 2^16 + 1 adds s itself).
// Four target pixels per step; the column holds one pixel past the picture
// for the masked extra pixel of a narrow span.
__attribute__((target("avx2"))) void even_spans16_avx2(const uint16_t* column, const uint32_t* x0,
                                                       const uint64_t* wide, uint32_t narrow, uint64_t rows,
                                                       size_t tw, size_t ri, size_t bi, uint8_t* o) {
  const uint32_t nn = static_cast<uint32_t>(rows * narrow), nw = static_cast<uint32_t>(rows * (narrow + 1));
  const __m256i m_narrow = _mm256_set1_epi16(static_cast<int16_t>((65536u / nn + 1) & 0xFFFFu));
  const __m256i m_wide = _mm256_set1_epi16(static_cast<int16_t>((65536u / nw + 1) & 0xFFFFu));
  const __m256i h_narrow = _mm256_set1_epi16(nn == 1 ? -1 : 0);
  const __m128i pick = _mm_setr_epi8(static_cast<char>(ri), 1, static_cast<char>(bi), static_cast<char>(4 + ri), 5,
                                     static_cast<char>(4 + bi), static_cast<char>(8 + ri), 9,
                                     static_cast<char>(8 + bi), static_cast<char>(12 + ri), 13,
                                     static_cast<char>(12 + bi), -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 4 <= tw; i += 4) {
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wide + i));
    __m256i s = column_quad(column, x0 + i, 0);
    for (uint32_t k = 1; k < narrow; ++k) s = _mm256_add_epi16(s, column_quad(column, x0 + i, k));
    s = _mm256_add_epi16(s, _mm256_and_si256(column_quad(column, x0 + i, narrow), mask));
    const __m256i m = _mm256_blendv_epi8(m_narrow, m_wide, mask);
    const __m256i h = _mm256_andnot_si256(mask, h_narrow);
    const __m256i q = _mm256_add_epi16(_mm256_mulhi_epu16(s, m), _mm256_and_si256(s, h));
    // Bytes of pixels i, i+1 in the low lane and i+2, i+3 in the high lane.
    const __m256i bytes = _mm256_packus_epi16(q, q);
    const __m128i px = _mm_shuffle_epi8(
        _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)), pick);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 3 * i), px);
    _mm_storeu_si32(o + 3 * i + 8, _mm_srli_si128(px, 8));
  }
  for (; i < tw; ++i) {
    const uint32_t n = narrow + (wide[i] != 0 ? 1 : 0);
    uint32_t r = 0, g = 0, b = 0;
    for (const uint16_t* c = column + size_t{x0[i]} * 4; c < column + (size_t{x0[i]} + n) * 4; c += 4) {
      r += c[ri];
      g += c[1];
      b += c[bi];
    }
    const uint32_t d = static_cast<uint32_t>(rows * n);
    o[3 * i] = static_cast<uint8_t>(r / d);
    o[3 * i + 1] = static_cast<uint8_t>(g / d);
    o[3 * i + 2] = static_cast<uint8_t>(b / d);
  }
}

}  // namespace

void rgb_to_nv12(const uint8_t* rgb, size_t len, uint32_t width, uint32_t height,
                 std::vector<uint8_t>& out) {
  const size_t w = width, h = height;
  out.assign(nv12_size(width, height), 128);
  if (w == 0 || h == 0 || len / 3 < w * h) return;
  auto rows = have_avx2() ? nv12_rows_avx2 : nv12_rows_plain;
  uint8_t* luma_plane = out.data();
  uint8_t* uv = out.data() + w * h;
  const bool chroma = w >= 2;
  for (size_t r = 0; r + 1 < h; r += 2) {
    const uint8_t* top = rgb + r * w * 3;
    if (chroma) {
      rows(top, top + w * 3, luma_plane + r * w, luma_plane + (r + 1) * w, uv + (r / 2) * w, w);
    } else {
      luma_tail(top, luma_plane + r * w, 0, w);
      luma_tail(top + w * 3, luma_plane + (r + 1) * w, 0, w);
    }
  }
  if (h & 1) rows(rgb + (h - 1) * w * 3, nullptr, luma_plane + (h - 1) * w, nullptr, nullptr, w);
}

bool nv12_to_rgba(const uint8_t* nv12, size_t len, uint32_t width, uint32_t height, size_t stride,
                  uint32_t luma_rows, std::vector<uint8_t>& out) {
  size_t chroma = 0;
  if (!nv12_geometry(len, width, height, stride, luma_rows, chroma)) return false;
  const size_t w = width, h = height;
  out.resize(w * h * 4);
  auto row = have_avx2() ? rgba_row_avx2 : rgba_row_plain;
  for (size_t y = 0; y < h; ++y) row(nv12 + y * stride, nv12 + chroma + (y / 2) * stride, out.data() + y * w * 4, w);
  return true;
}

Rgb24Frame rgba_to_rgb_scaled(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, uint32_t tw,
                              uint32_t th, bool bgra) {
  // Short inputs, copies and very large areas take the plain path.
  const bool complete = size_t{w} * h <= len / 4;
  const uint64_t max_w = (uint64_t{w} + tw - 1) / (tw ? tw : 1) + 1;
  const uint64_t max_h = (uint64_t{h} + th - 1) / (th ? th : 1) + 1;
  if (!complete || w == 0 || h == 0 || tw == 0 || th == 0 || (tw == w && th == h) ||
      max_w * max_h >= RECIPROCAL_LIMIT) {
    return scalar::rgba_to_rgb_scaled(pixels, len, w, h, tw, th, bgra);
  }
  Rgb24Frame out;
  out.width = tw;
  out.height = th;
  out.data.resize(size_t{tw} * th * 3);
  const size_t ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  std::vector<uint32_t> x0(tw), x1(tw);
  for (uint64_t i = 0; i < tw; ++i) {
    uint64_t a, b;
    area_span(i, w, tw, a, b);
    x0[i] = static_cast<uint32_t>(a);
    x1[i] = static_cast<uint32_t>(b);
  }
  // Column sums of the rows of one target row (all four bytes of each pixel),
  // then the spans of each target column.
  //
  // Spans made by area_span are `narrow` or narrow + 1 pixels wide; a target
  // row covers at most max_h - 1 rows. When no span covers more than 16
  // pixels, all of it fits 16-bit lanes, four target pixels per step.
  uint32_t narrow = x1[0] - x0[0];
  for (size_t i = 0; i < tw; ++i) narrow = std::min(narrow, x1[i] - x0[i]);
  bool even = true;
  std::vector<uint64_t> wide(tw);
  for (size_t i = 0; i < tw; ++i) {
    even = even && x1[i] - x0[i] <= narrow + 1;
    wide[i] = x1[i] - x0[i] > narrow ? ~uint64_t{0} : 0;
  }
  if (have_avx2() && even && (max_h - 1) * (narrow + 1) <= 16) {
    std::vector<uint16_t> sums((size_t{w} + 1) * 4);  // one pixel past the row
    for (uint64_t j = 0; j < th; ++j) {
      uint64_t y0, y1;
      area_span(j, h, th, y0, y1);
      add_rows16_avx2(pixels, size_t{w} * 4, y0, y1, sums.data());
      even_spans16_avx2(sums.data(), x0.data(), wide.data(), narrow, y1 - y0, tw, ri, bi,
                        out.data.data() + j * tw * 3);
    }
    return out;
  }
  // Otherwise 32-bit sums; they stay below 255 * 4096.
  std::vector<uint64_t> reciprocal(RECIPROCAL_LIMIT);
  for (uint64_t n = 1; n < RECIPROCAL_LIMIT; ++n) reciprocal[n] = (uint64_t{1} << 32) / n + 1;
  std::vector<uint32_t> column(size_t{w} * 4);
  auto add_row = have_avx2() ? add_row_avx2 : add_row_plain;
  auto spans = have_avx2() ? spans_avx2 : spans_plain;
  for (uint64_t j = 0; j < th; ++j) {
    uint64_t y0, y1;
    area_span(j, h, th, y0, y1);
    for (uint64_t y = y0; y < y1; ++y) add_row(pixels + y * w * 4, column.data(), size_t{w} * 4, y == y0);
    uint8_t* o = out.data.data() + j * tw * 3;
    spans(column.data(), x0.data(), x1.data(), reciprocal.data(), y1 - y0, tw, ri, bi, o);
  }
  return out;
}

bool rgba_to_rgb_scaled_area(const uint8_t* pixels, size_t len, uint32_t w, uint32_t h, bool bgra, Rgb24Frame& out,
                             uint32_t x, uint32_t y, uint32_t rw, uint32_t rh) {
  const uint64_t tw = out.width, th = out.height;
  if (w == 0 || h == 0 || size_t{w} * h > len / 4 || out.data.size() != tw * th * 3 || uint64_t{x} + rw > tw ||
      uint64_t{y} + rh > th) {
    return false;
  }
  if (tw != w || th != h) {
    scalar::scale_block(pixels, len, w, h, bgra, out, x, y, uint64_t{x} + rw, uint64_t{y} + rh);
    return true;
  }
  const size_t ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  for (uint64_t j = y; j < uint64_t{y} + rh; ++j) {
    const uint8_t* src = pixels + (j * w + x) * 4;
    uint8_t* dst = out.data.data() + (j * tw + x) * 3;
    for (uint32_t i = 0; i < rw; ++i) {
      dst[3 * i] = src[4 * i + ri];
      dst[3 * i + 1] = src[4 * i + 1];
      dst[3 * i + 2] = src[4 * i + bi];
    }
  }
  return true;
}

}  // namespace qx
