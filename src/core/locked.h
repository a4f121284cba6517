// A value behind a lock of its own: one lock guards exactly one field.
#ifndef QX_CORE_LOCKED_H
#define QX_CORE_LOCKED_H

#include <mutex>
#include <utility>

namespace qx {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Access under the lock for as long as the guard lives.
  class Guard {
   public:
    Guard(std::mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }
   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };
  Guard lock() { return Guard(mutex_, value_); }

  // A copy taken under the lock.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Replaces the value under the lock; the old value is released after the unlock.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
  }
  // Moves the value out, leaving a default one.
  T take() {
    T out{};
    {
      std::lock_guard lock(mutex_);
      std::swap(out, value_);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace qx

#endif
