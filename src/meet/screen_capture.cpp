/*
 * Captures a display on a thread of its own and hands over the start without blocking the caller.
 * begin_screen_capture creates the slots, the stop signal and a start channel, then launches the
 * thread; the thread opens the back-end, answers once through the channel and goes on to its
 * capture loop. ScreenCaptureStart turns that answer, or a passed deadline, into a finished
 * MeetScreenCapture or an error. From then on pictures, status text and region pass through the
 * shared slots, and the stop signal ends the loop.
 */
#include "meet/screen_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "meet/capture_scale.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using Channel = StartChannel<Result<ScreenCaptureOpened>>;

// Passed to the thread by value: the shared pointers keep channel and slots alive even if the
// thread outlasts the start object. It is filled by position in begin_screen_capture, so the order
// of the members matters.
struct ThreadArgs {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<FrameSlot> frames;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_count;
  std::shared_ptr<TextSlot> status;
  std::shared_ptr<RegionSlot> region;
  std::shared_ptr<StopSignal> stop;
  unsigned index = 0;
  std::uint32_t max_w = SCREEN_MAX_WIDTH;
  std::uint32_t max_h = SCREEN_MAX_HEIGHT;
  std::uint32_t fps = SCREEN_FPS;
  ScreenCaptureDeps deps;
};

void screen_capture_thread(ThreadArgs a) {
  name_this_thread("meetschirm");
  std::unique_ptr<CaptureBackend> backend = a.deps.open ? a.deps.open(a.index) : nullptr;
  if (!backend) {
    a.channel->send(fail("kein Bildschirm aufnehmbar"));
    a.channel->close();
    return;
  }
  const auto [sw, sh] = backend->size();
  // Computed once for the whole capture. A display reopened with another resolution is still
  // scaled to this size, which the start message has announced.
  const auto [out_w, out_h] = screen_output_size(sw, sh, a.max_w, a.max_h);
  std::string name;
  if (a.deps.displays) {
    const auto list = a.deps.displays();
    if (a.index < list.size()) name = list[a.index].name;
  }
  if (name.empty()) name = fmt::format("Bildschirm {}", std::uint64_t{a.index} + 1);
  const std::string description =
      fmt::format("{} ({}x{} -> {}x{}, {})", name, sw, sh, out_w, out_h, backend->name());
  // False once the start was abandoned; the thread then returns without entering the loop, and the
  // back-end closes with it.
  const bool listening = a.channel->send(ScreenCaptureOpened{description, out_w, out_h});
  a.channel->close();
  if (!listening) return;

  // Paced to the frame interval: a back-end that answers at once (the screenshot one
  // does) would otherwise take pictures back to back.
  const std::chrono::milliseconds interval{std::max<std::uint32_t>(1000 / std::max(a.fps, 1u), 8)};
  // One second back is more than the 400 ms below, so the first pass tries to store even if the
  // back-end reports no new frame.
  Clock::time_point last_store = Clock::now() - std::chrono::seconds(1);
  std::uint64_t failures = 0;
  ScreenScratch scratch;
  std::vector<std::uint8_t> nv12;
  while (!a.stop->raised()) {
    const Clock::time_point pass = Clock::now();
    const CaptureStatus st = backend->capture(static_cast<std::uint32_t>(interval.count()));
    if (st == CaptureStatus::Lost) {
      ++failures;
      set_slot_text(*a.status, fmt::format("Aufnahme abgerissen ({}. Mal) - neu geoeffnet", failures));
      backend.reset();  // one connection at a time
      backend = a.deps.open(a.index);
      if (!backend) {
        set_slot_text(*a.status, "Bildschirm nicht mehr aufnehmbar");
        break;
      }
      a.stop->wait_for(a.deps.reopen_pause);
      continue;
    }
    // A still display yields no new frames, yet the picture is made again after 400 ms, so that a
    // changed region shows up there too.
    const bool store = st == CaptureStatus::NewFrame || Clock::now() - last_store >= std::chrono::milliseconds(400);
    if (store && screen_picture(backend->frame(), read_capture_region(*a.region), out_w, out_h, scratch, nv12)) {
      last_store = Clock::now();
      // Raised before the picture is in the slot and with relaxed order: a tally, not a sign that
      // the slot is filled.
      a.frame_count->fetch_add(1, std::memory_order_relaxed);
      put_slot(*a.frames, CaptureFrame{nv12, out_w, out_h});
    }
    // Counted from the start of the pass, so the work is part of the interval. At 15 fps it is
    // 1000 / 15 = 66 ms; a pass that took 20 ms waits about 46. Rates above 125 are held at 8 ms,
    // and a rate of 0 counts as 1.
    a.stop->wait_until(pass + interval);
  }
}

}  // namespace

