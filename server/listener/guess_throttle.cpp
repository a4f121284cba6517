/*
 * Keeps a failure streak per key and turns it into a waiting time. A caller asks admit before
 * checking a secret and reports the result with failed or succeeded. These three share entries_
 * under mutex_, and the clock is read before the lock is taken.
 */
#include "guess_throttle.h"

#include <algorithm>

namespace qx::server {

std::chrono::milliseconds GuessThrottle::delay_of(const Entry& e) const {
  if (e.streak < free_failures_) return {};
  // With free_failures_ 5, streak 5 gives 1 s, streak 8 gives 8 s, and streak 11 would give 64 s
  // but is cut to 60 s. The bound of 16 keeps the shift in range.
  const unsigned doublings = std::min(e.streak - free_failures_, 16u);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1u << doublings), kDelayCap);
}

std::chrono::milliseconds GuessThrottle::admit(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  Entry& e = it->second;
  if (now - e.last > kMemory) {
    entries_.erase(it);
    return {};
  }
  const auto delay = delay_of(e);
  if (delay.count() == 0) return {};
  const auto due = e.last + delay;
  if (now < due) return std::chrono::ceil<std::chrono::milliseconds>(due - now);
  e.last = now;  // this try holds the turn: tries beside it wait for the next
  return {};
}

void GuessThrottle::failed(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= max_keys_ && !entries_.count(key)) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last > kMemory; });
    if (entries_.size() >= max_keys_) entries_.erase(entries_.begin());
  }
  Entry& e = entries_[key];
  if (now - e.last > kMemory) e.streak = 0;
  ++e.streak;
  e.last = now;
}

void GuessThrottle::succeeded(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

}  // namespace qx::server
