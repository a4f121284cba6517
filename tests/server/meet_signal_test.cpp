/*
 * Drives a SignalHub directly, with no sockets: JSON goes in through receive, and timeouts and
 * dropped connections come in through join_timeout and closed. Each of these calls returns a list
 * of outgoing messages, which Script sorts into one inbox per connection. The tests then compare
 * the order of the "t" words, the set of closed connections and the hub's own view of participants
 * and host. Inboxes keep growing until emptied, so a check for exact contents only holds if the
 * inbox was cleared or taken before the step under test.
 */
#include "server/meetings/meet_signal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>

namespace qx::server {
namespace {

using nlohmann::json;

// Scripted clients on a hub: what each connection received, and which were closed.
struct Script {
  explicit Script(SignalLimits limits = {}) : hub(limits) {
    hub.add_room({"100", "Runde", "geheim"});
    hub.add_room({"200", "Offen", ""});
  }

  // One entry may carry a text, a close request or both, so the two are handled separately and the
  // last words to a closed connection still reach its inbox. Hub calls made outside say must be
  // wrapped in this, or their output is missing from the checks. json::parse throws on malformed
  // output, which fails the test.
  void take(std::vector<SignalOut> outs) {
    for (auto& o : outs) {
      if (!o.text.empty()) inbox[o.to].push_back(json::parse(o.text));
      if (o.close) closed.insert(o.to);
    }
  }
  ConnId open() { return hub.open(); }
  void say(ConnId c, const json& m) { take(hub.receive(c, m.dump())); }
  void say_text(ConnId c, const std::string& text) { take(hub.receive(c, text)); }
  // Returns the connection even when the join was denied or sent to the lobby; the inbox and the
  // closed set tell which happened.
  ConnId join(const std::string& name, const std::string& room = "100", const std::string& pass = "geheim") {
    ConnId c = open();
    say(c, {{"t", "join"}, {"room", room}, {"name", name}, {"pass", pass}, {"qxid", ""}});
    return c;
  }
  // A connection in the lobby has an id too, which is how the host's admit and deny address it. 0
  // stands for no participant.
  std::uint64_t pid(ConnId c) { return hub.participant_of(c).value_or(0); }
  // The "t" words a connection received since the last look, in order.
  std::vector<std::string> kinds(ConnId c) {
    // Copies without emptying: a second call returns the same words again plus any new ones.
    std::vector<std::string> out;
    for (auto& m : inbox[c]) out.push_back(m["t"]);
    return out;
  }
  std::vector<json> take_inbox(ConnId c) {
    auto out = std::move(inbox[c]);
    // A moved-from vector has an unspecified content, so it is cleared explicitly.
    inbox[c].clear();
    return out;
  }
  // Leaves the closed set alone, so a connection once closed stays in it for the whole test.
  void clear() { inbox.clear(); }

  SignalHub hub;
  std::map<ConnId, std::vector<json>> inbox;
  // Only records that the hub asked for a close. The hub hears of the closed connection itself
  // only when a test calls hub.closed.
  std::set<ConnId> closed;
};

using Kinds = std::vector<std::string>;

TEST(MeetSignal, JoinAnswersWelcomeWaitingOrDenied) {
  Script s;
  ConnId a = s.join("Anna");
  auto welcome = s.take_inbox(a);
  ASSERT_EQ(welcome.size(), 2u);  // welcome, then the host's view of the lobby
  EXPECT_EQ(welcome[0]["t"], "welcome");
  EXPECT_EQ(welcome[0]["you"], s.pid(a));
  EXPECT_EQ(welcome[0]["host"], s.pid(a));
  EXPECT_EQ(welcome[0]["titel"], "Runde");
  EXPECT_TRUE(welcome[0]["peers"].empty());
  EXPECT_EQ(welcome[1]["t"], "lobby-state");

  ConnId b = s.join("Ben");
  auto wb = s.take_inbox(b);
  ASSERT_EQ(wb.size(), 1u);
  ASSERT_EQ(wb[0]["peers"].size(), 1u);  // the joiner is not among the peers
  EXPECT_EQ(wb[0]["peers"][0]["name"], "Anna");
  EXPECT_EQ(wb[0]["host"], s.pid(a));
  EXPECT_EQ(s.kinds(a), Kinds{"peer-join"});

  struct Bad {
    const char* room;
    const char* pass;
    const char* msg;
  };
  // A wrong and an empty password get the same answer, while an unknown room gets its own.
  for (const Bad& bad : {Bad{"100", "falsch", "Falsches Meeting-Passwort"}, Bad{"100", "", "Falsches Meeting-Passwort"},
                         Bad{"999", "", "Meeting nicht gefunden"}}) {
    ConnId c = s.join("X", bad.room, bad.pass);
    auto in = s.take_inbox(c);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0]["t"], "denied");
    EXPECT_EQ(in[0]["msg"], bad.msg);
    EXPECT_TRUE(s.closed.count(c));
  }
  EXPECT_EQ(s.hub.participants("100").size(), 2u);
}