bool screen_picture(const FrameView& f, CaptureRegion region, std::uint32_t out_w, std::uint32_t out_h,
                    ScreenScratch& scratch, std::vector<std::uint8_t>& nv12) {
  const std::uint32_t w = f.width, h = f.height;
  // Dividing avoids the overflow that w * h * 4 could have in 32 bits, and w is known not to be 0
  // by then. For 1920x1080, 8294400 bytes give 2073600 pixels and 1080 rows; one byte less gives
  // 1079 and is refused.
  if (w < 2 || h < 2 || out_w < 2 || out_h < 2 || f.pixels.size() / 4 / w < h) return false;
  crop_scale_rgb(f.pixels.data(), w, h, region_crop(region, w, h), out_w, out_h, f.bgra, scratch.crop, scratch.rgb);
  rgb_to_nv12(scratch.rgb.data.data(), scratch.rgb.data.size(), out_w, out_h, nv12);
  return true;
}

ScreenCaptureDeps default_screen_capture_deps() {
  return ScreenCaptureDeps{[](unsigned n) { return open_capture_backend(n); }, [] { return list_displays(); },
                           std::chrono::milliseconds(120)};
}

ScreenCaptureStart begin_screen_capture(unsigned index, ScreenCaptureDeps deps, std::chrono::milliseconds timeout) {
  ScreenCaptureStart start;
  MeetScreenCapture& c = start.pending_;
  c.monitor = index;
  c.frames = std::make_shared<FrameSlot>();
  c.frame_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  c.status = std::make_shared<TextSlot>();
  c.region = std::make_shared<RegionSlot>();
  c.stop = std::make_shared<StopSignal>();
  start.channel_ = std::make_shared<Channel>();
  ThreadArgs args{start.channel_, c.frames, c.frame_count, c.status, c.region, c.stop, index,
                  SCREEN_MAX_WIDTH, SCREEN_MAX_HEIGHT, SCREEN_FPS, std::move(deps)};
  try {
    c.thread = CaptureThread(c.stop, std::thread(screen_capture_thread, std::move(args)));
  } catch (const std::system_error& e) {
    // Kept for poll() or wait() to deliver, so callers meet a failed thread start the same way as
    // a failed opening.
    start.early_ = Result<MeetScreenCapture>(fail("Bildschirmfaden", e.what()));
  }
  start.deadline_ = Clock::now() + timeout;
  return start;
}

ScreenCaptureStart::~ScreenCaptureStart() {
  // A thread still opening the display: it learns that nobody listens, and ends.
  if (channel_) channel_->abandon();
}

// Once the thread is handed over, the destruction of pending_ no longer has to wait for it.
void ScreenCaptureStart::give_up(ThreadReaper& reaper) {
  if (channel_) channel_->abandon();
  pending_.thread.hand_to(reaper);
}

// Settles the start for good. An opened display moves pending_ out to the caller; an error message
// is passed on; any other state, such as still waiting at the deadline, becomes a timeout error.
Result<MeetScreenCapture> ScreenCaptureStart::finish(Channel::State state,
                                                     std::optional<Result<ScreenCaptureOpened>>& message) {
  answered_ = true;
  if (state == Channel::State::Message && message->has_value()) {
    ScreenCaptureOpened& opened = **message;
    pending_.description = std::move(opened.description);
    pending_.width = opened.width;
    pending_.height = opened.height;
    return std::move(pending_);
  }
  if (state == Channel::State::Message) {
    pending_.thread.release();  // it has ended after its message
    return fail(message->error());
  }
  channel_->abandon();  // a thread still opening ends once it has the display; its handle stays here
  // The thread may get its message in just before abandon() and then enter the loop; the raised
  // signal ends it there.
  pending_.stop->raise();
  return fail("Bildschirmaufnahme antwortet nicht");
}

std::optional<Result<MeetScreenCapture>> ScreenCaptureStart::poll() {
  if (answered_) return std::nullopt;
  if (early_) {
    answered_ = true;
    return std::move(early_);
  }
  std::optional<Result<ScreenCaptureOpened>> message;
  Channel::State state = channel_->poll(message);
  // The channel is asked before the clock, so an answer that is already there wins over a passed
  // deadline.
  if (state == Channel::State::Waiting && Clock::now() < deadline_) return std::nullopt;
  return finish(state, message);
}

Result<MeetScreenCapture> ScreenCaptureStart::wait() {
  // Unlike poll(), this has no empty result to give, so a second call after the answer reports a
  // failure.
  if (answered_) return fail("Bildschirmaufnahme antwortet nicht");
  if (early_) {
    answered_ = true;
    return std::move(*early_);
  }
  std::optional<Result<ScreenCaptureOpened>> message;
  const Channel::State state = channel_->wait_until(deadline_, message);
  return finish(state, message);
}

// Taken by value: the thread is released first, while the capture still holds its slots.
void drop_capture_thread(MeetScreenCapture capture) { capture.thread.release(); }

Result<MeetScreenCapture> start_screen_capture(unsigned index) { return begin_screen_capture(index).wait(); }

}  // namespace qx
