// The viewer's picture path: whole JPEG pictures and tiles are decoded into the working
// picture on one picture thread per session, H.264 units on one decoder thread per session;
// the session task only hands them over. Both publish the newest picture into the shared
// state's remote_frame with a strictly increasing number.
//
//   PictureBuffer, PictureCounters, DecoderQueue, PictureThread
//   handle_picture_msg      JpegFrame, DeltaTiles, H264Frame from the host, decoded here
//   start_picture_thread    the session's picture thread
//   queue_picture           a JpegFrame or DeltaTiles for the picture thread
//   ensure_decoder_thread   starts the H.264 decoder thread on first use
//   queue_access_unit       one unit for the decoder thread (also from the direct path)
#ifndef QX_SESSION_PICTURE_H
#define QX_SESSION_PICTURE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/owned_thread.h"
#include "core/queue.h"
#include "core/session_msg.h"
#include "core/shared.h"

namespace qx {

// Largest picture side accepted from the host, before anything is decoded.
inline constexpr std::uint32_t MAX_PICTURE_SIDE = 16384;
// Units waiting for the decoder before non-key units are dropped for a key frame.
inline constexpr std::size_t DECODER_QUEUE_LIMIT = 25;
// JPEG pictures and tile messages waiting for the picture thread before they are dropped and
// a whole picture is asked for.
inline constexpr std::size_t PICTURE_QUEUE_LIMIT = 25;
// Name of the H.264 decoder shown in the viewer status.
inline constexpr const char* H264_DECODER_NAME = "libavcodec H.264";

// Recent picture changes each published picture lists (see RemoteFrame::changes).
inline constexpr std::size_t PICTURE_HISTORY = 8;
// Picture buffers a session keeps: the newest picture, one the window may still be reading and
// one to decode into. A buffer is written only while nobody else holds it.
inline constexpr std::size_t PICTURE_POOL = 3;

// The session's pictures (RGBA, alpha 255). A new picture is decoded into a free buffer that
// is first brought up to date by copying only what changed since it last went out, then the
// buffer itself is handed to the window: no picture is copied whole on its way there.
struct PictureBuffer {
  std::vector<std::shared_ptr<RemoteFrame>> pool;
  std::shared_ptr<RemoteFrame> current;  // the newest picture; empty before the first whole one
  std::vector<PictureChange> history;    // newest first, at most PICTURE_HISTORY
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t count = 0;
  // The newest picture's pixels (empty before the first).
  const std::vector<std::uint8_t>& rgba() const;
};

// Pictures and picture bytes since the last statistics tick.
struct PictureCounters {
  std::uint32_t frames = 0;
  std::uint64_t bytes = 0;
};

struct AccessUnit {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key = false;
  Bytes data;
};

// One session's decoder thread and its queue. Releasing it closes the queue, then joins the
// thread (off the runtime threads).
struct DecoderQueue {
  OwnedThread thread;  // declared first: released after the sender has closed the queue
  Sender<AccessUnit> sender;
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> awaiting_key_frame = std::make_shared<std::atomic<bool>>(false);
};

// A picture message from the host; any other kind is ignored.
// Starts the decoder thread when `decoder` is empty.
void handle_picture_msg(SessionMsg&& message, PictureBuffer& picture, PictureCounters& counters,
                        std::shared_ptr<DecoderQueue>& decoder, const SharedHandle& shared);
// The same for a message that arrived earlier (the picture statistics start there).
void handle_picture_msg(SessionMsg&& message, std::chrono::steady_clock::time_point arrived, PictureBuffer& picture,
                        PictureCounters& counters, std::shared_ptr<DecoderQueue>& decoder, const SharedHandle& shared);

struct PictureWork {
  SessionMsg message;
  std::chrono::steady_clock::time_point arrived;
};

// One session's picture thread: it owns the session's picture buffer and decodes the queued
// JPEG pictures and tiles in their order, counting them into frames_counted and
// bytes_received. Releasing it closes the queue, then joins the thread (off the runtime
// threads).
struct PictureThread {
  OwnedThread thread;  // declared first: released after the sender has closed the queue
  Sender<PictureWork> sender;
  std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> awaiting_whole = std::make_shared<std::atomic<bool>>(false);
};

std::unique_ptr<PictureThread> start_picture_thread(const SharedHandle& shared);

// A JpegFrame or DeltaTiles for the picture thread (anything else is ignored). With
// PICTURE_QUEUE_LIMIT messages waiting, it is dropped, one KeyFrameRequest asks for a whole
// picture, and tiles are dropped until a whole picture comes (they would patch a picture the
// viewer never had).
void queue_picture(const PictureThread& thread, SharedState& shared, SessionMsg message);


// Starts a decoder thread and returns its queue; the thread ends when the queue is released
// by everybody holding it (the session and the direct path), and the last holder joins it.
std::shared_ptr<DecoderQueue> ensure_decoder_thread(const SharedHandle& shared);

void queue_access_unit(const DecoderQueue& decoder, SharedState& shared, AccessUnit unit);

// An H264Frame from the relay or the direct path: units of impossible sizes are dropped,
// the rest queued for the decoder thread.
void submit_to_decoder(const DecoderQueue& decoder, SharedState& shared, msg::H264Frame&& frame);

}  // namespace qx

#endif
