// The meeting server's JSON API without any I/O: rooms kept in memory.
//
//   GET  /api/meetings                       every room: id, titel, passwort, termin_text
//   POST /api/meeting                        {"titel":..,"termin_text":..,"termin":..} -> the new room
//   GET  /api/meeting/{id}/teilnehmer?pass=  the room's participants (403 with a wrong password)
//
// Ids are digits only; bad requests get 400, never a crash. Safe from any thread.
#ifndef QX_SERVER_MEET_API_H
#define QX_SERVER_MEET_API_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
};

class MeetApi {
 public:
  // At most this many rooms; a further creation gets 503.
  static constexpr std::size_t kMaxRooms = 10000;
  static constexpr std::size_t kMaxTitle = 500;

  explicit MeetApi(std::shared_ptr<FaultBoard> faults = std::make_shared<FaultBoard>());

  // Answers a request whose path starts with "/api/"; anything else is 404.
  HttpReply handle(const HttpRequest& request);

  // The participant list of a room, as the signalling would keep it (tests set it).
  bool set_participants(const std::string& id, std::vector<MeetParticipant> participants);
  std::vector<MeetRoom> rooms() const;
  FaultBoard& faults() { return *faults_; }

 private:
  HttpReply list();
  HttpReply create(const std::string& body);
  HttpReply participants(const std::string& id, const std::string& target);

  std::shared_ptr<FaultBoard> faults_;
  mutable std::mutex rooms_mutex_;
  std::vector<MeetRoom> rooms_;  // in creation order
};

}  // namespace qx::server

#endif
