/*
 * Gives each identity secret a lasting number and keeps the assignment in a JSON file. A lookup
 * hashes the secret and returns the stored number; an unknown hash tries derived candidates until
 * one is free, then the whole table is written out. Opening rebuilds the hash map and the set of
 * used numbers from the file, and the two must always change together. The registry takes no lock,
 * so callers on several threads must serialise access.
 */
#include "device_ids.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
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

// Writes a sibling file and renames it over the target, so a reader finds either the old content
// or the new. The sibling shares the directory because a rename cannot cross file systems.
Status write_file_atomically(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  auto tmp = file;
  tmp += fmt::format(".tmp{}", getpid());
  // O_TRUNC clears a leftover of the same name, and O_NOFOLLOW refuses a symbolic link in its
  // place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("Zustandsdatei {}: {}", tmp.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take just part of the text, so the loop continues at the offset reached.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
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

std::string secret_hash(std::string_view secret) {
  std::string lower(secret);
  // Folding the case makes both spellings of a secret one identity. The inner cast is needed
  // because tolower is undefined for negative char values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sha256_hex(lower);
}

std::string derive_number(std::string_view hash, unsigned attempt) {
  std::string digest = sha256_hex(fmt::format("qx-geraetenummer:{}:{}", hash, attempt));
  // Fifteen hex digits are 60 bits and fit the integer. The remainder is shifted into
  // 100000000..999999999: v = 900000005 leaves 5 and gives 100000005.
  std::uint64_t v = std::stoull(digest.substr(0, 15), nullptr, 16);
  return fmt::format("{}", 100000000 + v % 900000000);
}

Result<DeviceRegistry> DeviceRegistry::open(std::filesystem::path file) {
  DeviceRegistry reg;
  reg.file_ = std::move(file);
  std::error_code ec;
  if (!std::filesystem::exists(reg.file_, ec)) {
    if (ec) return fail(fmt::format("Zustandsdatei {}: {}", reg.file_.string(), ec.message()));
    return reg;
  }
  std::ifstream in(reg.file_, std::ios::binary);
  if (!in) return fail(fmt::format("Zustandsdatei {} nicht lesbar", reg.file_.string()));
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions switched off, bad syntax yields a discarded value, which the next check turns
  // into an error.
  auto doc = nlohmann::json::parse(buf.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("devices") || !doc["devices"].is_object())
    return fail(fmt::format("Zustandsdatei {} ist beschaedigt", reg.file_.string()));
  for (const auto& [hash, number] : doc["devices"].items()) {
    if (!number.is_string() || !is_number(number.get<std::string>()) || hash.size() != 64)
      return fail(fmt::format("Zustandsdatei {} ist beschaedigt", reg.file_.string()));
    if (!reg.taken_.insert(number.get<std::string>()).second)
      return fail(fmt::format("Zustandsdatei {} ist beschaedigt (Nummer doppelt)", reg.file_.string()));
    reg.by_hash_[hash] = number.get<std::string>();
  }
  return reg;
}

std::string DeviceRegistry::number_for(std::string_view secret, std::string* save_error) {
  std::string hash = secret_hash(secret);
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) return it->second;
  std::string number;
  for (unsigned attempt = 0;; ++attempt) {
    number = derive_number(hash, attempt);
    if (!taken_.count(number)) break;
  }
  by_hash_[hash] = number;
  taken_.insert(number);
  // The maps are updated before saving. Since save writes every entry, a number whose save failed
  // is stored by the next one that succeeds.
  if (auto st = save(); !st && save_error) *save_error = st.error();
  return number;
}

Status DeviceRegistry::save() const {
  // A registry without a path lives in memory only, and saving it counts as success.
  if (file_.empty()) return {};
  nlohmann::json doc;
  doc["devices"] = nlohmann::json::object();
  for (const auto& [hash, number] : by_hash_) doc["devices"][hash] = number;
  return write_file_atomically(file_, doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace qx::server
