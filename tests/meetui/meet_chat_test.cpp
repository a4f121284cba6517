// The chat as the meeting window shows it: a line keeps its sender's name after the sender
// left, and the unread badge counts the lines received since the chat was last looked at,
// also once the kept log has reached its bound.
#include <gtest/gtest.h>

#include <string>

#include "meetclient/fake_engine.h"
#include "meetui/meet_window.h"

namespace qx::meetui {
namespace {

namespace ev = meet::ev;

meet::Teilnehmer person(std::uint64_t id, std::string name) {
  meet::Teilnehmer t;
  t.id = id;
  t.name = std::move(name);
  return t;
}

MeetView view_of(test::FakeEngine& f, MeetWindowState& s) {
  poll_meeting_at(f.client, f.t0);
  return build_meet_view(s, f.client, meet::zustand_snapshot(f.zustand), meet::RtcStats{}, s.seen_chat);
}

std::string name_on_line(const MeetView& v, const std::string& text) {
  for (const auto& line : v.chat)
    if (line.text == text) return line.name;
  return "(no such line)";
}

TEST(MeetChat, ALineKeepsItsSendersNameAfterTheSenderLeft) {
  test::FakeEngine f;
  MeetWindowState s;
  f.set_self(1, {person(1, "Ich"), person(5, "Bernd"), person(6, "Clara")});
  f.events.send(ev::Willkommen{1, "r1", "", 1, {person(5, "Bernd"), person(6, "Clara")}, ""});
  f.events.send(ev::Dazu{person(7, "Dora")});
  f.events.send(ev::Chat{5, "Bis gleich", false});
  f.events.send(ev::Chat{7, "Hallo zusammen", false});
  ASSERT_EQ(name_on_line(view_of(f, s), "Bis gleich"), "Bernd");

  // The room drops them before their departures arrive.
  f.set_self(1, {person(1, "Ich"), person(6, "Clara")});
  f.events.send(ev::Weg{5});
  f.events.send(ev::Weg{7});
  MeetView v = view_of(f, s);
  EXPECT_EQ(name_on_line(v, "Bis gleich"), "Bernd");
  EXPECT_EQ(name_on_line(v, "Hallo zusammen"), "Dora");
  EXPECT_EQ(name_on_line(v, "Bernd ist gegangen"), "");

  // A sender never named stays a number; a name is not kept once the log holds none of
  // that sender's lines.
  f.events.send(ev::Chat{9, "Wer bin ich", false});
  EXPECT_EQ(name_on_line(view_of(f, s), "Wer bin ich"), "#9");
  for (std::size_t i = 0; i < MEET_CHAT_LINES_MAX; ++i) f.events.send(ev::Chat{6, "x" + std::to_string(i), false});
  poll_meeting_at(f.client, f.t0);
  EXPECT_FALSE(chat_sender_name(f.client, 5)) << "Bernd's line has left the log";
  EXPECT_TRUE(f.client.departed_names.empty());
}

TEST(MeetChat, UnreadCountsLinesReceivedSinceLastLookedAtWhateverTheLogKeeps) {
  struct Case {
    const char* name;
    std::size_t before;  // lines received before the chat is looked at
    bool looked;         // the chat tab was open once after them
    std::size_t after;   // lines received since
    std::uint32_t unread;
  };
  const std::size_t bound = MEET_CHAT_LINES_MAX;
  const Case cases[] = {
      {"a few lines, never looked at", 0, false, 3, 3},
      {"log at its bound, looked at, one more", bound, true, 1, 1},
      {"log beyond its bound, looked at, three hundred more", bound + 500, true, 300, 300},
      {"more new lines than the log keeps", 10, true, bound + 100, static_cast<std::uint32_t>(bound + 100)},
      {"log at its bound, looked at, nothing new", bound, true, 0, 0},
      {"never looked at while the log overflowed", bound, false, 50, static_cast<std::uint32_t>(bound + 50)},
  };
  for (const Case& c : cases) {
    test::FakeEngine f;
    MeetWindowState s;
    f.set_self(1, {person(1, "Ich"), person(5, "Bernd")});
    auto lines = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        f.events.send(ev::Chat{5, "Zeile " + std::to_string(i), false});
        if (i % 100 == 99) poll_meeting_at(f.client, f.t0);  // several frames' worth
      }
    };
    lines(c.before);
    view_of(f, s);
    if (c.looked) {
      s.ui.side_open = true;
      s.ui.side_tab = SideTab::Chat;
      EXPECT_EQ(view_of(f, s).unread_chat, 0u) << c.name << ": the open chat has nothing unread";
      s.ui.side_open = false;
    }
    lines(c.after);
    const MeetView v = view_of(f, s);
    EXPECT_LE(f.client.chat_log.size(), bound) << c.name;
    EXPECT_EQ(v.unread_chat, c.unread) << c.name;
  }
}

}  // namespace
}  // namespace qx::meetui
