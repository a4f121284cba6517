// Guesses of a secret (a meeting password), counted per key (the sender's address and the
// room). The first failures within a minute are free; after them each further try waits
// 1 s, 2 s, 4 s ... (at most a minute) after the one before. A try that comes sooner is
// refused without being checked, so parallel connections guess no faster than one.
// A success or a quiet minute starts afresh. Pure apart from its lock; safe from any thread.
#ifndef QX_SERVER_GUESS_THROTTLE_H
#define QX_SERVER_GUESS_THROTTLE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qx::server {

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kFreeFailures = 5;
  static constexpr std::chrono::seconds kDelayCap{60};
  static constexpr std::chrono::seconds kMemory{60};

  using Now = std::function<Clock::time_point()>;

  // `now` reads the clock (tests pass their own).
  explicit GuessThrottle(unsigned free_failures = kFreeFailures, Now now = Clock::now, std::size_t max_keys = 100000)
      : free_failures_(free_failures), now_(std::move(now)), max_keys_(max_keys) {}

  // Zero: check this try now (it holds the key's turn). Otherwise how long the key still
  // has to wait; the try is refused unchecked.
  std::chrono::milliseconds admit(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);

  // "ADDRESS ROOM": the key of one sender's guesses at one room.
  static std::string key(const std::string& address, const std::string& room) { return address + " " + room; }

 private:
  struct Entry {
    unsigned streak = 0;
    Clock::time_point last{};  // the last failure, or the last try let through after the free ones
  };
  std::chrono::milliseconds delay_of(const Entry& e) const;

  unsigned free_failures_;
  Now now_;
  std::size_t max_keys_;
  std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace qx::server

#endif
