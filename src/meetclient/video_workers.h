// The codec threads of a joined meeting. The meeting client runs on the window thread and
// must never wait for a codec, so every H.264 encode and decode happens here:
//
//   SendWorker     one per outgoing video (camera, shared screen): makes the encoder, encodes
//                  each picture, hands the units to the media thread in order and converts
//                  the own preview. The encoder travels with each job and comes back with
//                  its result, so exactly one thread touches it at a time.
//   DecodeWorker   one per incoming kind (cameras, screens): a decoder per participant; each
//                  new picture comes back as a shared, read-only copy.
//
// Each worker owns its thread: releasing it closes the job queue and joins (the thread
// finishes at most the job in hand).
#ifndef QX_MEETCLIENT_VIDEO_WORKERS_H
#define QX_MEETCLIENT_VIDEO_WORKERS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/queue.h"
#include "media/h264_coder.h"
#include "meet/capture_slots.h"
#include "meet/media_session.h"
#include "meet/stream_decoders.h"

namespace qx {

// A picture shown by the window: own preview or a participant's newest picture.
using SharedPicture = std::shared_ptr<const DecodedPicture>;

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bit_rate = 0;
};

struct CreateEncoderJob {
  std::uint64_t generation = 0;
  EncoderSettings settings;
};
struct EncodeJob {
  std::uint64_t generation = 0;
  H264Encoder encoder;
  CaptureFrame frame;
  // The preview is converted after a successful encode when the count of frames sent so far
  // (this one included) is a multiple of this; after a failed encode when the count before is.
  // 1: every frame.
  std::uint64_t preview_every = 1;
  std::uint64_t sent_before = 0;
};
// A picture the owner no longer needs: released on the worker, so that handing back the
// memory of a large picture never holds up the owner's thread.
struct ReleasePicture {
  SharedPicture picture;
};
// An encoder the owner no longer needs (closing a session takes a while): released on the worker.
struct ReleaseEncoder {
  H264Encoder encoder;
};
using SendJob = std::variant<CreateEncoderJob, EncodeJob, ReleasePicture, ReleaseEncoder>;

struct SendResult {
  std::uint64_t generation = 0;
  bool create = false;                // answer to a CreateEncoderJob
  std::optional<H264Encoder> encoder;  // the encoder back home, or the new one
  std::string error;                   // create: "H.264-Kodierer: {}"; encode: the encoder's text
  bool sent = false;                   // the frame was encoded and its units handed on
  SharedPicture preview;               // the converted own picture, when one was made
};

// Runs one encoder job on the calling thread (what the worker does per job).
SendResult run_send_job(std::variant<CreateEncoderJob, EncodeJob> job, const Sender<meet::EncodedFrame>& tx);

class SendWorker {
 public:
  SendWorker() = default;
  // Starts the thread; units go to `tx` (the media thread's camera or screen queue).
  explicit SendWorker(Sender<meet::EncodedFrame> tx, const char* thread_name);
  SendWorker(SendWorker&&) noexcept = default;
  SendWorker& operator=(SendWorker&& other) noexcept;
  SendWorker(const SendWorker&) = delete;
  SendWorker& operator=(const SendWorker&) = delete;
  ~SendWorker() { release(); }

  bool submit(SendJob job) const { return jobs_.send(std::move(job)); }
  void release_picture(SharedPicture picture) const;
  // Releases the encoder on the worker; leaves `encoder` empty.
  void release_encoder(std::optional<H264Encoder>& encoder) const;
  std::optional<SendResult> try_result() { return results_ ? results_.try_recv() : std::nullopt; }
  explicit operator bool() const { return thread_.joinable(); }
  void release();

 private:
  Sender<SendJob> jobs_;
  Receiver<SendResult> results_;
  std::thread thread_;
};

struct DecodeJob {
  std::uint64_t peer = 0;
  std::vector<std::uint8_t> data;  // one Annex-B access unit
};
struct ForgetStream {
  std::uint64_t peer = 0;
};
using DecodeWork = std::variant<DecodeJob, ForgetStream, ReleasePicture>;

struct DecodeResult {
  std::uint64_t peer = 0;
  SharedPicture picture;  // the new picture, if the unit made one
  bool forgotten = false;  // answer to ForgetStream
  std::uint64_t total_decoded = 0;
  std::string last_error;
};

// At most this many units wait for a decode worker; beyond, a participant's units are
// dropped up to its next key frame (a decoder cannot resume in the middle).
inline constexpr std::uint64_t DECODE_BACKLOG_MAX = 90;

class DecodeWorker {
 public:
  DecodeWorker() = default;
  explicit DecodeWorker(const char* thread_name);
  DecodeWorker(DecodeWorker&&) noexcept = default;
  DecodeWorker& operator=(DecodeWorker&& other) noexcept;
  DecodeWorker(const DecodeWorker&) = delete;
  DecodeWorker& operator=(const DecodeWorker&) = delete;
  ~DecodeWorker() { release(); }

  // Queues a unit, unless the backlog is full or the participant waits for a key frame.
  // False when the unit was dropped.
  bool submit(std::uint64_t peer, std::vector<std::uint8_t> data, bool keyframe);
  void forget(std::uint64_t peer);
  void release_picture(SharedPicture picture) const;
  std::optional<DecodeResult> try_result() { return results_ ? results_.try_recv() : std::nullopt; }
  // Units queued and not yet finished.
  std::uint64_t backlog() const { return backlog_ ? backlog_->load() : 0; }
  explicit operator bool() const { return thread_.joinable(); }
  void release();

 private:
  Sender<DecodeWork> jobs_;
  Receiver<DecodeResult> results_;
  std::shared_ptr<std::atomic<std::uint64_t>> backlog_;
  std::vector<std::uint64_t> waiting_for_key_;  // participants whose units are being dropped
  std::thread thread_;
};

}  // namespace qx

#endif
