// The meeting server API against the local meeting listener: list, creation, participants,
// invitation text.
#include "directory/meetings.h"

#include <gtest/gtest.h>

#include "directory/service_fixture.h"
#include "directory/service_http.h"
#include "support/env_guard.h"

namespace qx {
namespace {

using server::RouteFault;

// Checks the meeting client from two sides. The JSON readers, the request body and the invitation
// text are pure functions, tested on literals without a server. The fixture tests call
// create_meeting and the two fetch jobs against a local listener whose address reaches the client
// through QX_MEET. create_meeting hands back a meeting or an error text, while the jobs return
// nothing and report through slots: a value, an error text for the list, and a busy flag they
// lower when done. To provoke failures a test sets a RouteFault under a route's short name, and
// the next call meets it.
class MeetingsTest : public testing::ServiceServers {
 protected:
  void SetUp() override {
    ServiceServers::SetUp();
    env.set("QX_MEET", meet_url());
  }
  // Puts a canned reply on one route and leaves the other fields of the fault at their defaults. A
  // later set on the same route takes its place, so one test can walk through several replies.
  void body(const std::string& route, std::string b) {
    RouteFault f;
    f.body = std::move(b);
    meet_api->faults().set(route, f);
  }
  // A member and not a local of SetUp, so that a test can change QX_MEET again, as CreateFailures
  // does.
  testing::EnvGuard env;
};

TEST(MeetingFromJson, TextsOnlyFromStrings) {
  // The record is filled by position: id, titel, passwort, termin_text. The unknown key y is
  // ignored.
  EXPECT_EQ(meeting_from_json(
                nlohmann::json::parse(R"({"id":"1","titel":"T","passwort":"p","termin_text":"x","y":2})")),
            (MeetingInfo{"1", "T", "p", "x"}));
  // A numeric id is not turned into text: 123 leaves the id empty, which create_meeting later
  // reports as a missing id.
  EXPECT_EQ(
      meeting_from_json(nlohmann::json::parse(R"({"id":123,"titel":null,"passwort":[],"termin_text":{}})")),
      MeetingInfo{});
  // A value that is no object gives an empty record instead of an exception; the list job relies
  // on this for stray elements.
  EXPECT_EQ(meeting_from_json(nlohmann::json(5)), MeetingInfo{});
  // Reading keeps outer blanks. Trimming is left to the places that use the value, such as the
  // invitation.
  EXPECT_EQ(meeting_from_json(nlohmann::json::parse(R"({"titel":" a "})")).titel, " a ");
}

TEST(ParticipantFromJson, FlagsOnlyFromTrue) {
  EXPECT_EQ(participant_from_json(nlohmann::json::parse(
                R"({"name":"A","host":true,"audio_muted":true,"video_muted":true,"hand":true,"qx":true})")),
            (ParticipantInfo{"A", true, true, true, true, true}));
  // Truthy is not enough: 1 and "true" both leave their flag false, and a number as name leaves
  // the name empty.
  EXPECT_EQ(participant_from_json(nlohmann::json::parse(R"({"name":3,"hand":1,"host":"true","qx":null})")),
            ParticipantInfo{});
  EXPECT_EQ(participant_from_json(nlohmann::json::array()), ParticipantInfo{});
}

TEST(CreateMeetingBody, SortedCompactEscaped) {
  // Compared as bytes: keys in alphabetical order, no spaces, and termin sent as null rather than
  // left out.
  EXPECT_EQ(create_meeting_body("Team"), R"({"termin":null,"termin_text":"","titel":"Team"})");
  EXPECT_EQ(create_meeting_body("a\"b"), R"({"termin":null,"termin_text":"","titel":"a\"b"})");
  EXPECT_EQ(create_meeting_body(""), R"({"termin":null,"termin_text":"","titel":""})");
  EXPECT_EQ(create_meeting_body(" x "), R"({"termin":null,"termin_text":"","titel":" x "})");
}

TEST(InvitationText, FourLinesWithTheLinkOfTrimmedValues) {
  testing::EnvGuard env;
  env.set("QX_MEET", "http://127.0.0.1:8766");
  // A blank title falls back to the fixed heading. The ID line shows the stored value with its
  // blanks, hence two spaces after the colon, while the link takes the trimmed one: " 123 " gives
  // room=123. The password is percent-encoded there, so its & cannot start a new parameter.
  EXPECT_EQ(
      meeting_invitation_text(MeetingInfo{" 123 ", "  ", "a b&c", ""}),
      "Quorvantel Meet\nMeeting-ID:  123 \nPasswort: a b&c\nhttp://127.0.0.1:8766/?room=123&pass=a%20b%26c");
  EXPECT_EQ(meeting_invitation_text(MeetingInfo{"1", " Team ", "p", ""}),
            "Team\nMeeting-ID: 1\nPasswort: p\nhttp://127.0.0.1:8766/?room=1&pass=p");
}

TEST_F(MeetingsTest, CreateSendsTheExactBodyAndListsTheNewMeeting) {
  auto created = create_meeting("Wochen \"Runde\"");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->titel, "Wochen \"Runde\"");
  EXPECT_FALSE(created->passwort.empty());
  // npos means that no character outside 0 to 9 was found.
  EXPECT_EQ(created->id.find_first_not_of("0123456789"), std::string::npos);
  auto log = meet_api->faults().requests();
  ASSERT_EQ(log.size(), 1u);
  // The server's log keeps no bodies: the one the client sent has the expected size.
  EXPECT_EQ(log[0].size, std::string(R"({"termin":null,"termin_text":"","titel":"Wochen \"Runde\""})").size());

