// The local service API and meeting server: answers, bounds, bad requests and test switches.
#include "server/services/service_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "raw_http.h"
#include "server/listener/http_faults.h"
#include "server/meetings/meet_api.h"
#include "server/meetings/meet_server.h"
#include "server/listener/options.h"

namespace qx::server {
namespace {

using qx::testing::body_of;
using qx::testing::get_request;
using qx::testing::post_request;
using qx::testing::raw_http;

// Checks the meeting and service APIs on two levels. Most cases build an HttpRequest with get or
// post and pass it straight to MeetApi, ServiceApi or FaultBoard, so that status and body are
// checked without a socket. The MeetServerWire cases start a real MeetServer on loopback and send
// it raw bytes, which is needed for input that never becomes a proper HttpRequest and for faults
// as a client sees them.
HttpRequest get(std::string target) {
  return HttpRequest{"GET", std::move(target), {}};
}
HttpRequest post(std::string target, std::string body) {
  return HttpRequest{"POST", std::move(target), std::move(body)};
}

TEST(MeetApiRequests, BadRequestsGetTheirStatus) {
  MeetApi api;
  // A null date and an empty date text are accepted. The room must exist before the table below is
  // built, because several targets contain its id and password.
  auto created = api.handle(post("/api/meeting", R"({"titel":"T","termin":null,"termin_text":""})"));
  ASSERT_EQ(created.status, 200u) << created.body;
  auto room = nlohmann::json::parse(created.body);
  std::string id = room["id"], pass = room["passwort"];

  // The statuses show which check refuses: an id that is not all digits gives 400 (12a, empty,
  // ..), a well-formed but unknown one 404, a known room with the wrong password 403. A missing or
  // undecodable password is 400, not 403.
  struct Case {
    HttpRequest request;
    unsigned status;
  } cases[] = {
      {post("/api/meeting", "{"), 400},
      {post("/api/meeting", "[]"), 400},
      {post("/api/meeting", R"({"titel":5})"), 400},
      {post("/api/meeting", R"({"titel":")" + std::string(501, 'x') + "\"}"), 400},
      {get("/api/meeting"), 405},
      {post("/api/meetings", "{}"), 405},
      {get("/api/meeting/12a/teilnehmer?pass=x"), 400},
      {get("/api/meeting//teilnehmer?pass=x"), 400},
      {get("/api/meeting/../teilnehmer?pass=x"), 400},
      {get("/api/meeting/" + id + "/teilnehmer"), 400},
      {get("/api/meeting/" + id + "/teilnehmer?pass=%zz"), 400},
      {get("/api/meeting/" + id + "/teilnehmer?pass=falsch"), 403},
      {get("/api/meeting/999/teilnehmer?pass=x"), 404},
      {get("/api/nichts"), 404},
      {get("/api/meeting/" + id + "/teilnehmer?pass=" + pass), 200},
  };
  for (const auto& c : cases) EXPECT_EQ(api.handle(c.request).status, c.status) << c.request.target;
}

TEST(MeetApiRequests, ListsRoomsInCreationOrder) {
  MeetApi api;
  for (const char* t : {"a", "b"}) api.handle(post("/api/meeting", nlohmann::json{{"titel", t}}.dump()));
  auto list = nlohmann::json::parse(api.handle(get("/api/meetings")).body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["titel"], "a");
  EXPECT_EQ(list[1]["titel"], "b");
  EXPECT_NE(list[0]["id"], list[1]["id"]);
  // The list needs no password to read, so it must not give any away.
  for (const auto& m : list) EXPECT_FALSE(m.contains("passwort")) << m.dump();
}

TEST(ServiceApiRequests, OnlineAnswersEveryAskedNumber) {
  ServiceApi api;
  api.set_presence("555", DevicePresence{true, "Büro", 9});
  // Two sources can make a number online: 555 has a stored presence, 777 is known only to the
  // lookup, and 888 to neither, yet it still gets an entry.
  api.set_host_lookup([](const std::string& n) { return n == "777"; });
  auto r = api.online(get("/qx/online?ids=555,777,888"));
  ASSERT_EQ(r.status, 200u);
  auto j = nlohmann::json::parse(r.body);
  // Compares the whole object, so an additional field would fail as well.
  EXPECT_EQ(j["ids"]["555"], (nlohmann::json{{"online", true}, {"name", "Büro"}, {"seen", 9}}));
  EXPECT_EQ(j["ids"]["777"]["online"], true);
  EXPECT_EQ(j["ids"]["888"]["online"], false);

  // One number plus 1000 repeats makes 1001 entries; duplicates do not get a request around the
  // bound.
  std::string many = "/qx/online?ids=1";
  for (int i = 0; i < 1000; ++i) many += ",1";
  for (const std::string& bad :
       std::vector<std::string>{"/qx/online", "/qx/online?ids=", "/qx/online?ids=1,", "/qx/online?ids=1,,2",
                                "/qx/online?ids=12a", "/qx/online?ids=1%2C2x", many})
    EXPECT_EQ(api.online(get(bad)).status, 400u) << bad.substr(0, 40);
  EXPECT_EQ(api.online(post("/qx/online?ids=1", "")).status, 405u);
}

TEST(RouteFaults, ParsedAndApplied) {
  // Shared by all calls: the three accepted meetings specs build up one RouteFault.
  std::map<std::string, RouteFault> faults;
  for (const char* ok :
       {"meetings:status=401", "meetings:body={}", "meetings:gzip", "online:redirect=http://127.0.0.1/x",
        "online:oversize=100", "online:bad-utf8", "online:delay=5"})
    EXPECT_TRUE(parse_fault(ok, faults)) << ok;
  for (const char* bad : {"meetings", ":gzip", "meetings:status=abc", "meetings:status=42", "meetings:blah",
                          "online:redirect=", "online:oversize=1", "online:delay=-1"})
    EXPECT_FALSE(parse_fault(bad, faults)) << bad;
  // The status comes from the first spec and gzip from the third. The refused status=abc and
  // status=42 ran in between and left 401 as it was.
  EXPECT_EQ(faults["meetings"].status, 401u);
  EXPECT_TRUE(faults["meetings"].gzip);

  FaultBoard board;
  RouteFault f;
  f.status = 401;
  board.set("r", f);
  // The fault sets only a status, so the handler's body passes through unchanged. The board also
  // records the request, with the values of token and pass masked and ids kept readable.
  auto reply = board.answer("r", get("/x?token=abc&pass=p%20q&ids=1"),
                            HttpReply{200, "application/json", "{\"a\":1}"});
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(reply.body, "{\"a\":1}");
  EXPECT_EQ(board.requests().at(0).target, "/x?token=***&pass=***&ids=1");
}

class MeetServerWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, which port() then reports. If the start fails, the
    // fatal assertion in SetUp keeps the test body from running with a null server.
    auto s = MeetServer::start(ListenAddress{"127.0.0.1", 0}, std::make_shared<MeetApi>());
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
  // Sends a fresh, valid request, so it shows that the server outlived whatever came before it.
  bool still_serving() { return raw_http(server->port(), get_request("/api/meetings")).status == 200; }
  std::unique_ptr<MeetServer> server;
};

