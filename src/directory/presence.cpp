/*
 * Polls a service over HTTP for the online state of a watched list of numbers and merges the
 * answers into a map other threads can read. One pass copies the watched list, builds the URL,
 * fetches and parses the reply, then stores the entries. The two containers are locked separately
 * and neither lock is held during the request. The thread repeats such passes until its destructor
 * raises stop_, which doubles as the cancel flag of a request under way.
 */
#include "directory/presence.h"

#include <fmt/format.h>

#include "directory/json_reader.h"
#include "directory/service_http.h"

namespace qx {

namespace {

// The empty text is refused too, otherwise it would leave an empty element between two commas.
// Since only digits get through, the ids need no percent-encoding.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> presence_url(const std::string& relay_url, const std::vector<std::string>& ids) {
  std::string list;
  std::size_t taken = 0;
  for (const auto& id : ids) {
    if (taken == kPresenceMaxIds) break;
    if (!all_digits(id)) continue;
    // Tests the old count, so the first id gets no comma: "12", "x", "34" gives "12,34". Skipped
    // ids do not count towards the limit, duplicates do.
    if (taken++) list.push_back(',');
    list += id;
  }
  if (taken == 0) return std::nullopt;
  std::string url = fmt::format("{}/online", http_base_from_relay(relay_url));
  return fmt::format("{}?ids={}", url, list);
}

Result<std::map<std::string, Presence>> parse_online_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return fail("Antwort ist kein Objekt");
  auto ids = reply.find("ids");
  if (ids == reply.end()) return fail("\"ids\" fehlt");
  if (!ids->is_object()) return fail("\"ids\" ist kein Objekt");
  std::map<std::string, Presence> out;
  for (auto it = ids->begin(); it != ids->end(); ++it) {
    const auto& v = it.value();
    // One bad entry rejects the whole reply, so a caller never receives part of the map.
    if (!v.is_object()) return fail(fmt::format("Eintrag {} ist kein Objekt", it.key()));
    Presence p;
    auto online = read_bool(v, "online");
    if (!online) return tl::unexpected(online.error());
    auto name = read_text(v, "name");
    if (!name) return tl::unexpected(name.error());
    auto seen = read_u64(v, "seen");
    if (!seen) return tl::unexpected(seen.error());
    p.online = *online;
    p.name = std::move(*name);
    p.seen = *seen;
    out.emplace(it.key(), std::move(p));
  }
  return out;
}

Status presence_poll(PresenceState& state, const std::atomic<bool>* cancel) {
  std::vector<std::string> ids = state.watched.get();
  if (ids.empty()) return {};
  auto url = presence_url(state.relay_url, ids);
  // A list without a usable number counts as success, and no request is sent.
  if (!url) return {};
  auto reply = service_get_json(*url, cancel);
  if (!reply) {
    if (reply.error().kind == ServiceFailure::Kind::Body)
      return fail(fmt::format("Antwort: {}", reply.error().text));
    return fail(http_error_text(reply.error()));
  }
  auto entries = parse_online_reply(*reply);
  if (!entries) return fail(reply_unparsable_text(entries.error()));
  auto latest = state.latest.lock();
  // Merged by id: a number missing from this reply keeps its earlier answer.
  for (auto& [id, p] : *entries) (*latest)[id] = std::move(p);
  return {};
}

void set_presence_ids(PresenceState& state, std::vector<std::string> ids) {
  state.watched.set(std::move(ids));
}

std::optional<Presence> presence_of(PresenceState& state, const std::string& id) {
  auto latest = state.latest.lock();
  auto it = latest->find(id);
  if (it == latest->end()) return std::nullopt;
  return it->second;
}

// thread_ is the last member declared, so the flag, mutex and condition variable exist before
// run() uses them.
PresenceThread::PresenceThread(std::shared_ptr<PresenceState> state, std::chrono::milliseconds interval)
    : state_(std::move(state)), interval_(interval), thread_([this] { run(); }) {}

PresenceThread::~PresenceThread() {
  {
    // The lock is needed although stop_ is atomic. Without it the store and the notify could fall
    // between the predicate check and the sleep in run(), and the join would last up to a full
    // interval.
    std::lock_guard lock(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PresenceThread::run() {
  while (!stop_) {
    (void)presence_poll(*state_, &stop_);  // a failed poll changes nothing and is retried
    std::unique_lock lock(wake_mutex_);
    // Counted from the end of the poll; an early wake sleeps the rest.
    wake_.wait_for(lock, interval_, [this] { return stop_.load(); });
  }
}

std::unique_ptr<PresenceThread> start_presence_thread(std::shared_ptr<PresenceState> state,
                                                      std::chrono::milliseconds interval) {
  // The exchange lets just one of several simultaneous callers through.
  if (!state || state->started.exchange(true)) return nullptr;
  return std::make_unique<PresenceThread>(std::move(state), interval);
}

}  // namespace qx