  MeetingListSlots slots;
  // A stale error and a raised busy flag are planted first, so the checks below show that the job
  // itself clears both.
  slots.meetings_error.set("alt");
  slots.meetings_busy = true;
  fetch_meetings_job(slots);
  EXPECT_FALSE(slots.meetings_busy);
  EXPECT_EQ(slots.meetings_error.get(), "");
  MeetingInfo listed = *created;
  listed.passwort.clear();  // the list shows no room's password
  EXPECT_EQ(slots.meetings_slot.get(), std::vector<MeetingInfo>{listed});
}

TEST_F(MeetingsTest, ListIsReversedAndCutTo12) {
  nlohmann::json list = nlohmann::json::array();
  // Sixteen elements in all: ids 1 to 15, then the number 7. Reversed, the 7 comes first, 15
  // second, and the twelfth and last kept is 5. The stray number uses up one of the twelve places.
  for (int i = 1; i <= 15; ++i) list.push_back({{"id", std::to_string(i)}});
  list.push_back(7);
  body("meetings", list.dump());
  MeetingListSlots slots;
  slots.meetings_busy = true;
  fetch_meetings_job(slots);
  auto got = slots.meetings_slot.get();
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], MeetingInfo{}) << "a number gives an empty record";
  EXPECT_EQ(got[1].id, "15");
  EXPECT_EQ(got[11].id, "5");

  // Valid JSON that is not an array counts as an empty list, not as a failure: the twelve meetings
  // from before are replaced and the old error is cleared.
  for (const char* not_a_list : {"{}", "null"}) {
    body("meetings", not_a_list);
    slots.meetings_error.set("alt");
    fetch_meetings_job(slots);
    EXPECT_TRUE(slots.meetings_slot.get().empty()) << not_a_list;
    EXPECT_EQ(slots.meetings_error.get(), "") << not_a_list;
  }
}

TEST_F(MeetingsTest, FailedListKeepsTheLastGoodOneAndSaysWhy) {
  body("meetings", R"([{"id":"1"}])");
  MeetingListSlots slots;
  // Fills the slot with one meeting, so that the failure below has something to lose.
  fetch_meetings_job(slots);
  RouteFault down;
  down.status = 503;
  meet_api->faults().set("meetings", down);
  slots.meetings_busy = true;
  fetch_meetings_job(slots);
  EXPECT_FALSE(slots.meetings_busy);
  EXPECT_EQ(slots.meetings_error.get(), "http status: 503");
  EXPECT_EQ(slots.meetings_slot.get().size(), 1u);
}

TEST_F(MeetingsTest, CreateFailures) {
  // The id is a number, so it reads as empty and the reply is refused although the request itself
  // succeeded.
  body("meeting", R"({"id":123,"titel":"x"})");
  auto no_id = create_meeting("x");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "Server hat keine Meeting-ID geliefert");

  RouteFault status;
  status.status = 500;
  meet_api->faults().set("meeting", status);
  auto failed = create_meeting("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "http status: 500");

  // A refusal the person can act on reads as a sentence, with the status.
  const std::pair<unsigned, const char*> refusals[] = {
      {503, "Der Meeting-Server ist voll - bitte spaeter erneut versuchen (http status: 503)"},
      {429, "Zu viele Meetings von diesem Anschluss - bitte spaeter erneut versuchen (http status: 429)"},
      {404, "http status: 404"},
  };
  // Creation has its own sentences for 503 and 429; 404 stays bare. The list job keeps the bare
  // text even for 503, as the test above shows.
  for (const auto& [code, text] : refusals) {
    RouteFault refused;
    refused.status = code;
    meet_api->faults().set("meeting", refused);
    auto answer = create_meeting("x");
    ASSERT_FALSE(answer) << code;
    EXPECT_EQ(answer.error(), text);
  }

  body("meeting", "{} {}");
  auto two = create_meeting("x");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().find("line 1"), std::string::npos) << two.error();

  // An empty address makes creation fail. This step stands last because it takes the listener's
  // address away from the client.
  env.set("QX_MEET", "");
  EXPECT_FALSE(create_meeting("x"));
}

TEST_F(MeetingsTest, ParticipantsWithTrimmedEncodedIdAndPassword) {
  auto created = create_meeting("");
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(meet_api->set_participants(created->id, {{"Anna", true, false, true, true, false}, {"Ben"}}));

  ParticipantSlots slots;
  slots.participants_busy = true;
  // Blanks and a tab surround the id and the password. The log below masks the password, so its
  // trimming shows only in the list having arrived.
  fetch_participants_job(" " + created->id + "\t", created->passwort + " ", slots);
  EXPECT_FALSE(slots.participants_busy);
  std::vector<ParticipantInfo> expected{{"Anna", true, false, true, true, false}, {"Ben"}};
  EXPECT_EQ(slots.participants_slot.get(), expected);
  auto log = meet_api->faults().requests();
  EXPECT_EQ(log.back().target, "/api/meeting/" + created->id + "/teilnehmer?pass=***");

  // A failed poll (wrong password, then a broken reply) leaves the good list.
  slots.participants_busy = true;
  fetch_participants_job(created->id, "falsch", slots);
  EXPECT_FALSE(slots.participants_busy);
  EXPECT_EQ(slots.participants_slot.get(), expected);
  body("teilnehmer", "[");
  // Id and password are right this time, so the cut-off JSON is the one cause of failure.
  fetch_participants_job(created->id, created->passwort, slots);
  EXPECT_EQ(slots.participants_slot.get(), expected);
}

}  // namespace
}  // namespace qx
