/*
 * Talks to the meeting server and turns its replies into plain records. The two fetch jobs fill
 * slots shared with the window and clear the busy flag last, so a reader that sees it cleared
 * finds the result already stored. Creating a meeting instead hands its result or failure text
 * straight back to the caller. Records are read leniently: a missing or mistyped field becomes
 * empty or false, and each caller decides whether that matters.
 */
#include "directory/meetings.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "directory/json_reader.h"
#include "directory/service_http.h"

namespace qx {

namespace {

// The type test comes before get, which would throw on a number or null.
std::string text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

MeetingInfo meeting_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  return MeetingInfo{text_of(value, "id"), text_of(value, "titel"), text_of(value, "passwort"),
                     text_of(value, "termin_text")};
}

ParticipantInfo participant_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  return ParticipantInfo{text_of(value, "name"),        flag_of(value, "host"), flag_of(value, "audio_muted"),
                         flag_of(value, "video_muted"), flag_of(value, "hand"), flag_of(value, "qx")};
}

std::string create_meeting_body(const std::string& titel) {
  // A plain json object writes its keys sorted: termin, termin_text, titel.
  nlohmann::json body{{"termin", nullptr}, {"termin_text", ""}, {"titel", titel}};
  return json_dump(body);
}

void fetch_meetings_job(MeetingListSlots& slots) {
  auto reply = http_get_json(meet_base_url() + "/api/meetings");
  if (!reply) {
    // The list slot is left alone here, so the previous meetings remain beside the error text.
    slots.meetings_error.set(reply.error());
  } else {
    std::vector<MeetingInfo> list;
    // A reply that is valid JSON but no array counts as success with an empty list.
    if (reply->is_array()) {
      list.reserve(reply->size());
      for (const auto& element : *reply) list.push_back(meeting_from_json(element));
      // The reply is taken as oldest first. Reversing before the cut keeps the newest: of 15
      // records, 15 down to 4 stay and 3, 2, 1 are dropped. Cutting first would keep the oldest.
      std::reverse(list.begin(), list.end());
      if (list.size() > kMeetingListMax) list.resize(kMeetingListMax);
    }
    slots.meetings_slot.set(std::move(list));
    slots.meetings_error.set(std::string());
  }
  slots.meetings_busy.store(false);
}

std::string create_refusal_text(std::uint16_t status) {
  const std::string code = http_error_text(ServiceFailure{ServiceFailure::Kind::Status, status, {}});
  // The two refusals a person can act on: wait, then try again.
  if (status == 503) return fmt::format("Der Meeting-Server ist voll - bitte spaeter erneut versuchen ({})", code);
  if (status == 429)
    return fmt::format("Zu viele Meetings von diesem Anschluss - bitte spaeter erneut versuchen ({})", code);
  return code;
}

Result<MeetingInfo> create_meeting(const std::string& titel) {
  auto reply = service_post_json(meet_base_url() + "/api/meeting", create_meeting_body(titel));
  if (!reply) return fail(http_error_text(reply.error()));
  // A refusal can arrive as a normal reply carrying its status, so it is checked before the body
  // is parsed as a meeting.
  if (reply->status >= 400) return fail(create_refusal_text(reply->status));
  auto value = parse_json_strict(reply->body);
  if (!value) return fail(value.error());
  MeetingInfo info = meeting_from_json(*value);
  // meeting_from_json never fails, so a reply that is no object, or has no text "id", shows up
  // here as an empty id.
  if (info.id.empty()) return fail("Server hat keine Meeting-ID geliefert");
  return info;
}

void fetch_participants_job(const std::string& id, const std::string& password, ParticipantSlots& slots) {
  // Trimming comes before encoding; afterwards a stray space would already be part of the encoded
  // text and reach the server.
  std::string url = meet_base_url() + "/api/meeting/" + percent_encode(trim_unicode(id)) +
                    "/teilnehmer?pass=" + percent_encode(trim_unicode(password));
  auto reply = http_get_json(url);
  // A failed request leaves the previous participants in place and reports nothing;
  // ParticipantSlots has no error slot.
  if (reply) {
    std::vector<ParticipantInfo> list;
    if (reply->is_array()) {
      list.reserve(reply->size());
      for (const auto& element : *reply) list.push_back(participant_from_json(element));
    }
    slots.participants_slot.set(std::move(list));
  }
  slots.participants_busy.store(false);
}

std::string meeting_invitation_text(const MeetingInfo& meeting) {
  std::string title = trim_unicode(meeting.titel);
  // A title of nothing but white space also gets the default, since the test follows the trimming.
  if (title.empty()) title = "Quorvantel Meet";
  std::string link = meet_base_url() + "/?room=" + percent_encode(trim_unicode(meeting.id)) +
                     "&pass=" + percent_encode(trim_unicode(meeting.passwort));
  return title + "\nMeeting-ID: " + meeting.id + "\nPasswort: " + meeting.passwort + "\n" + link;
}

}  // namespace qx