TEST(MeetSignal, FirstMessageMustBeJoinInTime) {
  Script s;
  ConnId c = s.open();
  s.say(c, {{"t", "chat"}, {"text", "hi"}});
  EXPECT_EQ(s.kinds(c), Kinds{"error"});
  EXPECT_TRUE(s.closed.count(c));

  ConnId d = s.open();
  // The hub is told that the time is up by this call, so the test needs no waiting.
  s.take(s.hub.join_timeout(d));
  EXPECT_EQ(s.kinds(d), Kinds{"error"});
  EXPECT_TRUE(s.closed.count(d));
  // A joined participant is not touched by the timer.
  ConnId e = s.join("E", "200", "");
  s.clear();
  s.take(s.hub.join_timeout(e));
  EXPECT_TRUE(s.kinds(e).empty());
  EXPECT_FALSE(s.closed.count(e));
}

// Relayed messages: who gets what. The sender never gets its own message back.
TEST(MeetSignal, RelaysGoToTheRightParticipants) {
  Script s;
  ConnId a = s.join("A"), b = s.join("B"), c = s.join("C");
  s.clear();
  auto pa = s.pid(a), pb = s.pid(b);
  struct Case {
    json message;
    std::set<ConnId> receivers;
    const char* kind;  // what they get
  };
  // The order matters for the newcomer check after the loop: the chat line and the first "remote"
  // leave state behind, and the refused "remote" with "12ab" must not replace the accepted number.
  // A "region-req" goes to its addressee alone, and one addressed to the sender goes nowhere.
  const Case cases[] = {
      {{{"t", "chat"}, {"text", "hallo"}}, {b, c}, "chat"},
      {{{"t", "typing"}, {"on", true}}, {b, c}, "typing"},
      {{{"t", "hand"}, {"on", true}}, {b, c}, "hand"},
      {{{"t", "mute"}, {"kind", "video"}, {"on", true}}, {b, c}, "mute"},
      {{{"t", "remote"}, {"on", true}, {"qxid", "123456789"}}, {b, c}, "remote"},
      {{{"t", "region-on"}, {"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}, {b, c}, "region-on"},
      {{{"t", "region-req"}, {"to", pb}, {"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}, {b}, "region-req"},
      {{{"t", "region-req"}, {"to", pa}, {"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}, {}, ""},
      {{{"t", "ping"}, {"nonce", 1}}, {}, ""},
      {{{"t", "remote"}, {"on", true}, {"qxid", "12ab"}}, {a}, "error"},
      {{{"t", "mute"}, {"kind", "ton"}, {"on", true}}, {a}, "error"},
      {{{"t", "unbekannt"}}, {a}, "error"},
      // A participant's own error (its refusal of an offer) is never answered with one.
      {{{"t", "error"}, {"code", "offer"}, {"msg", "nein"}}, {}, ""},
  };
  for (const auto& tc : cases) {
    s.say(a, tc.message);
    for (ConnId r : {a, b, c}) {
      auto in = s.take_inbox(r);
      if (tc.receivers.count(r)) {
        ASSERT_EQ(in.size(), 1u) << tc.message.dump() << " at " << r;
        EXPECT_EQ(in[0]["t"], tc.kind) << tc.message.dump();
        if (std::string(tc.kind) != "error") {
          // Some kinds name the sender in "from", others in "peer". If both were absent, the
          // lookup would yield null, which differs from the id and fails the check.
          const json& who = in[0].contains("from") ? in[0]["from"] : in[0]["peer"];
          EXPECT_EQ(who, pa) << tc.message.dump();
        }
      } else {
        EXPECT_TRUE(in.empty()) << tc.message.dump() << " at " << r;
      }
    }
  }
  // The chat line keeps its text and is replayed to a newcomer.
  ConnId d = s.join("D");
  auto in = s.take_inbox(d);
  ASSERT_GE(in.size(), 2u);
  EXPECT_EQ(in[1]["t"], "chat");
  EXPECT_EQ(in[1]["text"], "hallo");
  EXPECT_EQ(in[0]["peers"][0]["qxid"], "123456789");
}

TEST(MeetSignal, HostOnlyActionsAreRefusedFromOthers) {
  Script s;
  ConnId a = s.join("A"), b = s.join("B");
  s.clear();
  for (json m : {json{{"t", "lobby"}, {"action", "on"}, {"peer", nullptr}},
                 json{{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}},
                 json{{"t", "host-action"}, {"action", "kick"}, {"peer", s.pid(a)}},
                 json{{"t", "host-action"}, {"action", "mute-all"}, {"peer", nullptr}}}) {
    s.say(b, m);
    auto in = s.take_inbox(b);
    ASSERT_EQ(in.size(), 1u) << m.dump();
    EXPECT_EQ(in[0]["t"], "error");
    EXPECT_EQ(in[0]["code"], "forbidden");
    // A's inbox is not cleared inside the loop, so a message leaked by one refused action also
    // fails the later rounds.
    EXPECT_TRUE(s.kinds(a).empty()) << m.dump();
  }
  EXPECT_EQ(s.hub.participants("100").size(), 2u);

  // From the host they work.
  s.say(a, {{"t", "host-action"}, {"action", "mute"}, {"peer", s.pid(b)}});
  EXPECT_EQ(s.kinds(b), Kinds{"force-mute"});
  s.clear();
  s.say(a, {{"t", "host-action"}, {"action", "kick"}, {"peer", s.pid(b)}});
  EXPECT_EQ(s.kinds(b), Kinds{"kicked"});
  EXPECT_TRUE(s.closed.count(b));
  EXPECT_EQ(s.kinds(a), Kinds{"peer-leave"});
  EXPECT_EQ(s.hub.participants("100").size(), 1u);
}

TEST(MeetSignal, WaitingRoomAdmitAndDeny) {
  Script s;
  ConnId host = s.join("H");
  s.say(host, {{"t", "lobby"}, {"action", "on"}, {"peer", nullptr}});
  s.clear();
  // The host came in before the lobby was switched on; these two come after, so they wait.
  ConnId w1 = s.join("W1"), w2 = s.join("W2");
  EXPECT_EQ(s.kinds(w1), Kinds{"waiting"});
  EXPECT_EQ(s.kinds(host), (Kinds{"lobby-add", "lobby-add"}));
  EXPECT_EQ(s.hub.participants("100").size(), 1u);
  // Waiting people cannot chat into the room.
  s.clear();
  s.say(w1, {{"t", "chat"}, {"text", "x"}});
  EXPECT_TRUE(s.kinds(host).empty());

  s.clear();
  auto p1 = s.pid(w1);
  s.say(host, {{"t", "lobby"}, {"action", "admit"}, {"peer", p1}});
  EXPECT_EQ(s.kinds(w1), Kinds{"welcome"});
  // The newcomer is announced to the room before the entry leaves the lobby list.
  EXPECT_EQ(s.kinds(host), (Kinds{"peer-join", "lobby-del"}));
  s.clear();
  s.say(host, {{"t", "lobby"}, {"action", "deny"}, {"peer", s.pid(w2)}});
  EXPECT_EQ(s.kinds(w2), Kinds{"denied"});
  EXPECT_TRUE(s.closed.count(w2));
  EXPECT_EQ(s.kinds(host), Kinds{"lobby-del"});
  EXPECT_EQ(s.hub.participants("100").size(), 2u);

  // The host leaves: the next participant becomes host and sees the lobby.
  ConnId w3 = s.join("W3");
  s.clear();
  s.take(s.hub.closed(host));
  EXPECT_EQ(s.hub.host("100"), s.pid(w1));
  // W1 is the only one left in the room, as W2 was denied and W3 still waits. The new host gets
  // the lobby's state and then an entry for the one person waiting.
  EXPECT_EQ(s.kinds(w1), (Kinds{"peer-leave", "host", "lobby-state", "lobby-add"}));
  // A waiting participant who goes away leaves the host's list.
  s.clear();
  s.take(s.hub.closed(w3));
  EXPECT_EQ(s.kinds(w1), Kinds{"lobby-del"});
}

TEST(MeetSignal, EndClosesEveryoneAndEmptyRoomsForgetTheHost) {
  Script s;
  ConnId a = s.join("A"), b = s.join("B");
  s.clear();
  s.say(a, {{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}});
  EXPECT_EQ(s.kinds(a), Kinds{"ended"});
  EXPECT_EQ(s.kinds(b), Kinds{"ended"});
  EXPECT_TRUE(s.closed.count(a) && s.closed.count(b));
  EXPECT_TRUE(s.hub.participants("100").empty());
  ConnId c = s.join("C");
  EXPECT_EQ(s.hub.host("100"), s.pid(c));
}

TEST(MeetSignal, LeaveRemovesFromEveryList) {
  Script s;
  ConnId a = s.join("A"), b = s.join("B");
  s.clear();
  s.say(b, {{"t", "leave"}});
  EXPECT_TRUE(s.closed.count(b));
  EXPECT_EQ(s.kinds(a), Kinds{"peer-leave"});
  EXPECT_EQ(s.hub.participants("100"), std::vector<std::uint64_t>{s.pid(a)});
  // The close that follows the leave changes nothing more.
  s.clear();
  // A dropped connection is reported even after its leave was handled, so the second report must
  // not send another "peer-leave".
  s.take(s.hub.closed(b));
  EXPECT_TRUE(s.kinds(a).empty());
}

TEST(MeetSignal, BadMessagesGetAnErrorNeverACrash) {
  Script s;
  ConnId a = s.join("A");
  s.clear();
  // Covers text that is not JSON, JSON that is not an object, a missing or non-string "t", very
  // deep nesting, and fields that are absent or of the wrong type.
  const std::string bad[] = {"", "nicht json", "[1,2]", "{\"t\":5}", "{}", std::string(100000, '['),
                             "{\"t\":\"chat\",\"text\":5}", "{\"t\":\"region-req\",\"to\":\"x\"}",
                             "{\"t\":\"mute\",\"kind\":\"audio\"}"};
  for (const auto& text : bad) {
    s.say_text(a, text);
    EXPECT_EQ(s.kinds(a), Kinds{"error"}) << text.substr(0, 40);
    s.clear();
  }
  // A joined sender survives its bad messages, unlike a connection whose first message is not a
  // join.
  EXPECT_FALSE(s.closed.count(a));
}

TEST(MeetSignal, BoundsOnRoomsParticipantsAndChat) {
  SignalLimits limits;
  limits.max_participants = 2;
  limits.max_chat_lines = 3;
  limits.max_rooms = 1;
  Script s(limits);
  ConnId a = s.join("A"), b = s.join("B"), c = s.join("C");
  EXPECT_EQ(s.kinds(c), Kinds{"denied"});
  EXPECT_TRUE(s.closed.count(c));
  for (int i = 0; i < 5; ++i) s.say(a, {{"t", "chat"}, {"text", std::to_string(i)}});
  s.take(s.hub.closed(b));
  ConnId d = s.join("D");
  auto in = s.take_inbox(d);
  ASSERT_EQ(in.size(), 4u);  // welcome and the last three lines
  EXPECT_EQ(in[1]["text"], "2");
  // Configured rooms never count against the cap (it bounds the meeting API's rooms).
  ConnId e = s.join("E", "200", "");
  EXPECT_EQ(s.kinds(e), (Kinds{"welcome", "lobby-state"}));
}

TEST(MeetSignal, RoomsFromTheSourceAndDroppedKinds) {
  Script s;
  s.hub.set_room_source([](const std::string& id) -> std::optional<RoomConfig> {
    if (id == "555") return RoomConfig{"555", "Aus der API", "pw"};
    return std::nullopt;
  });
  ConnId a = s.join("A", "555", "pw");
  auto in = s.take_inbox(a);
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in[0]["titel"], "Aus der API");
  // From here on messages of this kind are withheld, so A hears nothing of B's join.
  s.hub.drop_kind("peer-join");
  s.join("B", "555", "pw");
  EXPECT_TRUE(s.kinds(a).empty());
}

}  // namespace
}  // namespace qx::server
