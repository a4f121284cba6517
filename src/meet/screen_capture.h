// Screen capture of a meeting's shared screen: one thread ("meetschirm") takes
// pictures of one display at 15 per second, cuts out the region the viewers asked
// for, scales it to a fixed output size that fits 1920x1080 and leaves the newest
// NV12 picture in a slot.
//
//   start_screen_capture   blocking start (at most 10 s), for test modes and tests
//   begin_screen_capture   the same without blocking: poll() until the answer is there;
//                          give_up hands a start no longer wanted to a reaper
//   MeetScreenCapture      the handle; releasing it stops and joins the thread
#ifndef QX_MEET_SCREEN_CAPTURE_H
#define QX_MEET_SCREEN_CAPTURE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "media/capture.h"
#include "meet/capture_slots.h"

namespace qx {

inline constexpr std::uint32_t SCREEN_MAX_WIDTH = 1920;
inline constexpr std::uint32_t SCREEN_MAX_HEIGHT = 1080;
inline constexpr std::uint32_t SCREEN_FPS = 15;
inline constexpr std::chrono::seconds SCREEN_START_TIMEOUT{10};

// What the capture thread opens and reads; tests replace the back-end.
struct ScreenCaptureDeps {
  BackendOpener open;                                  // the back-end of display n
  std::function<std::vector<DisplayInfo>()> displays;  // names for the description
  std::chrono::milliseconds reopen_pause{120};         // after a lost capture
};
ScreenCaptureDeps default_screen_capture_deps();

struct MeetScreenCapture {
  std::string description;  // "{name} ({W}x{H} -> {w}x{h}, {back-end})"
  std::uint32_t width = 0;  // output picture size, fixed
  std::uint32_t height = 0;
  unsigned monitor = 0;     // display index the capture was started for
  std::shared_ptr<FrameSlot> frames;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_count;  // pictures stored so far
  std::shared_ptr<TextSlot> status;                         // empty while all is well
  std::shared_ptr<RegionSlot> region;
  std::shared_ptr<StopSignal> stop;
  CaptureThread thread;  // declared last: released (stopped and joined) first
};

// The start message of the thread: description and output size.
struct ScreenCaptureOpened {
  std::string description;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Buffers one capture thread reuses from picture to picture.
struct ScreenScratch {
  std::vector<std::uint8_t> crop;
  Rgb24Frame rgb;
};

// One picture of the thread: the region of `frame` (clamped) scaled to out_w x out_h
// and converted into `nv12`. False, `nv12` untouched, when the frame is smaller than
// 2x2 or shorter than its size claims.
bool screen_picture(const FrameView& frame, CaptureRegion region, std::uint32_t out_w, std::uint32_t out_h,
                    ScreenScratch& scratch, std::vector<std::uint8_t>& nv12);

// A start in progress. poll() never blocks; it answers once (then nothing again).
class ScreenCaptureStart {
 public:
  ScreenCaptureStart() = default;
  ScreenCaptureStart(ScreenCaptureStart&&) noexcept = default;
  ScreenCaptureStart& operator=(ScreenCaptureStart&&) noexcept = default;
  ~ScreenCaptureStart();

  // Nothing while the display is being opened and the deadline has not passed.
  std::optional<Result<MeetScreenCapture>> poll();
  // Waits up to the deadline.
  Result<MeetScreenCapture> wait();
  // Stops listening and leaves the thread, which may still be opening the display, to
  // `reaper`. Without this the start's end waits for the thread.
  void give_up(ThreadReaper& reaper);

 private:
  friend ScreenCaptureStart begin_screen_capture(unsigned, ScreenCaptureDeps, std::chrono::milliseconds);
  Result<MeetScreenCapture> finish(StartChannel<Result<ScreenCaptureOpened>>::State state,
                                   std::optional<Result<ScreenCaptureOpened>>& message);

  std::optional<Result<MeetScreenCapture>> early_;  // the thread could not be started
  std::shared_ptr<StartChannel<Result<ScreenCaptureOpened>>> channel_;
  MeetScreenCapture pending_;
  std::chrono::steady_clock::time_point deadline_;
  bool answered_ = false;
};

// Release of a capture: stops and joins the thread; the slots live on while shared.
void drop_capture_thread(MeetScreenCapture capture);

ScreenCaptureStart begin_screen_capture(unsigned index, ScreenCaptureDeps deps = default_screen_capture_deps(),
                                        std::chrono::milliseconds timeout = SCREEN_START_TIMEOUT);
Result<MeetScreenCapture> start_screen_capture(unsigned index);

}  // namespace qx

#endif
