// The meeting server's JSON API without any I/O: rooms kept in memory.
//
//   GET  /api/meetings                       every room: id, titel, termin_text (no password)
//   POST /api/meeting                        {"titel":..,"termin_text":..,"termin":..} -> the new room
//   GET  /api/meeting/{id}/teilnehmer?pass=  the room's participants (403 with a wrong password)
//
// Ids are digits only; bad requests get 400, never a crash. Safe from any thread.
//
// Against strangers: an address creates at most `rooms_per_minute` meetings a minute and
// holds at most its share of `max_rooms` (the listed meetings it created, joined or not; 429
// beyond either), so that no address takes the rooms of everyone; a full table refuses with
// 503 and says why. The signalling opens every listed room (it shares the same limit). A
// created meeting nobody joined goes after `room_expiry`, one everyone left after
// `empty_grace`, checked whenever the list, a creation or a join looks at the rooms; wrong
// passwords on the participants route count in the same throttle as the signalling's joins
// (429 while a sender must wait, answered only after the wait).
//
// A room's password goes only to its creator (the creation's answer); the list never shows it.
#ifndef QX_SERVER_MEET_API_H
#define QX_SERVER_MEET_API_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/listener/guess_throttle.h"
#include "server/listener/http_faults.h"
#include "server/relay/relay_server.h"

namespace qx::server {

struct MeetParticipant {
  std::string name;
  bool host = false;
  bool audio_muted = false;
  bool video_muted = false;
  bool hand = false;
  bool qx = false;
};

struct MeetRoom {
  std::string id;
  std::string titel;
  std::string passwort;
  std::string termin_text;
  std::vector<MeetParticipant> participants;
  std::chrono::steady_clock::time_point created{};
  std::string creator;  // the address that created it
  bool joined = false;  // someone was let in at least once
  std::optional<std::chrono::steady_clock::time_point> emptied;  // the last participant left
};

struct MeetApiLimits {
  std::uint64_t rooms_per_minute = 10;
  std::chrono::minutes room_expiry{60};
  // A room everyone left stays listed this long, so that a dropped host can come back.
  std::chrono::seconds empty_grace{120};
  // Rooms listed at once; the signalling opens at most as many (SignalLimits::max_rooms).
  std::size_t max_rooms = 1000;
};

class MeetApi {
 public:
  static constexpr std::size_t kMaxTitle = 500;
  // The listed meetings one address may have created: its share of the rooms.
  static std::size_t share_per_address(std::size_t max_rooms) { return std::max<std::size_t>(1, max_rooms / 100); }

  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit MeetApi(std::shared_ptr<FaultBoard> faults = std::make_shared<FaultBoard>(), MeetApiLimits limits = {},
                   Now now = std::chrono::steady_clock::now);

  // Answers a request whose path starts with "/api/"; anything else is 404.
  HttpReply handle(const HttpRequest& request);

  // The participant list of a room, as the signalling would keep it (tests set it).
  bool set_participants(const std::string& id, std::vector<MeetParticipant> participants);
  std::vector<MeetRoom> rooms() const;
  // The listed room with this id as a join finds it: rooms past their expiry or grace are
  // gone first.
  std::optional<MeetRoom> find_room(const std::string& id);
  FaultBoard& faults() { return *faults_; }
  // Someone was let into this room: it no longer expires unjoined.
  void mark_joined(const std::string& id);
  // Everyone left the room: it goes after empty_grace unless someone joins again.
  void room_emptied(const std::string& id);
  // The host ended this room: it leaves the list and no longer joins.
  void end_room(const std::string& id);
  // The password throttle this API counts in; the signalling shares it.
  std::shared_ptr<GuessThrottle> guesses() const { return guesses_; }

 private:
  HttpReply list();
  HttpReply create(const HttpRequest& request);
  HttpReply participants(const std::string& id, const HttpRequest& request);
  bool admit_creation(const std::string& address);
  void expire_locked();  // under rooms_mutex_

  std::shared_ptr<FaultBoard> faults_;
  MeetApiLimits limits_;
  Now now_;
  std::shared_ptr<GuessThrottle> guesses_;
  mutable std::mutex rooms_mutex_;
  std::vector<MeetRoom> rooms_;  // in creation order
  std::mutex creators_mutex_;    // guards creators_
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> creators_;  // creations in the last minute
};

}  // namespace qx::server

#endif
