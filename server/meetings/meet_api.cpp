/*
 * Answers the meeting API: it lists the rooms, creates new ones and gives a room's participants to
 * a caller who knows its password. handle() picks the route and sends that route's reply through
 * faults_ under the route's name. The rooms live in memory behind rooms_mutex_, while the creation
 * times per address have a mutex of their own. Joins, departures and participant lists are
 * reported from outside through mark_joined(), room_emptied() and set_participants(). No timer
 * removes old rooms; they go when list(), create() or find_room() next runs.
 */
#include "meet_api.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qx::server {

namespace {

using nlohmann::json;

// Writes compact JSON. With the replace handler, invalid UTF-8 in a name or title becomes a
// replacement character; the default handler would throw.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Accepts one to 20 digits. The ID stays a string and is compared as one, so leading zeros matter.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Aborts when the random source fails, because going on would hand out predictable passwords and
// IDs.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

// The alphabet has exactly 32 characters, without l, o, 0 and 1, which are easily misread. As 2^64
// is a multiple of 32, the remainder favours none of them; a change to the alphabet has to keep
// the 32 in step.
std::string random_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(kAlphabet[random_u64() % 32]);
  return out;
}

// A room as everyone may see it.
json listed_room_json(const MeetRoom& r) {
  return json{{"id", r.id}, {"titel", r.titel}, {"termin_text", r.termin_text}};
}

// The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both. Its
// running time doesn't depend on where the contents differ.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// guesses_ copies now_ and not the parameter, which has been moved from by then. Members are
// initialised in declaration order, so now_ must stay declared before guesses_.
MeetApi::MeetApi(std::shared_ptr<FaultBoard> faults, MeetApiLimits limits, Now now)
    : faults_(std::move(faults)),
      limits_(limits),
      now_(std::move(now)),
      guesses_(std::make_shared<GuessThrottle>(GuessThrottle::kFreeFailures, now_)) {}

HttpReply MeetApi::handle(const HttpRequest& request) {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/meetings") {
    if (request.method != "GET")
      return faults_->answer("meetings", request, HttpReply{405, "text/plain; charset=utf-8", "nur GET\n"});
    return faults_->answer("meetings", request, list());
  }
  if (path == "/api/meeting") {
    if (request.method != "POST")
      return faults_->answer("meeting", request, HttpReply{405, "text/plain; charset=utf-8", "nur POST\n"});
    // create() runs before answer() is entered, so the room exists even if the fault board returns
    // a different reply.
    return faults_->answer("meeting", request, create(request));
  }
  constexpr std::string_view prefix = "/api/meeting/";
  constexpr std::string_view suffix = "/teilnehmer";
  // The length test keeps prefix and suffix from sharing a slash: "/api/meeting/teilnehmer" has 23
  // characters and matches both, but they need 13 + 11 = 24, and the subtraction below would wrap
  // around.
  if (path.starts_with(prefix) && path.ends_with(suffix) && path.size() >= prefix.size() + suffix.size()) {
    std::string id(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
    if (request.method != "GET")
      return faults_->answer("teilnehmer", request, HttpReply{405, "text/plain; charset=utf-8", "nur GET\n"});
    return faults_->answer("teilnehmer", request, participants(id, request));
  }
  return not_found();
}

// The caller must hold rooms_mutex_. A room goes when it has stood empty for empty_grace after
// use, or when nobody joined within room_expiry of its creation.
void MeetApi::expire_locked() {
  const auto now = now_();
  std::erase_if(rooms_, [&](const MeetRoom& r) {
    if (r.emptied && now - *r.emptied >= limits_.empty_grace) return true;
    return !r.joined && r.participants.empty() && now - r.created >= limits_.room_expiry;
  });
}

// Sliding window of one minute per address. With a limit of 10, the eleventh request is refused
// until the oldest entry is a minute old. Refused attempts aren't recorded and so don't prolong
// the wait.
bool MeetApi::admit_creation(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(creators_mutex_);
  // Drops addresses idle for a minute once the map has grown large. This has to come before the
  // reference to the caller's own entry is taken.
  if (creators_.size() > 10000)
    std::erase_if(creators_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= std::chrono::minutes(1); });
  auto& times = creators_[address];
  while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
  if (times.size() >= limits_.rooms_per_minute) return false;
  times.push_back(now);
  return true;
}

void MeetApi::mark_joined(const std::string& id) {
  std::lock_guard lock(rooms_mutex_);
  for (auto& r : rooms_) {
    if (r.id != id) continue;
    r.joined = true;
    // Stops the grace period, so a room that someone rejoins in time is kept.
    r.emptied.reset();
  }
}

// Starts the grace period, and a repeated call starts it afresh. Rooms not yet marked as joined
// are left to room_expiry.
void MeetApi::room_emptied(const std::string& id) {
  std::lock_guard lock(rooms_mutex_);
  for (auto& r : rooms_)
    if (r.id == id && r.joined) r.emptied = now_();
}

void MeetApi::end_room(const std::string& id) {
  std::lock_guard lock(rooms_mutex_);
  std::erase_if(rooms_, [&](const MeetRoom& r) { return r.id == id; });
}

HttpReply MeetApi::list() {
  json out = json::array();
  std::lock_guard lock(rooms_mutex_);
  expire_locked();
  for (const auto& r : rooms_) out.push_back(listed_room_json(r));
  return json_reply(200, dump(out));
}

