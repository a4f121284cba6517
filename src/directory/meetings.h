// The meeting server's JSON API: the meeting list, creating a meeting, the participants of
// a meeting, and the invitation text users copy.
//
//   meeting_from_json         one meeting record, leniently (never fails)
//   fetch_meetings_job        worker body: the last 12 meetings, the newest first
//   create_meeting            POST a new meeting; runs on the caller's thread
//   create_refusal_text       what a refused creation tells the person
//   fetch_participants_job    worker body: who is in a meeting
//   meeting_invitation_text   title, ID, password and link, one per line
//
// The jobs write into slots the window reads once per frame; each job clears its busy flag
// as its last step, after a success and a failure alike.
#ifndef QX_DIRECTORY_MEETINGS_H
#define QX_DIRECTORY_MEETINGS_H

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/locked.h"
#include "core/result.h"

namespace qx {

struct MeetingInfo {
  std::string id;
  std::string titel;
  std::string passwort;
  std::string termin_text;

  bool operator==(const MeetingInfo&) const = default;
};

struct ParticipantInfo {
  std::string name;
  bool host = false;
  bool audio_muted = false;
  bool video_muted = false;
  bool hand = false;
  bool qx = false;

  bool operator==(const ParticipantInfo&) const = default;
};

// The meeting-list result of the application object.
struct MeetingListSlots {
  Locked<std::vector<MeetingInfo>> meetings_slot;
  Locked<std::string> meetings_error;
  std::atomic<bool> meetings_busy{false};
};

// The participant result of the application object.
struct ParticipantSlots {
  Locked<std::vector<ParticipantInfo>> participants_slot;
  std::atomic<bool> participants_busy{false};
};

// The list keeps at most this many meetings.
inline constexpr std::size_t kMeetingListMax = 12;

MeetingInfo meeting_from_json(const nlohmann::json& value);

ParticipantInfo participant_from_json(const nlohmann::json& value);

// The request body of create_meeting: {"termin":null,"termin_text":"","titel":"..."}.
std::string create_meeting_body(const std::string& titel);

// The starter sets meetings_busy first.
void fetch_meetings_job(MeetingListSlots& slots);

Result<MeetingInfo> create_meeting(const std::string& titel);

// The failure text of a creation the server refused with this status: a sentence for a full
// server (503) and for too many meetings from one address (429), each with the status;
// "http status: {}" for any other.
std::string create_refusal_text(std::uint16_t status);

// The starter sets participants_busy first; id and password as stored (untrimmed).
void fetch_participants_job(const std::string& id, const std::string& password, ParticipantSlots& slots);

std::string meeting_invitation_text(const MeetingInfo& meeting);

}  // namespace qx

#endif
