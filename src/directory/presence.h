// Partner presence: one thread asks the service every 5 s which of the watched device numbers
// are online and keeps the latest answer per number.
//
//   PresenceState          the record the window and the thread share
//   start_presence_thread  starts the poll once per record; the handle stops and joins it
//   set_presence_ids       replaces the watched list (cheap; called on every frame)
//   presence_of            the latest answer for exactly that number, if any
//   presence_poll          one poll (the thread's step; tests call it directly)
//   presence_url           the request URL of a list
//   parse_online_reply     the reply record, read strictly
#ifndef QX_DIRECTORY_PRESENCE_H
#define QX_DIRECTORY_PRESENCE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/locked.h"
#include "core/result.h"

namespace qx {

// The presence of one device as the service reports it.
struct Presence {
  bool online = false;
  std::string name;
  std::uint64_t seen = 0;  // last contact, Unix seconds; kept, shown nowhere

  bool operator==(const Presence&) const = default;
};

inline constexpr std::size_t kPresenceMaxIds = 200;
inline constexpr std::chrono::milliseconds kPresenceInterval{5000};

struct PresenceState {
  explicit PresenceState(std::string relay) : relay_url(std::move(relay)) {}

  const std::string relay_url;                               // copied from the shared state once
  Locked<std::unordered_map<std::string, Presence>> latest;  // inserted or replaced, never removed
  Locked<std::vector<std::string>> watched;                  // what the next poll asks for
  std::atomic<bool> started{false};
};

// Owns the presence thread: releasing it stops the poll (a request under way ends early)
// and joins the thread.
class PresenceThread {
 public:
  PresenceThread(std::shared_ptr<PresenceState> state, std::chrono::milliseconds interval);
  ~PresenceThread();
  PresenceThread(const PresenceThread&) = delete;
  PresenceThread& operator=(const PresenceThread&) = delete;

 private:
  void run();

  std::shared_ptr<PresenceState> state_;
  std::chrono::milliseconds interval_;
  std::atomic<bool> stop_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// Starts the poll of `state` unless it was started before (then: no handle). `interval`
// is 5 s; tests shorten it.
std::unique_ptr<PresenceThread> start_presence_thread(std::shared_ptr<PresenceState> state,
                                                      std::chrono::milliseconds interval = kPresenceInterval);

void set_presence_ids(PresenceState& state, std::vector<std::string> ids);

std::optional<Presence> presence_of(PresenceState& state, const std::string& id);

// "{base}/online?ids=a,b,..." with the first 200 numbers made only of digits (others are
// skipped, never put into the URL); nothing when no number is left.
std::optional<std::string> presence_url(const std::string& relay_url, const std::vector<std::string>& ids);

// {"ids":{"<number>":{"online":..,"name":..,"seen":..}}}: "ids" required, unknown keys
// skipped, a value of the wrong kind or a repeated key makes the reply invalid.
Result<std::map<std::string, Presence>> parse_online_reply(const nlohmann::json& reply);

// One poll: copies the watched list, asks, and stores the answers. The failure text is
// only for tests; `latest` stays as it was on failure.
Status presence_poll(PresenceState& state, const std::atomic<bool>* cancel = nullptr);

}  // namespace qx

#endif