TEST_F(MeetServerWire, MalformedRequestsGet4xxAndTheServerKeepsServing) {
  std::uint16_t port = server->port();
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"bad JSON", post_request("/api/meeting", "{\"titel\":")},
      {"huge header",
       "GET /api/meetings HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"body over 1 MiB", post_request("/api/meeting", std::string(1024 * 1024 + 1, ' '))},
      {"unknown route", get_request("/gibtsnicht")},
      {"non-digit id", get_request("/api/meeting/1;2/teilnehmer?pass=x")},
      {"not HTTP", "HALLO\r\n\r\n"},
      {"upgrade on a path that is not the signalling",
       "GET /wsx HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
       "13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = raw_http(port, c.request);
    EXPECT_GE(r.status, 400) << c.what << ": " << r.text.substr(0, 80);
    // A 5xx would blame the server for what the client sent wrong.
    EXPECT_LT(r.status, 500) << c.what;
    EXPECT_TRUE(still_serving()) << "after " << c.what;
  }
}

TEST_F(MeetServerWire, FaultSwitchesShapeTheReply) {
  RouteFault f;
  f.status = 418;
  f.body = "[1]";
  // Set while the server is running and in force from the next request on.
  server->api().faults().set("meetings", f);
  auto r = raw_http(server->port(), get_request("/api/meetings"));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(body_of(r), "[1]");

  RouteFault moved;
  moved.redirect = "http://127.0.0.1:1/woanders";
  // Replaces the earlier fault for this route rather than adding to it: the answer is 302, no
  // longer 418.
  server->api().faults().set("meetings", moved);
  r = raw_http(server->port(), get_request("/api/meetings"));
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(r.text.find("Location: http://127.0.0.1:1/woanders"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace qx::server
