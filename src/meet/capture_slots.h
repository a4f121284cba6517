// Hand-over points between the meeting's capture threads (screen, camera) and their
// owner, and the two small primitives those threads are built from.
//
//   CaptureFrame, FrameSlot   the newest NV12 picture; take_slot moves it out
//   TextSlot                  a status or error text; peek_slot copies it
//   CaptureRegion, RegionSlot the part of the display the viewers asked for
//   StopSignal                the owner's stop request; a waiting thread wakes at once
//   StartChannel              the one start message of a capture thread
//
// Each slot has its own lock, held only to copy or move one value.
#ifndef QX_MEET_CAPTURE_SLOTS_H
#define QX_MEET_CAPTURE_SLOTS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/owned_thread.h"

namespace qx {

// One picture of a capture thread: an Nv12Frame (BT.601 video range).
struct CaptureFrame {
  std::vector<std::uint8_t> nv12;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FrameSlot {
  std::mutex lock;  // guards frame
  std::optional<CaptureFrame> frame;
};

struct TextSlot {
  mutable std::mutex lock;  // guards text
  std::string text;
};

// Fractions of the display picture: top-left corner and size.
struct CaptureRegion {
  float x = 0.0f;
  float y = 0.0f;
  float w = 1.0f;
  float h = 1.0f;
  bool operator==(const CaptureRegion&) const = default;
};

struct RegionSlot {
  mutable std::mutex lock;  // guards region
  CaptureRegion region;
};

// The newest picture, leaving the slot empty; nothing when the slot is empty.
std::optional<CaptureFrame> take_slot(FrameSlot& slot);
// Stores a picture, replacing one that was not taken.
void put_slot(FrameSlot& slot, CaptureFrame frame);

// A copy of the text; the slot keeps it.
std::string peek_slot(const TextSlot& slot);
void set_slot_text(TextSlot& slot, std::string text);

// The region for the next picture; any values (the capture thread clamps them).
void set_capture_region(RegionSlot& slot, CaptureRegion region);
CaptureRegion read_capture_region(const RegionSlot& slot);

// A stop request shared by a thread and its owner. Waits end early once it is raised.
class StopSignal {
 public:
  void raise();
  bool raised() const { return flag_.load(std::memory_order_acquire); }
  // The flag itself, for layers that only poll it.
  const std::atomic<bool>& flag() const { return flag_; }
  // Sleeps for `d` or until the stop is raised; true when raised.
  bool wait_for(std::chrono::steady_clock::duration d);
  bool wait_until(std::chrono::steady_clock::time_point t);

 private:
  std::atomic<bool> flag_{false};
  std::mutex lock_;  // pairs with wake_ for the waits
  std::condition_variable wake_;
};

// Carries exactly one message from a starting thread to its starter. The thread
// calls send() once or close() at its end; the starter waits, or polls without waiting.
template <class T>
class StartChannel {
 public:
  // False when the starter no longer listens.
  bool send(T message) {
    {
      std::lock_guard g(lock_);
      if (abandoned_ || message_ || closed_) return false;
      message_ = std::move(message);
    }
    ready_.notify_all();
    return true;
  }
  // The sending thread is done (with or without a message).
  void close() {
    {
      std::lock_guard g(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The starter gives up: later sends fail.
  void abandon() {
    std::lock_guard g(lock_);
    abandoned_ = true;
  }

  enum class State { Waiting, Message, Gone };
  // The message once it is there; Gone when the thread ended without one.
  State poll(std::optional<T>& out) {
    std::lock_guard g(lock_);
    return take_locked(out);
  }
  State wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock g(lock_);
    ready_.wait_until(g, deadline, [&] { return message_.has_value() || closed_; });
    return take_locked(out);
  }

 private:
  State take_locked(std::optional<T>& out) {
    if (message_) {
      out = std::move(message_);
      message_.reset();
      abandoned_ = true;  // one message only
      return State::Message;
    }
    return closed_ ? State::Gone : State::Waiting;
  }

  std::mutex lock_;  // guards message_, closed_, abandoned_
  std::condition_variable ready_;
  std::optional<T> message_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// A capture thread owned by its handle: release (or destruction) raises the stop
// signal and joins; hand_to passes the join to a reaper. Movable, not copyable.
class CaptureThread {
 public:
  CaptureThread() = default;
  CaptureThread(std::shared_ptr<StopSignal> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureThread(CaptureThread&& other) noexcept = default;
  CaptureThread& operator=(CaptureThread&& other) noexcept {
    if (this != &other) {
      release();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;
  ~CaptureThread() { release(); }

  // Raises the stop signal and waits for the thread to end.
  void release() {
    if (stop_) stop_->raise();
    if (thread_.joinable()) thread_.join();
  }
  // Raises the stop signal and leaves the join to `reaper`: the caller does not wait
  // for a thread still busy with its device. Afterwards the handle owns nothing.
  void hand_to(ThreadReaper& reaper) {
    if (stop_) stop_->raise();
    reaper.adopt(std::move(thread_));
  }
  bool owns_thread() const { return thread_.joinable(); }

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
};

// Names the calling thread (shown by ps and debuggers; at most 15 characters).
void name_this_thread(const char* name);

}  // namespace qx

#endif
