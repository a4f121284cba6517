/*
 * Answers presence queries for a list of device numbers. Each number is looked up first in a table
 * filled through set_presence, and only if it is missing there through the host lookup, which may
 * be unset. Table and lookup have separate mutexes, so both can be changed while requests run.
 */
#include "service_api.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace qx::server {

namespace {

// Refuses empty text, which also catches the gap in "1,,2". Numbers stay text throughout, so "07"
// and "7" are different devices.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::uint64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

ServiceApi::ServiceApi(std::shared_ptr<FaultBoard> faults) : faults_(std::move(faults)) {}

std::vector<HttpRoute> ServiceApi::routes() {
  return {HttpRoute{"/qx/online", [this](const HttpRequest& r) { return online(r); }}};
}

void ServiceApi::set_host_lookup(std::function<bool(const std::string&)> lookup) {
  std::lock_guard lock(lookup_mutex_);
  lookup_ = std::move(lookup);
}

void ServiceApi::set_presence(const std::string& number, DevicePresence presence) {
  std::lock_guard lock(table_mutex_);
  table_[number] = std::move(presence);
}

HttpReply ServiceApi::online(const HttpRequest& request) {
  std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != "/qx/online") return not_found();
  auto answer = [&](HttpReply own) { return faults_->answer("online", request, std::move(own)); };
  if (request.method != "GET") return answer(HttpReply{405, "text/plain; charset=utf-8", "nur GET\n"});
  auto ids = query_param(target, "ids");
  if (!ids || ids->empty()) return answer(bad_request("ids fehlt"));

  std::vector<std::string> numbers;
  std::string_view rest = *ids;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // For "12,34" this takes "12", then "34", where the missing comma ends the loop.
    auto one = rest.substr(0, comma);
    if (!all_digits(one)) return answer(bad_request("Geraetenummern nur aus Ziffern"));
    numbers.emplace_back(one);
    if (numbers.size() > kMaxIds) return answer(bad_request("zu viele Geraetenummern"));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
    // Needed for "12,": the loop would otherwise end normally and accept the trailing comma.
    if (rest.empty()) return answer(bad_request("leere Geraetenummer"));
  }

  std::function<bool(const std::string&)> lookup;
  {
    std::lock_guard lock(lookup_mutex_);
    // Copied so that the call runs without the mutex and a slow lookup does not hold up
    // set_host_lookup.
    lookup = lookup_;
  }
  nlohmann::json out = nlohmann::json::object();
  std::uint64_t now = unix_now();
  for (const auto& n : numbers) {
    DevicePresence p;
    bool listed = false;
    {
      std::lock_guard lock(table_mutex_);
      auto it = table_.find(n);
      if (it != table_.end()) {
        p = it->second;
        listed = true;
      }
    }
    // A table entry wins even when it says offline. A number found nowhere keeps the defaults:
    // offline, no name, seen 0.
    if (!listed && lookup && lookup(n)) {
      p.online = true;
      p.seen = now;
    }
    // A number asked for twice is written to the same key and appears once.
    out[n] = nlohmann::json{{"online", p.online}, {"name", p.name}, {"seen", p.seen}};
  }
  nlohmann::json reply{{"ids", std::move(out)}};
  return answer(json_reply(200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace qx::server
