// Device numbers of the relay: one stable 9-digit number per host identity.
//
// A number is derived from a hash of the identity secret; a collision with a number that
// another identity already holds moves on to the next derivation. Only the hash is kept,
// in a small JSON state file, so numbers survive restarts.
#ifndef QX_SERVER_DEVICE_IDS_H
#define QX_SERVER_DEVICE_IDS_H

#include <filesystem>
#include <map>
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

  std::size_t size() const { return by_hash_.size(); }

 private:
  Status save() const;

  std::filesystem::path file_;
  std::map<std::string, std::string> by_hash_;  // hash -> number
  std::set<std::string> taken_;                 // numbers in use
};

}  // namespace qx::server

#endif
