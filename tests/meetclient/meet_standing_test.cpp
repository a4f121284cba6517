// Where a meeting stands: the mapping from what the client knows to what it shows, and the
// client's own bookkeeping behind it (refusals kept, deadlines, typing flags, names).
#include <gtest/gtest.h>

#include "meetclient/fake_engine.h"

namespace qx::test {
namespace {

using namespace std::chrono_literals;
namespace ev = meet::ev;

// Tests how a meeting's standing is derived, in two layers. A table passes hand-built facts
// straight to meet_standing; the client tests queue events or media outputs on a FakeEngine, poll
// the client and read the resulting standing or the client's own fields. Every poll gets its time
// as an offset from f.t0, so limits of seconds are tested without waiting. What a poll is to see
// must be queued before it, and the client carries its state from one poll to the next. The last
// test stands apart and checks how typed meeting ids are normalised.
MeetFacts welcomed_up() {
  MeetFacts f;
  f.signal_up = true;
  f.welcomed = true;
  return f;
}

TEST(MeetStandingMap, EveryCombinationShowsWhatHolds) {
  struct Case {
    const char* name;
    MeetFacts facts;
    MeetStanding want;
  };
  // Takes the facts by value, so each row alters its own copy and `up` stays the same for the rows
  // after it.
  auto with = [](MeetFacts f, auto change) {
    change(f);
    return f;
  };
  using P = MeetPhase;
  const MeetFacts up = welcomed_up();
  // Rows that set several facts fix the precedence: a refusal beats a lost link, and either beats
  // connected media. The overdue flags count only while their step is still open: join_overdue is
  // ignored once welcomed, media_overdue once media is connected. The wording of a link end
  // depends on the welcome too: "verloren" after it, "Beitritt gescheitert" before it.
  const std::vector<Case> cases = {
      {"nothing yet", MeetFacts{}, {P::Connecting, "verbinde …"}},
      {"link open, not let in", with(MeetFacts{}, [](MeetFacts& f) { f.signal_up = true; }),
       {P::MediaConnecting, "Medien verbinden …"}},
      {"let in, media pending", up, {P::MediaConnecting, "Medien verbinden …"}},
      {"media connected", with(up, [](MeetFacts& f) { f.media_connected = true; }), {P::Connected, "direkt verbunden"}},
      {"refused while the link still looks open",
       with(up, [](MeetFacts& f) { f.media_connected = true; f.refusal = "Falsches Meeting-Passwort"; }),
       {P::Over, "Falsches Meeting-Passwort"}},
      {"the refusal wins over the disconnect that follows",
       with(MeetFacts{}, [](MeetFacts& f) { f.refusal = "Meeting nicht gefunden"; f.link_end = ""; }),
       {P::Over, "Meeting nicht gefunden"}},
      {"ended by the host, media still flowing",
       with(up, [](MeetFacts& f) { f.media_connected = true; f.refusal = "Der Gastgeber hat das Meeting beendet"; }),
       {P::Over, "Der Gastgeber hat das Meeting beendet"}},
      {"server gone while media still connected",
       with(up, [](MeetFacts& f) { f.media_connected = true; f.link_end = "Server antwortet nicht mehr"; }),
       {P::Over, "Verbindung zum Meeting-Server verloren: Server antwortet nicht mehr"}},
      {"server closed the link after the welcome", with(up, [](MeetFacts& f) { f.link_end = ""; }),
       {P::Over, "Der Meeting-Server hat die Verbindung beendet"}},
      {"no connection at all", with(MeetFacts{}, [](MeetFacts& f) { f.link_end = "keine Verbindung zu h"; }),
       {P::Over, "Beitritt gescheitert: keine Verbindung zu h"}},
      {"closed before the welcome", with(MeetFacts{}, [](MeetFacts& f) { f.signal_up = true; f.link_end = ""; }),
       {P::Over, "Der Meeting-Server hat den Beitritt beendet"}},
      {"media thread failed", with(up, [](MeetFacts& f) { f.media_connected = true; f.media_end = "ICE weg"; }),
       {P::Over, "Medienverbindung verloren: ICE weg"}},
      {"server silent after the link opened", with(MeetFacts{}, [](MeetFacts& f) { f.signal_up = true; f.join_overdue = true; }),
       {P::Over, "Der Meeting-Server antwortet nicht"}},
      {"a late join limit does not end a joined meeting",
       with(up, [](MeetFacts& f) { f.media_connected = true; f.join_overdue = true; }), {P::Connected, "direkt verbunden"}},
      {"media never came", with(up, [](MeetFacts& f) { f.media_overdue = true; }),
       {P::Over, "Keine Medienverbindung zum Meeting-Server"}},
      {"media came: its limit no longer counts",
       with(up, [](MeetFacts& f) { f.media_connected = true; f.media_overdue = true; }), {P::Connected, "direkt verbunden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meet_standing(c.facts), c.want);
  }
}

// Polls first, because the facts are read from what the poll left in the client. Both steps use
// the same time, so limits are judged at the moment the events were taken in.
MeetStanding standing_at(FakeEngine& f, MeetTime at) {
  poll_meeting_at(f.client, at);
  return meet_standing(meet_facts(f.client, at));
}

TEST(MeetStandingClient, ARefusalIsNotOverwrittenByTheDisconnectAfterIt) {
  FakeEngine f;
  f.events.send(ev::Abgewiesen{"Falsches Meeting-Passwort"});
  // Both events wait for the same poll, so the disconnect is handled with the refusal already
  // taken in.
  f.events.send(ev::Getrennt{""});
  const MeetStanding s = standing_at(f, f.t0);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(s, (MeetStanding{MeetPhase::Over, "Falsches Meeting-Passwort"}));
  EXPECT_EQ(f.client.status, "Falsches Meeting-Passwort");
}

TEST(MeetStandingClient, ALostLinkEndsAJoinedMeetingWithMediaUp) {
  FakeEngine f;
  f.events.send(ev::Willkommen{});
  // Media state comes from the shared statistics, not from an event. It stays true below, so the
  // lost link has to win over it.
  f.stats->lock()->connected = true;
  EXPECT_EQ(standing_at(f, f.t0).phase, MeetPhase::Connected);
  f.events.send(ev::Getrennt{"Server antwortet nicht mehr"});
  EXPECT_EQ(standing_at(f, f.t0 + 1s).text, "Verbindung zum Meeting-Server verloren: Server antwortet nicht mehr");
}

TEST(MeetStandingClient, JoinAndMediaHaveTheirLimits) {
  {
    SCOPED_TRACE("no answer to the join");
    FakeEngine f;
    EXPECT_NE(standing_at(f, f.t0 + MEET_JOIN_LIMIT - 1s).phase, MeetPhase::Over);
    // The limit is inclusive: one second earlier the join is still open, exactly at the limit it
    // is over.
    EXPECT_EQ(standing_at(f, f.t0 + MEET_JOIN_LIMIT).text, "Der Meeting-Server antwortet nicht");
  }
  {
    SCOPED_TRACE("the waiting room is an answer");
    FakeEngine f;
    f.events.send(ev::Wartet{"t", "bitte warten"});
    // The first poll is already 30 s past the limit, yet the queued waiting-room event still
    // counts as an answer.
    EXPECT_NE(standing_at(f, f.t0 + MEET_JOIN_LIMIT + 30s).phase, MeetPhase::Over);
  }
  {
    SCOPED_TRACE("media that never connect count from the welcome");
    FakeEngine f;
    const MeetTime welcome = f.t0 + 10s;
    // This poll runs before the welcome is queued, so the welcome is first seen at t0 + 10 s. The
    // media limit starts there: at t0 + 9 s + MEET_MEDIA_LIMIT the meeting still stands, though a
    // count from t0 would have ended it.
    standing_at(f, f.t0);
    f.events.send(ev::Willkommen{});
    EXPECT_NE(standing_at(f, welcome).phase, MeetPhase::Over);
    EXPECT_NE(standing_at(f, welcome + MEET_MEDIA_LIMIT - 1s).phase, MeetPhase::Over);
    EXPECT_EQ(standing_at(f, welcome + MEET_MEDIA_LIMIT).text, "Keine Medienverbindung zum Meeting-Server");
  }
  {
    SCOPED_TRACE("a media thread that ends with an error");
    FakeEngine f;
    f.events.send(ev::Willkommen{});
    // The end of the media thread arrives on the output channel, and one poll takes in both this
    // and the welcome.
    f.output.send(meet::RtcEnded{"Antwort unlesbar"});
    EXPECT_EQ(standing_at(f, f.t0).text, "Medienverbindung verloren: Antwort unlesbar");
  }
}

TEST(MeetStandingClient, TypingFlagsGoWhenNotRenewed) {
  FakeEngine f;
  f.events.send(ev::Tippt{5, true});
  f.events.send(ev::Tippt{6, true});
  poll_meeting_at(f.client, f.t0);
  f.events.send(ev::Tippt{6, true});  // renewed
  // The renewal counts from this poll, so 6 lasts until t0 + 5 s + MEET_TYPING_HOLD while 5 goes
  // at t0 + MEET_TYPING_HOLD. The hold must be longer than 5 s, or the next poll would step back
  // in time.
  poll_meeting_at(f.client, f.t0 + 5s);
  poll_meeting_at(f.client, f.t0 + MEET_TYPING_HOLD - 1ms);
  EXPECT_EQ(f.client.typing, (std::set<std::uint64_t>{5, 6}));
  poll_meeting_at(f.client, f.t0 + MEET_TYPING_HOLD);
  EXPECT_EQ(f.client.typing, (std::set<std::uint64_t>{6}));
  poll_meeting_at(f.client, f.t0 + 5s + MEET_TYPING_HOLD);
  EXPECT_TRUE(f.client.typing.empty());
}

TEST(MeetStandingClient, TheDepartureNoticeNamesThePerson) {
  FakeEngine f;
  meet::Teilnehmer anna;
  anna.id = 5;
  anna.name = "Anna";
  meet::Teilnehmer bert;
  bert.id = 6;
  bert.name = "Bert";
  ev::Willkommen welcome;
  welcome.leute = {anna};
  f.events.send(welcome);
  f.events.send(ev::Dazu{bert});
  // Anna is learned from the welcome's list and Bert from his arrival, both before any departure
  // is queued.
  poll_meeting_at(f.client, f.t0);
  // The room state has dropped both before their departures are drained.
  f.events.send(ev::Weg{5});
  f.events.send(ev::Weg{6});
  // Nobody introduced 7, so the notice falls back to the number.
  f.events.send(ev::Weg{7});
  poll_meeting_at(f.client, f.t0);
  const auto& log = f.client.chat_log;
  // Must stop the test when it fails: with fewer than three lines, the unsigned size() - 3 would
  // wrap to a huge index.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].second, "Anna ist gegangen");
  EXPECT_EQ(log[log.size() - 2].second, "Bert ist gegangen");
  EXPECT_EQ(log[log.size() - 1].second, "#7 ist gegangen");
}

TEST(MeetingId, TypedFormsBecomeTheServersForm) {
  // Spaces, line breaks and dashes are dropped when only digits remain, as in "123-456-789". An id
  // with other characters, such as "abc-123" or "12/34", keeps its form, and so does "---", which
  // has no digit at all. Length is not checked: "300" passes through.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789", "123456789"},   {"123-456-789", "123456789"}, {"123 456 789", "123456789"},
      {" 123-456 789 \n", "123456789"}, {"abc-123", "abc-123"},  {"300", "300"},
      {"  ", ""},                   {"---", "---"},               {"12/34", "12/34"},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(normalize_meeting_id(typed), want) << typed;
}

}  // namespace
}  // namespace qx::test
