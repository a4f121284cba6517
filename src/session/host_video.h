// The host's picture stream: a capture thread that takes pictures of the shared display
// when it was drawn on (at most one every 16 ms) and an encode thread that turns them into whole JPEG pictures,
// JPEG tiles or H.264 units for the session queue. The areas the display reported drawn on
// travel with each picture, so the encoder compares only those; the times of each stage
// (drawn, grabbed, handed over, compared, coded, queued) are summed up in the capture log
// when the stream ends.
//
//   target_size           (VideoProfile, video_profile: session/picture_plan.h)
//   add_changes           gathers change areas over pictures
//   HandOver              capacity-one hand-over from capture to encode
//   host_encode_thread    the encode thread body (starts and joins the capture thread)
//   host_capture_thread   the capture thread body
#ifndef QX_SESSION_HOST_VIDEO_H
#define QX_SESSION_HOST_VIDEO_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/queue.h"
#include "core/shared.h"
#include "media/encoder.h"
#include "session/geometry.h"
#include "session/parts.h"
#include "session/picture_plan.h"

namespace qx {

class CaptureBackend;

// The size a w x h picture is coded at under the width limit (even, at least 2).
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit);

// One picture from the capture thread: an Nv12Frame or an Rgb24Frame.
struct CapturedPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool nv12 = false;
  // Where it may differ from the picture handed over before it, in its pixels.
  ChangedAreas changes;
  // When the first change it shows was drawn (as the display reported it, else when the
  // report was read), and when its grab began and ended (pixels converted).
  std::chrono::steady_clock::time_point drawn, grab_start, grab_end;
};

// Adds the areas of `more` to `into` (nothing, anywhere, in either gives nothing). Past
// `limit` rectangles they become the one rectangle around all of them.
void add_changes(ChangedAreas& into, const ChangedAreas& more, std::size_t limit = 64);

// Capacity one: the sender waits while the previous picture has not been taken.
class HandOver {
 public:
  // False when the receiving side has gone or `stop` was raised while waiting.
  bool send(CapturedPicture picture, const std::atomic<bool>& stop);
  // The next picture; nothing on time-out. `closed` tells whether the sender has gone.
  std::optional<CapturedPicture> recv_for(std::chrono::milliseconds timeout, bool& closed);
  void close();

 private:
  std::mutex mutex_;  // guards slot_ and closed_
  std::condition_variable changed_;
  std::optional<CapturedPicture> slot_;
  bool closed_ = false;
};

// Bytes handed to the session queue that the relay has not yet written; nothing known: 0.
using BacklogFn = std::function<std::uint64_t()>;

// While more than this waits for the relay, pictures are skipped rather than queued.
inline constexpr std::uint64_t VIDEO_BACKLOG_LIMIT = 512 * 1024;

// The encode thread; returns when `stop` is raised, the capture thread ends or the session
// queue closes. Raises `stop` at its end.
// `open` opens the capture back-end of the n-th display (default: open_capture_backend).
using OpenBackendFn = std::function<std::unique_ptr<CaptureBackend>(unsigned)>;

void host_encode_thread(std::shared_ptr<SessionFlags> flags, Sender<Bytes> session_queue, SharedGeometry geometry,
                        SharedHandle shared, BacklogFn backlog = {}, OpenBackendFn open = {});

void host_capture_thread(std::shared_ptr<HandOver> hand_over, std::shared_ptr<SessionFlags> flags,
                         SharedHandle shared, SharedGeometry geometry, Sender<Bytes> session_queue,
                         OpenBackendFn open);

}  // namespace qx

#endif
