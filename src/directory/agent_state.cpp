/*
 * Hands one instance's device number and session password to others through a small JSON file. The
 * publisher thread takes both from its shared state and writes the file when needed; the adopter
 * thread reads the file, checks it and its age, and sets both values in its own shared state. Each
 * loop runs a round first and then sleeps until its period ends or a stop is requested.
 */
#include "directory/agent_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "directory/address_book.h"
#include "directory/strict_json.h"

namespace qx {

using nlohmann::json;

namespace {

std::string json_string(std::string_view text) {
  // The library adds the quotes and escapes, so published_text can join the pieces by hand.
  // Invalid UTF-8 is replaced instead of raising an exception.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Sleeps until the period is over or a stop is requested; false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this local condition variable; the stop token wakes it. The constant false
  // predicate keeps a spurious wake-up from ending the sleep early, and makes the return value
  // useless, so the token is asked afterwards.
  cv.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

std::optional<std::string> read_own_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The checks use the open descriptor, so they apply to the very file that is read, even if the
  // path is replaced meanwhile. Mode 0600 passes, 0620 does not.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= 64 * 1024) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    // A short read counts as a failure, so a partial record is not returned.
    if (n == static_cast<ssize_t>(text.size())) out = std::move(text);
  }
  ::close(fd);
  if (out && !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

}  // namespace

std::string published_text(const Published& r) {
  return "{\n  \"id\": " + json_string(r.id) + ",\n  \"password\": " + json_string(r.password) +
         ",\n  \"at\": " + std::to_string(r.at) + ",\n  \"desktop\": " + json_string(r.desktop) + "\n}";
}

std::optional<Published> parse_published(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json& v = *value;
  for (const char* key : {"id", "password", "desktop"}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
  }
  auto at = v.find("at");
  // Accepts non-negative whole numbers only: -1 and 12.5 both reject the record.
  if (at == v.end() || !at->is_number_unsigned()) {
    if (at == v.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0) return std::nullopt;
  }
  Published r;
  // Indexing a const JSON object requires the key to exist, which the loop above has established.
  r.id = v["id"].get<std::string>();
  r.password = v["password"].get<std::string>();
  r.desktop = v["desktop"].get<std::string>();
  r.at = at->is_number_unsigned() ? at->get<std::uint64_t>() : static_cast<std::uint64_t>(at->get<std::int64_t>());
  return r;
}

std::optional<Published> read_published_state() {
  auto text = read_own_private_file(config_dir() / "state.json");
  if (!text) return std::nullopt;
  return parse_published(*text);
}

bool publish_round(SharedState& shared, PublisherMemory& memory, std::uint64_t now) {
  Published r;
  r.id = shared.own_id.get();
  r.password = shared.session_password.get();
  if (r.id.empty()) return false;
  r.at = now;
  r.desktop = env_text("QX_DESKTOP").value_or("");
  // The desktop is not part of the key, so a change of it alone waits for the next refresh. A
  // record written at 1000 is skipped at 1059 and rewritten at 1060; a clock set back before 1000
  // also leads to a write.
  std::string key = r.id + "|" + r.password;
  // Unchanged records are refreshed once a minute so that readers keep them fresh.
  if (memory.written && key == memory.key && now >= memory.written_at &&
      now - memory.written_at < PUBLISH_REFRESH_SECONDS)
    return false;
  if (!write_file_atomic(config_dir() / "state.json", published_text(r), 0600)) return false;
  // The memory changes only after a successful write, so a failed one is tried again in the next
  // round.
  memory.key = std::move(key);
  memory.written_at = now;
  memory.written = true;
  return true;
}

bool adopt_round(SharedState& shared, std::uint64_t now) {
  auto r = read_published_state();
  if (!r || r->id.empty()) return false;
  if (now > 0) {
    // A record dated ahead of this clock counts as age 0. One from 1000 is taken at 1089 and
    // refused at 1090; the publisher's 60-second refresh leaves 30 seconds to spare.
    const std::uint64_t age = now > r->at ? now - r->at : 0;
    if (age >= PUBLISHED_MAX_AGE) return false;
  }
  shared.own_id.set(r->id);
  shared.session_password.set(r->password);
  return true;
}

std::jthread start_state_publisher(SharedHandle shared) {
  return std::jthread([shared = std::move(shared)](std::stop_token stop) {
    // Lives as long as the thread, so the first round after a start writes as soon as there is a
    // device number.
    PublisherMemory memory;
    do {
      publish_round(*shared, memory, unix_now());
    } while (sleep_for(stop, std::chrono::seconds(3)));
  });
}

std::jthread start_state_adopter(SharedHandle shared) {
  return std::jthread([shared = std::move(shared)](std::stop_token stop) {
    do {
      adopt_round(*shared, unix_now());
    } while (sleep_for(stop, std::chrono::seconds(2)));
  });
}

}  // namespace qx
