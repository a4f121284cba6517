// A created meeting its host ends is over for everybody: every participant is told, the room
// leaves the meeting list, and neither its id nor its password joins again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/meetings/meet_api.h"
#include "server/meetings/meet_server.h"
#include "server/meetings/meet_signal.h"
#include "ws_raw.h"

namespace qx::testing {
namespace {

using nlohmann::json;

// Reads on until a message of the wanted kind arrives, and gives up after 50 others or when no
// text comes. Skipped messages are consumed, so calls must follow the order in which the server
// sends. Parsing runs without exceptions: broken text yields a value that is no object and is
// passed over.
std::optional<json> next_of_kind(RawWs& ws, const std::string& kind) {
  for (int i = 0; i < 50; ++i) {
    auto text = ws.next_text();
    if (!text) return std::nullopt;
    auto j = json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("t", "") == kind) return j;
  }
  return std::nullopt;
}

TEST(MeetingEnd, TheHostsEndRemovesACreatedRoomForGood) {
  auto api = std::make_shared<server::MeetApi>();
  auto hub = std::make_shared<server::SignalHub>();
  hub->add_room({"100", "Fest", "pw"});
  // Port 0 lets the system pick a free port, read back through port(). The test keeps api and hub,
  // so it can call the API directly while participants come in over real sockets.
  auto started = server::MeetServer::start({"127.0.0.1", 0}, api, 2, hub);
  ASSERT_TRUE(started) << started.error();
  auto& meet = **started;
  auto created = api->handle({"POST", "/api/meeting", R"({"titel":"Runde"})", "127.0.0.1"});
  ASSERT_EQ(created.status, 200u);
  const json room = json::parse(created.body);
  const std::string id = room["id"], pass = room["passwort"];
  auto join = [&](const std::string& name, const std::string& r, const std::string& p) {
    return json{{"t", "join"}, {"room", r}, {"name", name}, {"pass", p}, {"qxid", ""}}.dump();
  };
  RawWs host(meet.port(), "/ws"), guest(meet.port(), "/ws");
  ASSERT_TRUE(host.open() && guest.open());
  ASSERT_TRUE(host.send_text(join("Host", id, pass)));
  // Waiting for this welcome before the guest joins makes sure that the first connection is the
  // host; otherwise the two joins could arrive in either order.
  ASSERT_TRUE(next_of_kind(host, "welcome"));
  ASSERT_TRUE(guest.send_text(join("Gast", id, pass)));
  ASSERT_TRUE(next_of_kind(guest, "welcome"));

  ASSERT_TRUE(host.send_text(json{{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}}.dump()));
  // The host who ended the meeting is told as well, with the same text as the guest.
  for (RawWs* ws : {&host, &guest}) {
    auto ended = next_of_kind(*ws, "ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["msg"], "Der Gastgeber hat das Meeting beendet");
  }
  const std::string list = api->handle({"GET", "/api/meetings", "", "127.0.0.1"}).body;
  EXPECT_EQ(list.find(id), std::string::npos) << list;
  EXPECT_EQ(list.find(pass), std::string::npos) << list;

  // A late join with the password hears that the meeting ended; without it, nothing is known.
  RawWs late(meet.port(), "/ws");
  ASSERT_TRUE(late.open());
  ASSERT_TRUE(late.send_text(join("Spaet", id, pass)));
  auto told = next_of_kind(late, "ended");
  ASSERT_TRUE(told) << "the ended room must not take a new host";
  EXPECT_EQ((*told)["msg"], "Der Gastgeber hat das Meeting beendet");
  RawWs guessing(meet.port(), "/ws");
  ASSERT_TRUE(guessing.open());
  // With a wrong password the answer is the one an unknown room gets, so it does not reveal that
  // the meeting existed.
  ASSERT_TRUE(guessing.send_text(join("Rater", id, "falsch")));
  auto denied = next_of_kind(guessing, "denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["msg"], "Meeting nicht gefunden");

  // A room from the server's configuration is ended for those in it but stays configured.
  RawWs fixed(meet.port(), "/ws");
  ASSERT_TRUE(fixed.open());
  ASSERT_TRUE(fixed.send_text(join("Fest", "100", "pw")));
  ASSERT_TRUE(next_of_kind(fixed, "welcome"));
  ASSERT_TRUE(fixed.send_text(json{{"t", "host-action"}, {"action", "end"}, {"peer", nullptr}}.dump()));
  ASSERT_TRUE(next_of_kind(fixed, "ended"));
  RawWs again(meet.port(), "/ws");
  ASSERT_TRUE(again.open());
  // The same id and password work again here, in contrast to the created room above, where the
  // late join was told that the meeting had ended.
  ASSERT_TRUE(again.send_text(join("Wieder", "100", "pw")));
  EXPECT_TRUE(next_of_kind(again, "welcome"));
}

}  // namespace
}  // namespace qx::testing