HttpReply MeetApi::create(const HttpRequest& request) {
  // Parses without exceptions: a broken or empty body gives a discarded value, which the next line
  // answers with 400.
  json in = json::parse(request.body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return bad_request("JSON-Objekt erwartet");
  MeetRoom room;
  auto titel = in.find("titel");
  if (titel != in.end()) {
    if (!titel->is_string()) return bad_request("\"titel\" ist kein Text");
    room.titel = titel->get<std::string>();
  }
  auto termin_text = in.find("termin_text");
  // A null "termin_text" counts as absent, while a null "titel" is refused above.
  if (termin_text != in.end() && !termin_text->is_null()) {
    if (!termin_text->is_string()) return bad_request("\"termin_text\" ist kein Text");
    room.termin_text = termin_text->get<std::string>();
  }
  // size() counts bytes, so an umlaut in UTF-8 counts twice.
  if (room.titel.size() > kMaxTitle || room.termin_text.size() > kMaxTitle)
    return bad_request("Text zu lang");
  room.passwort = random_password();
  // Placed after the checks, so a malformed request uses up none of the rate. A request refused
  // further down for lack of room has already been counted.
  if (!admit_creation(request.peer))
    return HttpReply{429, "text/plain; charset=utf-8", "Zu viele neue Meetings - bitte spaeter erneut\n"};
  room.created = now_();
  std::lock_guard lock(rooms_mutex_);
  // Expired rooms must go first, or they would still count towards both limits below.
  expire_locked();
  if (rooms_.size() >= limits_.max_rooms) {
    HttpReply full{503, "text/plain; charset=utf-8",
                   fmt::format("Der Server ist voll: es laufen schon {} Meetings - bitte spaeter erneut\n", rooms_.size())};
    full.headers.emplace_back("Retry-After", "60");
    return full;
  }
  // Every listed room counts, joined or not: joining and leaving frees no share.
  const auto held = std::count_if(rooms_.begin(), rooms_.end(), [&](const MeetRoom& r) { return r.creator == request.peer; });
  if (static_cast<std::size_t>(held) >= share_per_address(limits_.max_rooms))
    return HttpReply{429, "text/plain; charset=utf-8", "Zu viele offene Meetings von dieser Adresse - bitte spaeter erneut\n"};
  room.creator = request.peer;
  for (;;) {
    // Nine digits without a leading zero, from 100000000 to 999999999. The lock is held from the
    // search to push_back(), so no other request can take the same ID in between.
    room.id = std::to_string(100000000 + random_u64() % 900000000);
    bool taken = false;
    for (const auto& r : rooms_) taken = taken || r.id == room.id;
    if (!taken) break;
  }
  rooms_.push_back(room);
  json out = listed_room_json(room);
  // Added only here, for the creator; list() sends the same object without the password.
  out["passwort"] = room.passwort;
  out["termin"] = nullptr;
  return json_reply(200, dump(out));
}

HttpReply MeetApi::participants(const std::string& id, const HttpRequest& request) {
  if (!all_digits(id)) return bad_request("Meeting-ID nur aus Ziffern");
  auto pass = query_param(request.target, "pass");
  if (!pass) return bad_request("pass fehlt");
  const std::string guess_key = GuessThrottle::key(request.peer, id);
  // Asked before the password is compared, so a caller who has to wait learns nothing about this
  // guess. The key is made from the address and the meeting ID.
  if (auto wait = guesses_->admit(guess_key); wait.count() > 0) {
    HttpReply refused{429, "text/plain; charset=utf-8", "Zu viele Fehlversuche - bitte spaeter erneut\n"};
    refused.delay = wait;
    return refused;
  }
  std::lock_guard lock(rooms_mutex_);
  for (const auto& r : rooms_) {
    if (r.id != id) continue;
    if (!same_secret(r.passwort, *pass)) {
      guesses_->failed(guess_key);
      return HttpReply{403, "text/plain; charset=utf-8", "Passwort falsch\n"};
    }
    guesses_->succeeded(guess_key);
    json out = json::array();
    for (const auto& p : r.participants)
      out.push_back(json{{"name", p.name},
                         {"host", p.host},
                         {"audio_muted", p.audio_muted},
                         {"video_muted", p.video_muted},
                         {"hand", p.hand},
                         {"qx", p.qx}});
    return json_reply(200, dump(out));
  }
  return not_found();
}

// Replaces the whole list and returns false for an unknown ID. It leaves `joined` and `emptied`
// alone, so the caller reports those changes separately.
bool MeetApi::set_participants(const std::string& id, std::vector<MeetParticipant> participants) {
  std::lock_guard lock(rooms_mutex_);
  for (auto& r : rooms_) {
    if (r.id == id) {
      r.participants = std::move(participants);
      return true;
    }
  }
  return false;
}

// Returns a copy that can be used without the lock but doesn't follow later changes.
std::optional<MeetRoom> MeetApi::find_room(const std::string& id) {
  std::lock_guard lock(rooms_mutex_);
  expire_locked();
  for (const auto& r : rooms_)
    if (r.id == id) return r;
  return std::nullopt;
}

// A snapshot taken without expiring anything, so it may still hold rooms that are due to go.
std::vector<MeetRoom> MeetApi::rooms() const {
  std::lock_guard lock(rooms_mutex_);
  return rooms_;
}

}  // namespace qx::server
