// Device numbers of the relay: one stable 9-digit number per host identity.
//
// A number is derived from a hash of the identity secret; a collision with a number that
// another identity already holds moves on to the next derivation. Only the hash is kept,
// in a small JSON state file, so numbers survive restarts. The file also keeps when each
// identity last registered (Unix seconds, "seen"); identities not seen for the expiry period
// are dropped, so junk identities do not stay for good.
//
// Thread-safe: the relay's I/O threads ask for numbers while a saver thread writes the file.
#ifndef QX_SERVER_DEVICE_IDS_H
#define QX_SERVER_DEVICE_IDS_H

#include <filesystem>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qx::server {

// True for exactly 64 hexadecimal characters.
bool is_valid_secret(std::string_view secret);

// SHA-256 of the secret (hex digits lower-cased first), as 64 lower-case hex characters.
std::string secret_hash(std::string_view secret);

// The number of a hash at a given attempt (0 first): 9 digits, never starting with 0.
std::string derive_number(std::string_view hash, unsigned attempt);

class DeviceRegistry {
 public:
  // Loads `file` (a missing file is an empty registry). A file that exists but cannot be
  // read or parsed is an error: it is never silently replaced.
  static Result<DeviceRegistry> open(std::filesystem::path file);

  // The number of that identity; a new identity gets one and the file is saved (0600,
  // written to a temporary file and renamed). A failed save keeps the number for this run
  // and reports the text in `save_error`.
  std::string number_for(std::string_view secret, std::string* save_error = nullptr);

  // The number of that identity, noted as seen at `now_unix`; a change only marks the file
  // for the next save_if_dirty (the relay writes it at most once a second, off its I/O threads).
  std::string note_registration(std::string_view secret, std::int64_t now_unix);

  // Writes the file when something changed since the last write. False with the text in
  // `error` when the write failed (the change stays pending).
  bool save_if_dirty(std::string* error = nullptr);

  // Drops identities last seen more than `max_age` seconds before `now_unix`; their number
  // is free again. The count dropped.
  std::size_t expire(std::int64_t now_unix, std::int64_t max_age);

  std::size_t size() const;
  // Completed writes of the file (for tests).
  std::uint64_t saves() const;

  DeviceRegistry() = default;
  DeviceRegistry(DeviceRegistry&& other) noexcept;
  DeviceRegistry& operator=(DeviceRegistry&&) = delete;

 private:
  struct State {
    std::map<std::string, std::string> by_hash;  // hash -> number
    std::map<std::string, std::int64_t> seen;    // hash -> last registration (Unix seconds)
    std::set<std::string> taken;                 // numbers in use
    bool dirty = false;
    std::uint64_t saves = 0;
  };
  // The number of `hash`, a new one when it has none yet (caller holds the lock).
  static std::string assign(State& st, const std::string& hash);
  static std::string render(const State& st);

  std::filesystem::path file_;
  mutable std::mutex mutex_;  // guards state_
  State state_;
  std::mutex write_mutex_;  // one file write at a time
};

// Unix seconds now.
std::int64_t unix_now();

}  // namespace qx::server

#endif
