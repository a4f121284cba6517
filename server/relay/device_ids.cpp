/*
 * Gives each device secret a lasting nine-digit number and keeps the pairs in a JSON file,
 * together with when each was last seen. Loading validates the file and fills the state;
 * registering hashes the secret, looks up or derives its number and marks the state dirty, and a
 * separate save writes it out. Expiry likewise only changes memory, so a save has to follow it.
 * One mutex guards the state, a second one serialises the writers.
 */
#include "device_ids.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::server {

namespace {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool is_number(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Writes a temporary file beside the target and renames it over it, so a reader finds either the
// old content or the new, not half of it. The temporary name differs per process only; two threads
// writing the same file must be serialised by the caller, as save_if_dirty does.
Status write_file_atomically(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  auto tmp = file;
  tmp += fmt::format(".tmp{}", getpid());
  // Mode 0600 keeps a newly created file to its owner; O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("Zustandsdatei {}: {}", tmp.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal may interrupt the write before any byte is out; a short write just advances `done`
    // and loops.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(fmt::format("Zustandsdatei {}: {}", tmp.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("Zustandsdatei {}: {}", file.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace

bool is_valid_secret(std::string_view secret) {
  if (secret.size() != 64) return false;
  for (char c : secret) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Lower-cased first, so the same secret typed in either case is one identity. The hex text is
// hashed, not the bytes it encodes.
std::string secret_hash(std::string_view secret) {
  std::string lower(secret);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sha256_hex(lower);
}

std::string derive_number(std::string_view hash, unsigned attempt) {
  std::string digest = sha256_hex(fmt::format("qx-geraetenummer:{}:{}", hash, attempt));
  // 15 hex digits are 60 bits and so fit into 64.
  std::uint64_t v = std::stoull(digest.substr(0, 15), nullptr, 16);
  // The result lies in 100000000 to 999999999, always nine digits without a leading zero: v =
  // 900000005 gives 100000005.
  return fmt::format("{}", 100000000 + v % 900000000);
}

Result<DeviceRegistry> DeviceRegistry::open(std::filesystem::path file) {
  DeviceRegistry reg;
  reg.file_ = std::move(file);
  std::error_code ec;
  // The folder must be usable now, not at the first registration hours later.
  if (reg.file_.has_parent_path()) {
    auto folder = reg.file_.parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Ordner der Zustandsdatei {}: {}", folder.string(), ec.message()));
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      return fail(fmt::format("Ordner der Zustandsdatei {} nicht beschreibbar: {}", folder.string(), std::strerror(errno)));
  }
  // A missing file is a normal first start with an empty registry; only a failing check is an
  // error.
  if (!std::filesystem::exists(reg.file_, ec)) {
    if (ec) return fail(fmt::format("Zustandsdatei {}: {}", reg.file_.string(), ec.message()));
    return reg;
  }
  std::ifstream in(reg.file_, std::ios::binary);
  if (!in) return fail(fmt::format("Zustandsdatei {} nicht lesbar", reg.file_.string()));
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("devices") || !doc["devices"].is_object())
    return fail(fmt::format("Zustandsdatei {} ist beschaedigt", reg.file_.string()));
  State& st = reg.state_;
  for (const auto& [hash, number] : doc["devices"].items()) {
    if (!number.is_string() || !is_number(number.get<std::string>()) || hash.size() != 64)
      return fail(fmt::format("Zustandsdatei {} ist beschaedigt", reg.file_.string()));
    // Two identities with one number would make it ambiguous, so the whole file is refused.
    if (!st.taken.insert(number.get<std::string>()).second)
      return fail(fmt::format("Zustandsdatei {} ist beschaedigt (Nummer doppelt)", reg.file_.string()));
    st.by_hash[hash] = number.get<std::string>();
  }
  // Files of older versions have no "seen": their identities count as seen now.
  const std::int64_t now = unix_now();
  const nlohmann::json* seen = nullptr;
  if (auto it = doc.find("seen"); it != doc.end() && it->is_object()) seen = &*it;
  // Walks the devices, not the "seen" entries, so a time without a device is dropped.
  for (const auto& [hash, number] : st.by_hash) {
    std::int64_t when = now;
    if (seen) {
      auto it = seen->find(hash);
      if (it != seen->end() && it->is_number_integer()) when = it->get<std::int64_t>();
    }
    st.seen[hash] = when;
  }
  return reg;
}

// The mutexes can't be moved; the new object starts with its own, and only the source needs
// locking.
DeviceRegistry::DeviceRegistry(DeviceRegistry&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  file_ = std::move(other.file_);
  state_ = std::move(other.state_);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The caller holds the lock. On a collision the next attempt derives another number, so the result
// can depend on who registered first; that is why the pairs are stored and not recomputed.
std::string DeviceRegistry::assign(State& st, const std::string& hash) {
  if (auto it = st.by_hash.find(hash); it != st.by_hash.end()) return it->second;
  std::string number;
  for (unsigned attempt = 0;; ++attempt) {
    number = derive_number(hash, attempt);
    if (!st.taken.count(number)) break;
  }
  st.by_hash[hash] = number;
  st.taken.insert(number);
  st.dirty = true;
  return number;
}

// The number is returned even when saving fails; the state then stays dirty and a later save tries
// again.
std::string DeviceRegistry::number_for(std::string_view secret, std::string* save_error) {
  std::string number = note_registration(secret, unix_now());
  std::string error;
  if (!save_if_dirty(&error) && save_error) *save_error = error;
  return number;
}

std::string DeviceRegistry::note_registration(std::string_view secret, std::int64_t now_unix) {
  std::string hash = secret_hash(secret);
  std::lock_guard lock(mutex_);
  std::string number = assign(state_, hash);
  // A day's precision is enough for expiry; a host that registers often costs no writes.
  auto& seen = state_.seen[hash];
  // Zero means a new entry, which assign has already marked dirty. With seen = 100000, a
  // registration at 186400 changes nothing, one at 186401 updates it. A clock that went back also
  // resets the time.
  if (seen == 0 || now_unix - seen > 24 * 3600 || now_unix < seen) {
    if (seen != 0) state_.dirty = true;
    seen = now_unix;
  }
  return number;
}

// Drops identities unseen for more than max_age seconds; an age of exactly max_age stays. Their
// numbers become free for others.
std::size_t DeviceRegistry::expire(std::int64_t now_unix, std::int64_t max_age) {
  std::lock_guard lock(mutex_);
  std::size_t dropped = 0;
  for (auto it = state_.seen.begin(); it != state_.seen.end();) {
    if (now_unix - it->second > max_age) {
      auto number = state_.by_hash.find(it->first);
      if (number != state_.by_hash.end()) {
        state_.taken.erase(number->second);
        state_.by_hash.erase(number);
      }
      it = state_.seen.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped) state_.dirty = true;
  return dropped;
}

std::size_t DeviceRegistry::size() const {
  std::lock_guard lock(mutex_);
  return state_.by_hash.size();
}

std::uint64_t DeviceRegistry::saves() const {
  std::lock_guard lock(mutex_);
  return state_.saves;
}

std::string DeviceRegistry::render(const State& st) {
  nlohmann::json doc;
  doc["devices"] = nlohmann::json::object();
  doc["seen"] = nlohmann::json::object();
  for (const auto& [hash, number] : st.by_hash) doc["devices"][hash] = number;
  for (const auto& [hash, when] : st.seen) doc["seen"][hash] = when;
  // Invalid UTF-8 is replaced instead of making dump throw.
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Takes write_mutex_ before mutex_; keep that order. The slow file write runs without mutex_, so
// registrations go on meanwhile. An empty path means memory only and counts as success.
bool DeviceRegistry::save_if_dirty(std::string* error) {
  if (file_.empty()) return true;
  std::lock_guard writing(write_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!state_.dirty) return true;
    text = render(state_);
    // Cleared before the write, so a change arriving during it sets the flag again and isn't lost.
    state_.dirty = false;
  }
  auto st = write_file_atomically(file_, text);
  std::lock_guard lock(mutex_);
  if (!st) {
    state_.dirty = true;
    if (error) *error = st.error();
    return false;
  }
  ++state_.saves;
  return true;
}

}  // namespace qx::server
