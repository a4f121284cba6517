/*
 * Moves codec work through pairs of queues: the owner pushes jobs into one, a thread started by
 * the constructor takes them out and pushes results into the other, which the owner empties
 * through try_result. Encoder jobs pass through run_send_job, which takes the encoder with the job
 * and returns it in the result, while decoders stay in a map local to the decode thread. Besides
 * its queues, a decode worker shares an atomic backlog counter with its thread; the list of peers
 * waiting for a key frame is touched on the caller's side only.
 */
#include "meetclient/video_workers.h"

#include <algorithm>

#include <fmt/format.h>

#include "media/pixel_convert.h"

namespace qx {

namespace {

SharedPicture convert_preview(const CaptureFrame& frame) {
  auto picture = std::make_shared<DecodedPicture>();
  // Source and target size are the same, so this changes the pixel format without scaling. A
  // failed conversion gives null, which the result carries as "no preview".
  if (!nv12_to_rgba(frame.nv12.data(), frame.nv12.size(), frame.width, frame.height, frame.width, frame.height,
                    picture->rgba))
    return nullptr;
  picture->width = frame.width;
  picture->height = frame.height;
  return picture;
}

}  // namespace

SendResult run_send_job(std::variant<CreateEncoderJob, EncodeJob> job, const Sender<meet::EncodedFrame>& tx) {
  SendResult out;
  if (auto* create = std::get_if<CreateEncoderJob>(&job)) {
    out.generation = create->generation;
    out.create = true;
    const auto& s = create->settings;
    auto encoder = vt_encoder_new(s.width, s.height, s.fps, s.bit_rate);
    if (!encoder) {
      out.error = fmt::format("H.264-Kodierer: {}", encoder.error());
      return out;
    }
    H264Encoder wrapped;
    wrapped.vt = std::move(*encoder);
    wrapped.width = s.width;
    wrapped.height = s.height;
    out.encoder = std::move(wrapped);
    return out;
  }
  auto& e = std::get<EncodeJob>(job);
  out.generation = e.generation;
  auto units = h264_encode_nv12(e.encoder, e.frame.nv12.data(), e.frame.nv12.size());
  if (units) {
    for (auto& unit : *units) (void)tx.send(std::move(unit.data));
    out.sent = true;
  } else {
    out.error = units.error();
  }
  // With sent_before 9 and preview_every 10, a successful encode counts 10 and makes a preview, a
  // failed one stays at 9 and makes none. The lower bound of 1 keeps a zero preview_every from
  // dividing by zero.
  const std::uint64_t count = e.sent_before + (out.sent ? 1 : 0);
  const std::uint64_t every = std::max<std::uint64_t>(e.preview_every, 1);
  if (count % every == 0) out.preview = convert_preview(e.frame);
  // The encoder goes back after a failed encode too, otherwise the owner would have none for its
  // next job.
  out.encoder = std::move(e.encoder);
  return out;
}

SendWorker::SendWorker(Sender<meet::EncodedFrame> tx, const char* thread_name) {
  auto [job_tx, job_rx] = make_queue<SendJob>();
  auto [result_tx, result_rx] = make_queue<SendResult>();
  jobs_ = std::move(job_tx);
  results_ = std::move(result_rx);
  // The thread takes over its queue ends by move, but thread_name is captured as a bare pointer,
  // so the string has to live until the thread has named itself.
  thread_ = std::thread([jobs = std::move(job_rx), results = std::move(result_tx), tx = std::move(tx),
                         thread_name]() mutable {
    name_this_thread(thread_name);
    while (auto job = jobs.recv()) {
      if (auto* create = std::get_if<CreateEncoderJob>(&*job))
        results.send(run_send_job(std::move(*create), tx));
      else if (auto* encode = std::get_if<EncodeJob>(&*job))
        results.send(run_send_job(std::move(*encode), tx));
      // ReleasePicture, ReleaseEncoder: what they hold goes with the job, here.
    }
  });
}

SendWorker& SendWorker::operator=(SendWorker&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined first: assigning to a std::thread that is still joinable ends
    // the program.
    release();
    jobs_ = std::move(other.jobs_);
    results_ = std::move(other.results_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void SendWorker::release() {
  // Closing comes before the join, because the thread may be blocked in recv and would otherwise
  // never leave its loop.
  jobs_.close();
  jobs_ = Sender<SendJob>();
  if (thread_.joinable()) thread_.join();
  results_ = Receiver<SendResult>();
}

DecodeWorker::DecodeWorker(const char* thread_name) {
  auto [job_tx, job_rx] = make_queue<DecodeWork>();
  auto [result_tx, result_rx] = make_queue<DecodeResult>();
  jobs_ = std::move(job_tx);
  results_ = std::move(result_rx);
  backlog_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  thread_ = std::thread([jobs = std::move(job_rx), results = std::move(result_tx), backlog = backlog_,
                         thread_name]() mutable {
    name_this_thread(thread_name);
    DecoderMap map;
    while (auto work = jobs.recv()) {
      if (auto* forget = std::get_if<ForgetStream>(&*work)) {
        remove_stream_decoder(map, forget->peer);
        results.send(DecodeResult{forget->peer, nullptr, true, map.total_decoded, map.last_error});
        continue;
      }
      if (std::holds_alternative<ReleasePicture>(*work)) continue;
      auto& job = std::get<DecodeJob>(*work);
      // Comparing the peer's count before and after the call tells whether this unit produced a
      // picture; an entry in map.pictures alone may stem from an earlier unit. The contains test
      // keeps operator[] from adding an entry.
      const std::uint64_t before = map.decoded.contains(job.peer) ? map.decoded[job.peer] : 0;
      decode_stream_frame(map, job.peer, job.data.data(), job.data.size());
      auto it = map.pictures.find(job.peer);
      const std::uint64_t after = map.decoded.contains(job.peer) ? map.decoded[job.peer] : 0;
      if (after != before && it != map.pictures.end())
        results.send(DecodeResult{job.peer, std::make_shared<const DecodedPicture>(it->second), false,
                                  map.total_decoded, map.last_error});
      else if (!map.last_error.empty())
        results.send(DecodeResult{job.peer, nullptr, false, map.total_decoded, map.last_error});
      backlog->fetch_sub(1);  // after the result is on its way
    }
  });
}

DecodeWorker& DecodeWorker::operator=(DecodeWorker&& other) noexcept {
  if (this != &other) {
    release();
    jobs_ = std::move(other.jobs_);
    results_ = std::move(other.results_);
    backlog_ = std::move(other.backlog_);
    waiting_for_key_ = std::move(other.waiting_for_key_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

bool DecodeWorker::submit(std::uint64_t peer, std::vector<std::uint8_t> data, bool keyframe) {
  // This also protects the backlog_ access below, since backlog_ is null in a default-constructed
  // worker.
  if (!jobs_) return false;
  auto waiting = std::find(waiting_for_key_.begin(), waiting_for_key_.end(), peer);
  if (waiting != waiting_for_key_.end()) {
    if (!keyframe) return false;
    waiting_for_key_.erase(waiting);
  }
  // With 90 units pending, the next one is dropped and its peer marked, even if it is a key frame
  // that has just lifted the mark above.
  if (backlog_->load() >= DECODE_BACKLOG_MAX) {
    waiting_for_key_.push_back(peer);
    return false;
  }
  // Counted before sending, so that the worker's decrement cannot come first and wrap the unsigned
  // counter below zero.
  backlog_->fetch_add(1);
  if (!jobs_.send(DecodeJob{peer, std::move(data)})) {
    backlog_->fetch_sub(1);
    return false;
  }
  return true;
}

void SendWorker::release_picture(SharedPicture picture) const {
  if (picture) (void)jobs_.send(ReleasePicture{std::move(picture)});
}

void SendWorker::release_encoder(std::optional<H264Encoder>& encoder) const {
  if (encoder) (void)jobs_.send(ReleaseEncoder{std::move(*encoder)});
  // Moving out of an optional leaves it engaged, so the reset is what makes it empty for the
  // caller.
  encoder.reset();
}

void DecodeWorker::release_picture(SharedPicture picture) const {
  if (picture) (void)jobs_.send(ReleasePicture{std::move(picture)});
}

void DecodeWorker::forget(std::uint64_t peer) {
  std::erase(waiting_for_key_, peer);
  (void)jobs_.send(ForgetStream{peer});
}

void DecodeWorker::release() {
  jobs_.close();
  jobs_ = Sender<DecodeWork>();
  if (thread_.joinable()) thread_.join();
  results_ = Receiver<DecodeResult>();
}

}  // namespace qx
