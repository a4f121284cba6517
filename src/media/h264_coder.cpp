// H.264 encoder and decoder: session handling and Annex-B unit form.
#include "media/h264_coder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "media/pixel_convert.h"
#include "platform/avcodec_annexb.h"

namespace qx {

namespace {

using Bytes = std::span<const uint8_t>;

// Turns one session packet into our unit form: parameter sets remembered (and
// put in front of a key unit), SEI and delimiters dropped, 4-byte start codes.
std::optional<H264Unit> to_unit(VtEncoder& enc, Bytes packet) {
  std::vector<Bytes> picture;
  bool key = false;
  for (Bytes nal : annexb::split_nal_units(packet)) {
    switch (annexb::nal_type(nal)) {
      case annexb::NAL_SPS:
        enc.sps.assign(nal.begin(), nal.end());
        break;
      case annexb::NAL_PPS:
        enc.pps.assign(nal.begin(), nal.end());
        break;
      case annexb::NAL_SEI:
      case annexb::NAL_DELIMITER:
      case annexb::NAL_FILLER:
        break;
      case annexb::NAL_IDR:
        key = true;
        picture.push_back(nal);
        break;
      default:
        picture.push_back(nal);
        break;
    }
  }
  if (picture.empty()) return std::nullopt;
  H264Unit unit;
  unit.keyframe = key;
  size_t total = 0;
  for (Bytes nal : picture) total += nal.size() + 4;
  unit.data.reserve(total + enc.sps.size() + enc.pps.size() + 8);
  if (key) {
    if (!enc.sps.empty()) annexb::append_nal(unit.data, enc.sps);
    if (!enc.pps.empty()) annexb::append_nal(unit.data, enc.pps);
  }
  for (Bytes nal : picture) annexb::append_nal(unit.data, nal);
  return unit;
}

// Submits one picture given as planes; the session size decides how much is read.
Result<std::vector<H264Unit>> encode_planes(VtEncoder& enc, const av::Nv12Planes& planes) {
  const int64_t pts = static_cast<int64_t>(enc.frame_index);
  ++enc.frame_index;
  auto packets = enc.session->encode(planes, pts, enc.force_keyframe);
  if (!packets) return fail(packets.error());
  // The request is honoured: the submission went through.
  enc.force_keyframe = false;
  std::vector<H264Unit> units;
  for (const av::EncodedPacket& p : *packets) {
    if (auto unit = to_unit(enc, p.data)) units.push_back(std::move(*unit));
  }
  return units;
}

// The planes of an Nv12Frame whose rows are `row` bytes apart.
av::Nv12Planes planes_of(const uint8_t* nv12, size_t row, size_t rows) {
  return av::Nv12Planes{nv12, row, nv12 + row * rows, row};
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoder

Result<VtEncoder> vt_encoder_new(uint32_t width, uint32_t height, uint32_t fps, uint32_t bit_rate) {
  if (width < 16 || height < 16) return fail("Bild zu klein fuer H.264");
  VtEncoder enc;
  enc.width = width & ~uint32_t{1};
  enc.height = height & ~uint32_t{1};
  enc.fps = std::max<uint32_t>(fps, 1);
  av::EncoderSettings settings;
  settings.width = enc.width;
  settings.height = enc.height;
  settings.fps = enc.fps;
  settings.bit_rate = std::max<uint32_t>(bit_rate, 200000);
  auto session = av::Encoder::open(settings);
  if (!session) return fail(session.error());
  enc.session = std::move(*session);
  return enc;
}

Result<std::vector<H264Unit>> vt_encode_frame(VtEncoder& enc, const uint8_t* nv12, size_t len) {
  const size_t needed = size_t{enc.width} * enc.height * 3 / 2;
  if (len < needed) return fail(fmt::format("NV12 zu kurz ({} statt {})", len, needed));
  if (!enc.session) return fail("Kodierer nicht geoeffnet");
  return encode_planes(enc, planes_of(nv12, enc.width, enc.height));
}

Result<H264Encoder> h264_encoder_new(uint32_t width, uint32_t height, uint32_t fps, uint32_t bit_rate) {
  auto vt = vt_encoder_new(width, height, fps, bit_rate);
  if (!vt) return fail("H.264-Kodierer", vt.error());
  H264Encoder enc;
  enc.vt = std::move(*vt);
  enc.width = width;
  enc.height = height;
  return enc;
}

namespace {

// Encodes an Nv12Frame of the wrapper's requested size. With an odd size its
// rows are `width` bytes apart and the session takes the even part of each.
Result<std::vector<H264Unit>> encode_wrapped(H264Encoder& enc, const uint8_t* nv12) {
  if (!enc.vt.session) return fail("kodieren", "Kodierer nicht geoeffnet");
  auto units = encode_planes(enc.vt, planes_of(nv12, enc.width, enc.height));
  if (!units) return fail("kodieren", units.error());
  ++enc.frames;
  return units;
}

}  // namespace

Result<std::vector<H264Unit>> h264_encode_nv12(H264Encoder& enc, const uint8_t* nv12, size_t len) {
  const size_t needed = size_t{enc.width} * enc.height * 3 / 2;
  if (len < needed) return fail(fmt::format("NV12 zu klein: {} statt {}", len, needed));
  return encode_wrapped(enc, nv12);
}

Result<std::vector<H264Unit>> h264_encode_rgb(H264Encoder& enc, const uint8_t* rgb, size_t len) {
  rgb_to_nv12(rgb, len, enc.width, enc.height, enc.nv12);
  return encode_wrapped(enc, enc.nv12.data());
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

// Replaces a remembered parameter set; a change drops the session.
void track_parameter_set(VtDecoder& dec, std::vector<uint8_t>& stored, Bytes nal) {
  if (stored.size() == nal.size() && std::equal(nal.begin(), nal.end(), stored.begin())) return;
  stored.assign(nal.begin(), nal.end());
  dec.session.reset();
}

// Opens the session for the stored SPS and PPS, refusing oversized pictures
// before anything is allocated for them.
Status open_session(VtDecoder& dec) {
  const auto size = annexb::sps_coded_size(dec.sps);
  if (!size) return fail("Formatbeschreibung", "Parametersatz unlesbar");
  if (size->width > MAX_DECODE_SIDE || size->height > MAX_DECODE_SIDE) {
    return fail("Formatbeschreibung", fmt::format("Bild zu gross ({}x{})", size->width, size->height));
  }
  std::vector<uint8_t> sets;
  sets.reserve(dec.sps.size() + dec.pps.size() + 8);
  annexb::append_nal(sets, dec.sps);
  annexb::append_nal(sets, dec.pps);
  auto session = av::Decoder::open(sets);
  if (!session) return fail(session.error());
  dec.session = std::move(*session);
  return {};
}

// Interleaves the decoded 4:2:0 planes into an NV12 buffer (stride S, H luma
// rows, ceil(H/2) chroma rows) and converts it into `rgba`.
bool picture_to_rgba(VtDecoder& dec, const av::Yuv420Picture& p, std::vector<uint8_t>& rgba) {
  const size_t w = p.width, h = p.height;
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t stride = std::max(w + (w & 1), p.y_stride);
  dec.nv12.resize(stride * (h + ch));
  uint8_t* base = dec.nv12.data();
  for (size_t row = 0; row < h; ++row) std::memcpy(base + row * stride, p.y + row * p.y_stride, w);
  for (size_t row = 0; row < ch; ++row) {
    const uint8_t* u = p.u + row * p.u_stride;
    const uint8_t* v = p.v + row * p.v_stride;
    uint8_t* uv = base + (h + row) * stride;
    for (size_t c = 0; c < cw; ++c) {
      uv[2 * c] = u[c];
      uv[2 * c + 1] = v[c];
    }
  }
  return nv12_to_rgba(base, dec.nv12.size(), p.width, p.height, stride, p.height, rgba);
}

}  // namespace

Result<std::optional<PictureSize>> vt_decode(VtDecoder& dec, const uint8_t* data, size_t len,
                                             std::vector<uint8_t>& rgba) {
  using Out = std::optional<PictureSize>;
  std::vector<uint8_t> unit;
  unit.reserve(len + 16);
  for (Bytes nal : annexb::split_nal_units(Bytes(data, len))) {
    switch (annexb::nal_type(nal)) {
      case annexb::NAL_SPS:
        track_parameter_set(dec, dec.sps, nal);
        break;
      case annexb::NAL_PPS:
        track_parameter_set(dec, dec.pps, nal);
        break;
      case annexb::NAL_DELIMITER:
      case annexb::NAL_FILLER:
        break;
      default:
        annexb::append_nal(unit, nal);
        break;
    }
  }
  if (!dec.session) {
    if (dec.sps.empty() || dec.pps.empty()) return Out{};
    if (auto opened = open_session(dec); !opened) return fail(opened.error());
  }
  if (unit.empty()) return Out{};
  auto picture = dec.session->decode(unit);
  if (!picture) return fail(picture.error());
  if (!*picture) return Out{};
  if (!picture_to_rgba(dec, **picture, rgba)) return Out{};
  dec.width = (*picture)->width;
  dec.height = (*picture)->height;
  return Out{PictureSize{dec.width, dec.height}};
}

}  // namespace qx
