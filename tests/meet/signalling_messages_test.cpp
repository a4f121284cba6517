/*
 * Checks both directions of the signalling conversion between JSON text and typed values. Incoming
 * text is parsed and handed to handle_signal_message, which updates the shared room state, queues
 * events and returns whether the connection ends. Outgoing commands pass through command_message
 * and serialize_message to become a frame. Most expectations compare debug texts or frames
 * character by character, so a change in formatting breaks them just as a change in behaviour
 * does; the last test pins the formatters themselves.
 */
#include "meet/signalling_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace qx::meet {
namespace {

using nlohmann::json;

// Queue and room state live as long as the fixture, so messages fed to one fixture build on each
// other. Tests that need an untouched state create a new one.
struct Fixture {
  std::pair<Sender<MeetEvent>, Receiver<MeetEvent>> q = make_queue<MeetEvent>();
  ZustandPtr z = make_zustand("123");

  // Handles one message text; the debug texts of the events it gave.
  std::vector<std::string> feed(const std::string& text, bool* ended = nullptr) {
    // json::parse throws on malformed text, so a message here must be valid JSON even when its
    // content is meant to be ignored.
    bool end = handle_signal_message(json::parse(text), q.first, z);
    if (ended) *ended = end;
    // Draining until try_recv gives nothing leaves the queue empty, so the next call returns its
    // own events alone.
    std::vector<std::string> out;
    while (auto e = q.second.try_recv()) out.push_back(debug_meet_event(*e));
    return out;
  }
};

// Every incoming message kind: the event it yields, and whether it ends the connection.
TEST(SignallingMessages, EveryIncomingMessageYieldsItsEvent) {
  struct Case {
    const char* message;
    const char* event;  // "" when the message yields nothing
    // Set for denied, kicked and ended; an error message yields its event but leaves the
    // connection up.
    bool ends = false;
  };
  // Missing or mistyped fields fall back to defaults: a bare chat gives sender 0 and empty text,
  // and code 7 becomes "". The speaker's peer must be a non-negative integer, so 5.0, -1 and "5"
  // all give None. Coordinates are stricter and drop the message: cursor x 1.01 is outside 0 to 1,
  // and a missing y or a null x also drops it. A region must have a width and stay inside the
  // picture: 0.6 + 0.4 = 1 passes, 0.9 + 0.2 = 1.1 does not. A qxid may be empty, but 5 digits or
  // a letter drop the message.
  const Case cases[] = {
      {R"({"t":"welcome","you":4,"room":"r","titel":"T","host":4,"peers":[{"id":5,"name":"Bo","video_muted":true}],"server_version":"s1"})",
       R"(Willkommen { ich: 4, raum: "r", titel: "T", gastgeber: 4, leute: [Teilnehmer { id: 5, name: "Bo", ton_aus: false, bild_aus: true, hand: false, qxid: "" }], server: "s1" })"},
      {R"({"t":"peer-join","peer":{"id":5,"name":"Al","audio_muted":true,"hand":true,"qxid":"123456789"}})",
       R"(Dazu(Teilnehmer { id: 5, name: "Al", ton_aus: true, bild_aus: false, hand: true, qxid: "123456789" }))"},
      {R"({"t":"peer-leave","id":7})", "Weg(7)"},
      {R"({"t":"chat","from":3,"text":"Hallo","private":false})", R"(Chat { von: 3, text: "Hallo", privat: false })"},
      {R"({"t":"chat"})", R"(Chat { von: 0, text: "", privat: false })"},
      {R"({"t":"Chat","from":3})", ""},
      {R"({"t":"typing","peer":3,"on":false})", "Tippt { peer: 3, an: false }"},
      {R"({"t":"hand","peer":3,"on":true})", "Hand { peer: 3, an: true }"},
      {R"({"t":"mute","peer":3,"kind":"video","on":true})", R"(Stumm { peer: 3, art: "video", an: true })"},
      {R"({"t":"force-mute","kind":"audio"})", R"(ZwangStumm { art: "audio" })"},
      {R"({"t":"host","peer":9})", "Gastgeber(9)"},
      {R"({"t":"speaker","peer":5})", "Sprecher(Some(5))"},
      {R"({"t":"speaker"})", "Sprecher(None)"},
      {R"({"t":"speaker","peer":5.0})", "Sprecher(None)"},
      {R"({"t":"speaker","peer":-1})", "Sprecher(None)"},
      {R"({"t":"speaker","peer":"5"})", "Sprecher(None)"},
      {R"({"t":"remote","peer":3,"qxid":"123456789"})", R"(Fernsteuerung { peer: 3, qxid: "123456789" })"},
      {R"({"t":"remote","peer":3,"qxid":""})", R"(Fernsteuerung { peer: 3, qxid: "" })"},
      {R"({"t":"remote","peer":3,"qxid":"12345"})", ""},
      {R"({"t":"remote","peer":3,"qxid":"12345678x"})", ""},
      {R"({"t":"cursor","peer":5,"x":0.5,"y":1.0})", "Zeiger { peer: 5, x: 0.5, y: 1.0 }"},
      {R"({"t":"cursor","peer":5,"x":1.0,"y":0})", "Zeiger { peer: 5, x: 1.0, y: 0.0 }"},
      {R"({"t":"cursor","peer":5,"x":1.01,"y":0})", ""},
      {R"({"t":"cursor","peer":5,"x":0.5})", ""},
      {R"({"t":"region-req","peer":2,"x":0.6,"y":0,"w":0.4,"h":1})",
       "Bereichswunsch { peer: 2, x: 0.6, y: 0.0, w: 0.4, h: 1.0 }"},
      {R"({"t":"region-req","peer":2,"x":0.9,"y":0,"w":0.2,"h":1})", ""},
      {R"({"t":"region-req","peer":2,"x":0.1,"y":0,"w":0,"h":1})", ""},
      {R"({"t":"region-on","peer":2,"x":0.25,"y":0.25,"w":0.5,"h":0.5})",
       "Bereich { peer: 2, x: 0.25, y: 0.25, w: 0.5, h: 0.5 }"},
      {R"({"t":"region-on","peer":2,"x":null,"y":0.25,"w":0.5,"h":0.5})", ""},
      {R"({"t":"waiting","titel":"T","msg":"bitte warten"})", R"(Wartet { titel: "T", text: "bitte warten" })"},
      {R"({"t":"lobby-add","peer":7,"name":"Eve"})", R"(WarteDazu { peer: 7, name: "Eve" })"},
      {R"({"t":"lobby-del","peer":7})", "WarteWeg { peer: 7 }"},
      {R"({"t":"lobby-state","on":true})", "WarteZustand { an: true }"},
      {R"({"t":"denied","msg":"nein"})", R"(Abgewiesen("nein"))", true},
      {R"({"t":"kicked","msg":"raus"})", R"(Rausgeworfen("raus"))", true},
      {R"({"t":"ended","msg":"aus"})", R"(Beendet("aus"))", true},
      {R"({"t":"track","mid":"3","peer":5,"kind":"video","screen":true})",
       R"(Spur { mid: "3", peer: 5, art: "video", bildschirm: true })"},
      {R"({"t":"offer","sdp":"v=0\r\n"})", R"(Sdp { art: "offer", sdp: "v=0\r\n" })"},
      {R"({"t":"answer","sdp":"x"})", R"(Sdp { art: "answer", sdp: "x" })"},
      {R"({"t":"error","code":"E1","msg":"voll"})", R"(Fehler { code: "E1", text: "voll" })"},
      {R"({"t":"error","code":7,"msg":"voll"})", R"(Fehler { code: "", text: "voll" })"},
      {R"({"t":"unknown"})", ""},
      {R"({"t":5})", ""},
      {R"({"x":1})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    // A new fixture per row keeps people added by one message from influencing the next row.
    Fixture f;
    bool ends = false;
    auto events = f.feed(c.message, &ends);
    if (c.event[0] == 0) {
      EXPECT_TRUE(events.empty()) << c.message;
    } else {
      // Must be ASSERT, because events[0] is read next; a failure here also ends the test before
      // the remaining rows.
      ASSERT_EQ(events.size(), 1u) << c.message;
      EXPECT_EQ(events[0], c.event) << c.message;
    }
    // Also checked for rows without an event: an ignored message must not end the connection.
    EXPECT_EQ(ends, c.ends) << c.message;
  }
}

TEST(SignallingMessages, RoomStateFollowsTheMessages) {
  Fixture f;
  f.feed(R"({"t":"waiting","titel":"T","msg":"m"})");
  EXPECT_TRUE(zustand_snapshot(f.z).im_warteraum);
  // peers is an object instead of a list. It counts as nobody, while the other fields of the
  // welcome are still taken over.
  f.feed(R"({"t":"welcome","you":4,"room":"r","titel":"T","host":4,"peers":{"id":1}})");
  auto z = zustand_snapshot(f.z);
  EXPECT_FALSE(z.im_warteraum);
  EXPECT_TRUE(z.leute.empty());
  EXPECT_EQ(z.raum, "r");

  f.feed(R"({"t":"peer-join","peer":{"id":5,"name":"A"}})");
  f.feed(R"({"t":"peer-join","peer":{"id":6,"name":"B"}})");
  // A rejoin under a known id replaces the entry and moves it to the end, so the order becomes 6,
  // 5 and the name A2.
  f.feed(R"({"t":"peer-join","peer":{"id":5,"name":"A2"}})");
  f.feed(R"({"t":"mute","peer":6,"kind":"audio","on":true})");
  // "Audio" does not match "audio" and lands on the video flag. That is why bild_aus is expected
  // to be true for peer 6 although no video mute was sent.
  f.feed(R"({"t":"mute","peer":6,"kind":"Audio","on":true})");
  f.feed(R"({"t":"hand","peer":5,"on":true})");
  f.feed(R"({"t":"remote","peer":6,"qxid":"1234567890"})");
  f.feed(R"({"t":"peer-leave","id":99})");
  // Without a peer object the join still adds an entry, with id 0 and default values; it is the
  // third person counted below.
  f.feed(R"({"t":"peer-join"})");
  z = zustand_snapshot(f.z);
  ASSERT_EQ(z.leute.size(), 3u);
  EXPECT_EQ(z.leute[0].id, 6u);
  EXPECT_TRUE(z.leute[0].ton_aus);
  EXPECT_TRUE(z.leute[0].bild_aus);
  EXPECT_EQ(z.leute[0].qxid, "1234567890");
  EXPECT_EQ(z.leute[1].name, "A2");
  EXPECT_TRUE(z.leute[1].hand);
  EXPECT_EQ(z.leute[2].id, 0u);

  f.feed(R"({"t":"lobby-add","peer":7,"name":"E"})");
  f.feed(R"({"t":"lobby-add","peer":8,"name":"F"})");
  // Announcing 7 again must leave one entry carrying the new name, not two.
  f.feed(R"({"t":"lobby-add","peer":7,"name":"E2"})");
  f.feed(R"({"t":"lobby-del","peer":8})");
  f.feed(R"({"t":"lobby-state","on":true})");
  f.feed(R"({"t":"host","peer":6})");
  f.feed(R"({"t":"error","msg":"voll"})");
  // Removes the id 0 entry from the join without a peer, leaving 6 and 5.
  f.feed(R"({"t":"peer-leave","id":0})");
  z = zustand_snapshot(f.z);
  // The error came without a code, so letzter_fehler starts with the colon. verbunden is still
  // false after a welcome: none of these messages sets it.
  EXPECT_EQ(debug_zustand(z),
            "Zustand { ich: 4, raum: \"r\", titel: \"T\", gastgeber: 6, leute: [Teilnehmer { id: 6, name: \"B\", "
            "ton_aus: true, bild_aus: true, hand: false, qxid: \"1234567890\" }, Teilnehmer { id: 5, name: \"A2\", "
            "ton_aus: false, bild_aus: false, hand: true, qxid: \"\" }], wartende: [(7, \"E2\")], warteraum_an: true, "
            "im_warteraum: false, verbunden: false, letzter_fehler: \": voll\" }");
}

// A server that announces more people than a room holds is followed up to the room's cap:
// the room state and the events stop there, a known participant's update still counts.
TEST(SignallingMessages, PeopleOfARoomAreFollowedUpToTheRoomsCap) {
  const std::size_t cap = MEET_ROOM_PEOPLE_MAX;
  auto join = [](std::uint64_t id) { return json{{"t", "peer-join"}, {"peer", {{"id", id}, {"name", "p"}}}}.dump(); };
  auto leave = [](std::uint64_t id) { return json{{"t", "peer-leave"}, {"id", id}}.dump(); };
  auto lobby = [](std::uint64_t id) { return json{{"t", "lobby-add"}, {"peer", id}, {"name", "w"}}.dump(); };
  json many = json::array();
  // Three times the cap, with distinct ids, so the list has to be cut rather than merged.
  for (std::uint64_t id = 1; id <= 3 * cap; ++id) many.push_back({{"id", id}, {"name", "p"}});
  const std::string welcome = json{{"t", "welcome"}, {"peers", many}}.dump();
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    // people and waiting are the final sizes; events is the sum over all messages of the row.
    std::size_t people, waiting, events;
  };
  // A cut welcome is still one event. Joins beyond the cap give no event, hence cap events for
  // 30,000 joins, while the rejoin of id 1 adds one more. Joins and leaves in turn give 2 x 30,000
  // = 60,000 events. The loops below fill these rows by index, so reordering them means changing
  // the indexes too.
  std::vector<Case> cases = {
      {"welcome listing three rooms' worth", {welcome}, cap, 0, 1},
      {"30,000 joins", {}, cap, 0, cap},
      {"a full room still takes a known participant's rejoin", {}, cap, 0, cap + 1},
      {"joins and leaves in turn never fill it", {}, 0, 0, 60000},
      {"30,000 in the waiting room", {}, 0, cap, cap},
  };
  for (std::uint64_t id = 1; id <= 30000; ++id) {
    cases[1].messages.push_back(join(id));
    cases[3].messages.push_back(join(id));
    cases[3].messages.push_back(leave(id));
    cases[4].messages.push_back(lobby(id));
  }
  for (std::uint64_t id = 1; id <= cap; ++id) cases[2].messages.push_back(join(id));
  cases[2].messages.push_back(join(1));
  for (const Case& c : cases) {
    Fixture f;
    std::size_t events = 0;
    for (const auto& m : c.messages) events += f.feed(m).size();
    const Zustand z = zustand_snapshot(f.z);
    EXPECT_EQ(z.leute.size(), c.people) << c.name;
    EXPECT_EQ(z.wartende.size(), c.waiting) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
  }
}

// The parser keeps the last of two equal keys, so peer 2 wins over peer 1.
TEST(SignallingMessages, RepeatedKeyTakesTheLastValue) {
  Fixture f;
  auto events = f.feed(R"({"t":"hand","peer":1,"peer":2,"on":true})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Hand { peer: 2, an: true }");
}

// Every command: the exact frame it becomes.
TEST(SignallingMessages, EveryCommandBecomesItsFrame) {
  struct Case {
    MeetCommand command;
    const char* frame;
  };
  // Keys come out in alphabetical order because the JSON object is a sorted map. An absent peer is
  // written as null, not left out. SetRemote keeps only the digits of its qxid and sends an empty
  // one when switching off. For Raw, an existing v of 2 is overwritten with 1, and a value that is
  // not an object passes unchanged. NaN becomes null, and exponents are written as 1e-7 and 1e16,
  // where the library's own dump would give 1e-07 and 1e+16.
  const Case cases[] = {
      {SendChat{"Hallo \"du\"\n\x01"}, R"({"t":"chat","text":"Hallo \"du\"\n\u0001","v":1})"},
      {SetTyping{true}, R"({"on":true,"t":"typing","v":1})"},
      {SetHand{false}, R"({"on":false,"t":"hand","v":1})"},
      {SetMute{"audio", true}, R"({"kind":"audio","on":true,"t":"mute","v":1})"},
      {LobbyAction{"admit", 7}, R"({"action":"admit","peer":7,"t":"lobby","v":1})"},
      {LobbyAction{"on", std::nullopt}, R"({"action":"on","peer":null,"t":"lobby","v":1})"},
      {HostAction{"kick", 3}, R"({"action":"kick","peer":3,"t":"host-action","v":1})"},
      {HostAction{"end", std::nullopt}, R"({"action":"end","peer":null,"t":"host-action","v":1})"},
      {SetScreen{true}, R"({"on":true,"t":"screen","v":1})"},
      {SetRemote{true, "123 456-789"}, R"({"on":true,"qxid":"123456789","t":"remote","v":1})"},
      {SetRemote{false, "123456789"}, R"({"on":false,"qxid":"","t":"remote","v":1})"},
      {Raw{json{{"t", "region-req"}, {"to", 5}, {"x", 0.25}, {"y", 1.0}, {"w", 1e-7}, {"h", 0.5}}},
       R"({"h":0.5,"t":"region-req","to":5,"v":1,"w":1e-7,"x":0.25,"y":1.0})"},
      {Raw{json{{"t", "region-on"}, {"x", std::numeric_limits<double>::quiet_NaN()}, {"y", 1e16}, {"w", 2.5}, {"h", -3}}},
       R"({"h":-3,"t":"region-on","v":1,"w":2.5,"x":null,"y":1e16})"},
      {Raw{json{{"t", "x"}, {"v", 2}}}, R"({"t":"x","v":1})"},
      {Raw{json("nur Text")}, R"("nur Text")"},
      {Leave{}, R"({"t":"leave","v":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_message(command_message(c.command)), c.frame);

  // Built without v, which shows that serialize_message adds it. json::array() is needed for
  // codecs, since empty braces would become null instead of [].
  json join = {{"t", "join"}, {"room", "1"}, {"name", "Ä"}, {"pass", ""}, {"qxid", ""},
               {"caps", {{"simulcast", false}, {"codecs", json::array()}, {"e2e", false}}}};
  // The umlaut stays as its two UTF-8 bytes and is not escaped; nested keys are sorted as well.
  EXPECT_EQ(serialize_message(join),
            "{\"caps\":{\"codecs\":[],\"e2e\":false,\"simulcast\":false},\"name\":\"\xc3\x84\",\"pass\":\"\",\"qxid\":\"\","
            "\"room\":\"1\",\"t\":\"join\",\"v\":1}");
  EXPECT_EQ(serialize_message(json{{"t", "ping"}, {"nonce", 1}}), R"({"nonce":1,"t":"ping","v":1})");
}

TEST(SignallingMessages, SendersQueueTheirCommands) {
  auto [tx, rx] = make_queue<MeetCommand>();
  send_chat(tx, "a");
  send_hand(tx, true);
  send_remote(tx, true, "1 2");
  send_raw(tx, json{{"t", "publish"}});
  send_lobby(tx, "deny", 4);
  send_leave(tx);
  std::vector<std::string> frames;
  while (auto c = rx.try_recv()) frames.push_back(serialize_message(command_message(*c)));
  // Guards the indexed reads below; the commands come out in the order they were sent.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[2], R"({"on":true,"qxid":"12","t":"remote","v":1})");
  EXPECT_EQ(frames[4], R"({"action":"deny","peer":4,"t":"lobby","v":1})");
  // A queue whose receiver is gone takes the command without a report.
  rx = Receiver<MeetCommand>();
  // Nothing is asserted afterwards: the test passes when this call returns normally.
  send_chat(tx, "weg");
}

TEST(SignallingMessages, DebugTextsOfTextsAndFloats) {
  struct TextCase {
    std::string in;
    const char* out;
  };
  const TextCase texts[] = {
      {"a'b", "\"a'b\""},
      {std::string("q\"\\\n\r\t", 6) + std::string(1, '\0'), "\"q\\\"\\\\\\n\\r\\t\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc3\xa4", "\"\xc3\xa4\""},
  };
  for (const auto& c : texts) EXPECT_EQ(debug_text(c.in), c.out);
  struct FloatCase {
    float in;
    const char* out;
  };
  // The shortest digits that identify the float are printed, so 0.6f gives 0.6 and not its longer
  // double value. Whole numbers keep ".0", 0.0001 is still written out, and 1e-5 and 1e16 use an
  // exponent.
  const FloatCase floats[] = {{1.0f, "1.0"},     {0.25f, "0.25"},   {0.0f, "0.0"},       {1e-5f, "1e-5"},
                              {2.5e-5f, "2.5e-5"}, {1e16f, "1e16"}, {0.0001f, "0.0001"}, {-3.5f, "-3.5"},
                              {0.6f, "0.6"}};
  for (const auto& c : floats) EXPECT_EQ(debug_float(c.in), c.out) << c.out;
  EXPECT_EQ(debug_meet_event(ev::Getrennt{}), "Getrennt(\"\")");
  // Both bytes of the trailing umlaut are dropped along with the space, hyphen and letter.
  EXPECT_EQ(digits_only("12 3-4a5\xc3\xa4"), "12345");
}

}  // namespace
}  // namespace qx::meet
