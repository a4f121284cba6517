/*
 * Passes single values between threads, each moved or copied whole under its slot's own lock.
 * StopSignal sets its flag under the lock its waits use and then notifies, while raised() reads
 * the atomic without locking.
 */
#include "meet/capture_slots.h"

#include <pthread.h>

namespace qx {

std::optional<CaptureFrame> take_slot(FrameSlot& slot) {
  std::lock_guard g(slot.lock);
  std::optional<CaptureFrame> out = std::move(slot.frame);
  // A moved-from optional still counts as filled; without the reset the next take would return a
  // hollow frame.
  slot.frame.reset();
  return out;
}

void put_slot(FrameSlot& slot, CaptureFrame frame) {
  std::lock_guard g(slot.lock);
  slot.frame = std::move(frame);
}

std::string peek_slot(const TextSlot& slot) {
  std::lock_guard g(slot.lock);
  return slot.text;
}

void set_slot_text(TextSlot& slot, std::string text) {
  std::lock_guard g(slot.lock);
  slot.text = std::move(text);
}

void set_capture_region(RegionSlot& slot, CaptureRegion region) {
  std::lock_guard g(slot.lock);
  slot.region = region;
}

CaptureRegion read_capture_region(const RegionSlot& slot) {
  std::lock_guard g(slot.lock);
  return slot.region;
}

void StopSignal::raise() {
  {
    // Under the lock, the store cannot fall between a waiter's check and its sleep, which would
    // lose the wake-up.
    std::lock_guard g(lock_);
    flag_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

bool StopSignal::wait_for(std::chrono::steady_clock::duration d) {
  return wait_until(std::chrono::steady_clock::now() + d);
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point t) {
  std::unique_lock g(lock_);
  return wake_.wait_until(g, t, [&] { return flag_.load(std::memory_order_acquire); });
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace qx
