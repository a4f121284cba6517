// libx264 encoder and h264 decoder sessions through libavcodec.
#include "platform/avcodec_h264.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

namespace qx::av {

namespace {

// Encoder threads: enough for 1080p in real time without taking the machine.
constexpr int ENCODER_THREADS = 4;

// libav writes its progress and statistics to standard error, where the
// command-line modes keep their own lines; only real errors stay visible.
void quiet_library_log() {
  // The log level is process-wide, so it is set once, by whichever session opens first, and later
  // opens leave it alone.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoder

struct Encoder::Impl {
  // Impl owns these raw libav objects. They start as null so that open can return at any failed
  // step and the destructor frees just what was allocated; the libav free functions accept null.
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;

  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here rather than in the header because unique_ptr can only delete Impl where its full
// definition is visible.
Encoder::~Encoder() = default;

// Builds the session in a local Impl and wraps it in an Encoder only after every step has
// succeeded. The context fields must be set before avcodec_open2, which reads them.
Result<std::unique_ptr<Encoder>> Encoder::open(const EncoderSettings& s) {
  quiet_library_log();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return fail(fmt::format("libx264-Kodierer nicht verfuegbar ({})", AVERROR_ENCODER_NOT_FOUND));
  auto impl = std::make_unique<Impl>();
  impl->width = s.width;
  impl->height = s.height;
  impl->ctx = avcodec_alloc_context3(codec);
  impl->packet = av_packet_alloc();
  if (impl->ctx == nullptr || impl->packet == nullptr) {
    return fail(fmt::format("libx264-Kodierer nicht verfuegbar ({})", AVERROR(ENOMEM)));
  }
  // Keeps the denominator of time_base above zero even when the settings carry 0.
  const int fps = static_cast<int>(std::clamp<uint32_t>(s.fps, 1, 1000));
  AVCodecContext* c = impl->ctx;
  c->width = static_cast<int>(s.width);
  c->height = static_cast<int>(s.height);
  c->pix_fmt = AV_PIX_FMT_NV12;
  // One pts step is one picture: at 30 fps, pts 30 lies one second after pts 0.
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  // A key picture comes at least every two seconds, 60 pictures at 30 fps, besides those forced
  // through encode.
  c->gop_size = 2 * fps;
  // Without B-frames, packets leave in the order the pictures came in.
  c->max_b_frames = 0;
  c->bit_rate = s.bit_rate;
  // These four values describe the samples to the decoder; encode copies the samples unchanged, so
  // the input must already be BT.601 video range.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  c->thread_count = ENCODER_THREADS;

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "veryfast", 0);
  // zerolatency switches off lookahead and frame buffering, so encode can normally collect a
  // picture's packet in the same call.
  av_dict_set(&opts, "tune", "zerolatency", 0);
  av_dict_set(&opts, "profile", "baseline", 0);
  av_dict_set(&opts, "forced-idr", "1", 0);
  const int rc = avcodec_open2(c, codec, &opts);
  // avcodec_open2 leaves unused entries in the dictionary, so it is freed before the result is
  // checked, on success and failure alike.
  av_dict_free(&opts);
  if (rc < 0) return fail(fmt::format("libx264-Kodierer nicht verfuegbar ({})", rc));

  impl->frame = av_frame_alloc();
  if (impl->frame == nullptr) return fail(fmt::format("Pixelpuffer nicht angelegt ({})", AVERROR(ENOMEM)));
  impl->frame->format = AV_PIX_FMT_NV12;
  impl->frame->width = c->width;
  impl->frame->height = c->height;
  impl->frame->color_range = AVCOL_RANGE_MPEG;
  impl->frame->colorspace = AVCOL_SPC_SMPTE170M;
  // Needs format, width and height set beforehand. Alignment 0 lets libav choose, so the rows may
  // be longer than the picture is wide.
  const int fb = av_frame_get_buffer(impl->frame, 0);
  if (fb < 0) return fail(fmt::format("Pixelpuffer nicht angelegt ({})", fb));
  return std::unique_ptr<Encoder>(new Encoder(std::move(impl)));
}

// Fills the one reused frame, sends it and drains the session. The planes must cover the size
// given to open, as no size comes with the picture. A null plane is skipped.
Result<std::vector<EncodedPacket>> Encoder::encode(const Nv12Planes& picture, int64_t pts, bool force_key) {
  Impl& m = *impl_;
  AVFrame* f = m.frame;
  // The codec may still hold a reference to the buffer from an earlier call; this then gives the
  // frame its own copy. The data pointers can change here, so they are read afterwards.
  if (av_frame_make_writable(f) < 0) return fail("Pixelpuffer laesst sich nicht sperren");
  const size_t w = m.width, h = m.height;
  if (picture.y != nullptr) {
    // Copied row by row because source and frame strides may differ; only the w visible bytes of
    // each row are taken.
    for (size_t row = 0; row < h; ++row) {
      std::memcpy(f->data[0] + row * static_cast<size_t>(f->linesize[0]), picture.y + row * picture.y_stride, w);
    }
  }
  if (picture.uv != nullptr) {
    // NV12 chroma has half the rows but full row length, since U and V bytes alternate: 640x480
    // means 240 rows of 640 bytes. This relies on even sizes.
    for (size_t row = 0; row < h / 2; ++row) {
      std::memcpy(f->data[1] + row * static_cast<size_t>(f->linesize[1]), picture.uv + row * picture.uv_stride, w);
    }
  }
  f->pts = pts;
  // Both fields are written on every call because the frame is reused; otherwise one forced key
  // picture would make all later ones key pictures too.
  f->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->key_frame = force_key ? 1 : 0;
  const int sent = avcodec_send_frame(m.ctx, f);
  if (sent < 0) return fail(fmt::format("EncodeFrame: {}", sent));

  std::vector<EncodedPacket> packets;
  for (;;) {
    const int rc = avcodec_receive_packet(m.ctx, m.packet);
    // EAGAIN is the normal end: the codec wants another picture first. The result may then be
    // empty without being an error.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return fail(fmt::format("Kodierer meldet {}", rc));
    EncodedPacket p;
    // The bytes are copied because the packet's buffer is released below and the packet is reused.
    p.data.assign(m.packet->data, m.packet->data + m.packet->size);
    p.key = (m.packet->flags & AV_PKT_FLAG_KEY) != 0;
    packets.push_back(std::move(p));
    av_packet_unref(m.packet);
  }
  return packets;
}

// ---------------------------------------------------------------------------
// Decoder

struct Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  // incoming receives each picture from the codec; newest holds the last complete one and backs
  // the pointers that decode hands out.
  AVFrame* incoming = nullptr;
  AVFrame* newest = nullptr;

  ~Impl() {
    av_frame_free(&newest);
    av_frame_free(&incoming);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::~Decoder() = default;

// Empty parameter sets are accepted; the codec then starts without extradata.
Result<std::unique_ptr<Decoder>> Decoder::open(std::span<const uint8_t> parameter_sets) {
  quiet_library_log();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return fail(fmt::format("Dekodierer nicht verfuegbar ({})", AVERROR_DECODER_NOT_FOUND));
  auto impl = std::make_unique<Impl>();
  impl->ctx = avcodec_alloc_context3(codec);
  impl->packet = av_packet_alloc();
  impl->incoming = av_frame_alloc();
  impl->newest = av_frame_alloc();
  if (impl->ctx == nullptr || impl->packet == nullptr || impl->incoming == nullptr || impl->newest == nullptr) {
    return fail(fmt::format("Dekodierer nicht verfuegbar ({})", AVERROR(ENOMEM)));
  }
  AVCodecContext* c = impl->ctx;
  // Frame threading would hold pictures back by some calls; one thread together with the low-delay
  // flag avoids that.
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (!parameter_sets.empty()) {
    // Must come from libav's allocator, because avcodec_free_context frees it. The zeroed padding
    // is required as libav's bit readers may read beyond the end.
    c->extradata = static_cast<uint8_t*>(av_mallocz(parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (c->extradata == nullptr) return fail(fmt::format("Dekodierer nicht verfuegbar ({})", AVERROR(ENOMEM)));
    std::memcpy(c->extradata, parameter_sets.data(), parameter_sets.size());
    c->extradata_size = static_cast<int>(parameter_sets.size());
  }
  const int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) return fail(fmt::format("Dekodierer nicht verfuegbar ({})", rc));
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl)));
}

// Copies the unit into a packet, sends it and drains the decoder. The returned planes point into
// newest without a copy, so they also end with the Decoder itself.
Result<std::optional<Yuv420Picture>> Decoder::decode(std::span<const uint8_t> unit) {
  Impl& m = *impl_;
  // libav takes packet sizes as int and adds padding, so larger units are refused before the cast
  // could truncate them.
  if (unit.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return fail(fmt::format("Blockpuffer: {}", AVERROR(EINVAL)));
  }
  const int alloc = av_new_packet(m.packet, static_cast<int>(unit.size()));
  if (alloc < 0) return fail(fmt::format("Blockpuffer: {}", alloc));
  std::memcpy(m.packet->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(m.ctx, m.packet);
  // Released before the result is checked, so a rejected unit leaves nothing behind in the reused
  // packet.
  av_packet_unref(m.packet);
  if (sent < 0) return fail(fmt::format("DecodeFrame: {}", sent));

  bool got = false;
  for (;;) {
    const int rc = avcodec_receive_frame(m.ctx, m.incoming);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return fail(fmt::format("Dekodierer meldet {}", rc));
    // Only the newest picture is kept.
    av_frame_unref(m.newest);
    // Moves the reference without copying pixels and leaves incoming empty for the next round. The
    // target must be unreferenced first, or its old buffer would leak.
    av_frame_move_ref(m.newest, m.incoming);
    got = true;
  }
  // newest may still hold a picture from an earlier call; got keeps it from being returned again
  // as new.
  if (!got) return std::optional<Yuv420Picture>{};

  const AVFrame* f = m.newest;
  // Both formats share the same three-plane layout and differ only in value range, which the
  // returned picture does not report.
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
    return fail(fmt::format("unerwartetes Pixelformat {:x}", static_cast<unsigned>(f->format)));
  }
  // libav allows negative strides for bottom-up pictures; converted to size_t they would become
  // huge, so such a picture counts as none.
  if (f->width <= 0 || f->height <= 0 || f->linesize[0] <= 0 || f->linesize[1] <= 0 || f->linesize[2] <= 0) {
    return std::optional<Yuv420Picture>{};
  }
  Yuv420Picture p;
  p.y = f->data[0];
  p.u = f->data[1];
  p.v = f->data[2];
  p.y_stride = static_cast<size_t>(f->linesize[0]);
  p.u_stride = static_cast<size_t>(f->linesize[1]);
  p.v_stride = static_cast<size_t>(f->linesize[2]);
  p.width = static_cast<uint32_t>(f->width);
  p.height = static_cast<uint32_t>(f->height);
  return std::optional<Yuv420Picture>{p};
}

}  // namespace qx::av
