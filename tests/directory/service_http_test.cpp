// The service HTTP client against the local server: statuses, limits, encodings, redirects,
// refused connections, proxies from the environment, and the texts of every failure.
#include "directory/service_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "directory/json_reader.h"
#include "directory/service_fixture.h"
#include "support/env_guard.h"

namespace qx {
namespace {

using server::RouteFault;
using testing::ServiceServers;

TEST(ServiceBase, DerivedFromTheRelayUrl) {
  struct Case {
    const char* relay;
    const char* base;
  } cases[] = {
      {"wss://relay.qx.example/qx/ws", "https://relay.qx.example/qx"},
      {"ws://relay.qx.example:8080/ws", "http://relay.qx.example:8080"},
      {"wss://relay.qx.example/qx/", "https://relay.qx.example/qx"},
      {"wss://relay.qx.example/ws/x/", "https://relay.qx.example/ws/x"},
      {"https://relay.qx.example/qx//", "https://relay.qx.example/qx"},
      {"WSS://relay.qx.example/qx/ws", "WSS://relay.qx.example/qx"},
      {"/ws", ""},
      {"wss://relay.qx.example/qx/ws/", "https://relay.qx.example/qx/ws"},
      {"ws://127.0.0.1:8765/qx/ws", "http://127.0.0.1:8765/qx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http_base_from_relay(c.relay), c.base) << c.relay;
}

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {"\xC3\xA4", "%C3%A4"},
      {"a b&c", "a%20b%26c"},
      {"?=#/%", "%3F%3D%23%2F%25"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(MeetBase, TakesQxMeetAsGivenElseTheBuiltinServer) {
  testing::EnvGuard env;
  env.set("QX_MEET", "http://127.0.0.1:8766/ ");
  EXPECT_EQ(meet_base_url(), "http://127.0.0.1:8766/ ");
  env.set("QX_MEET", "");
  EXPECT_EQ(meet_base_url(), "");
  env.set("QX_MEET", "\xff");
  EXPECT_EQ(meet_base_url(), kBuiltinMeetUrl);
  env.unset("QX_MEET");
  EXPECT_EQ(meet_base_url(), kBuiltinMeetUrl);
  EXPECT_EQ(std::string(kBuiltinMeetUrl).size(), 24u);
  EXPECT_TRUE(std::string(kBuiltinMeetUrl).starts_with("https://"));
}

TEST(StrictJson, OneValueNoRepeatedKey) {
  EXPECT_EQ(*parse_json_strict("  {}  "), nlohmann::json::object());
  EXPECT_EQ(*parse_json_strict("[]"), nlohmann::json::array());
  EXPECT_EQ(*parse_json_strict("{\"a\":[1,{\"b\":2}],\"c\":{\"a\":1}}"),
            nlohmann::json::parse("{\"a\":[1,{\"b\":2}],\"c\":{\"a\":1}}"));
  auto second = parse_json_strict("{} x");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("line 1, column"), std::string::npos) << second.error();
  auto twice = parse_json_strict("{\"ids\":{\"1\":{\"online\":true,\"online\":false}}}");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("online"), std::string::npos) << twice.error();
  EXPECT_FALSE(parse_json_strict(""));
  EXPECT_FALSE(parse_json_strict("{\"a\":1,\"a\":1}"));
}

TEST(StrictJson, WritingInvalidUtf8NeverThrows) {
  nlohmann::json j{{"titel", std::string("a\xff")}};
  EXPECT_EQ(json_dump(j), "{\"titel\":\"a\xEF\xBF\xBD\"}");
}

TEST(StrictJson, FieldReadersCheckKindAndRange) {
  auto o = nlohmann::json::parse(R"({"b":true,"t":"x","u":5,"neg":-1,"f":1.5,"s":"1"})");
  EXPECT_EQ(*read_bool(o, "b"), true);
  EXPECT_EQ(*read_bool(o, "missing", true), true);
  EXPECT_FALSE(read_bool(o, "u"));
  EXPECT_EQ(*read_text(o, "t"), "x");
  EXPECT_FALSE(read_text(o, "b"));
  EXPECT_EQ(*read_u64(o, "u"), 5u);
  EXPECT_FALSE(read_u64(o, "neg"));
  EXPECT_FALSE(read_u64(o, "f"));
  EXPECT_FALSE(read_u64(o, "s"));
}

class ServiceHttp : public ServiceServers {
 protected:
  std::string meetings() const { return meet_url() + "/api/meetings"; }
  std::string create() const { return meet_url() + "/api/meeting"; }
  void fault(const std::string& route, RouteFault f) { meet_api->faults().set(route, std::move(f)); }
};

TEST_F(ServiceHttp, PostAnsweredWithAnErrorStatusGivesTheStatusAndNoBody) {
  RouteFault f;
  f.status = 401;
  f.body = "{\"error\":\"token\"}";
  fault("meeting", f);
  auto r = http_post_json(create(), "{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "");
}

TEST_F(ServiceHttp, PostWithAnEmptyBodyGivesStatusAndEmptyText) {
  RouteFault f;
  f.body = "";
  fault("meeting", f);
  auto r = http_post_json(create(), "{\"titel\":\"x\"}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST_F(ServiceHttp, PostSendsTheBodyAsGiven) {
  // Above 1 KiB, where a POST would wait for "100 Continue" unless told not to.
  std::string body =
      "{\"termin_text\":\"" + std::string(450, 'b') + "\",\"titel\":\"" + std::string(450, 'a') + "\"}";
  auto r = http_post_json(create(), body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  auto log = meet_api->faults().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  // The server's log keeps sizes only; the room it made shows the body arrived whole.
  EXPECT_EQ(log[0].size, body.size());
  auto room = nlohmann::json::parse(r->body);
  EXPECT_EQ(room["titel"], std::string(450, 'a'));
  EXPECT_EQ(room["termin_text"], std::string(450, 'b'));
}

TEST_F(ServiceHttp, BodyLimitIsTenMebibytesAlsoWhenPacked) {
  RouteFault exact;
  exact.oversize = HTTP_API_REPLY_LIMIT;
  fault("meetings", exact);
  auto ok = http_get_json(meetings());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>().size(), HTTP_API_REPLY_LIMIT - 2);

  RouteFault over;
  over.oversize = HTTP_API_REPLY_LIMIT + 1;
  fault("meeting", over);
  auto post = http_post_json(create(), "{}");
  ASSERT_FALSE(post);
  EXPECT_TRUE(post.error().starts_with("Antwort unlesbar: ")) << post.error();

  over.gzip = true;  // a few KiB on the wire, more than the limit unpacked
  fault("meeting", over);
  auto packed = http_post_json(create(), "{}");
  ASSERT_FALSE(packed);
  EXPECT_TRUE(packed.error().starts_with("Antwort unlesbar: ")) << packed.error();
}

TEST_F(ServiceHttp, InvalidUtf8IsRefused) {
  RouteFault f;
  f.bad_utf8 = true;
  fault("meeting", f);
  fault("meetings", f);
  auto post = http_post_json(create(), "{}");
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error(), "Antwort unlesbar: kein gueltiges UTF-8");
  auto get = http_get_json(meetings());
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(), "kein gueltiges UTF-8");
}

TEST_F(ServiceHttp, GzipRepliesAreUnpacked) {
  RouteFault f;
  f.body = "[{\"id\":\"123\"}]";
  f.gzip = true;
  fault("meetings", f);
  auto r = http_get_json(meetings());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0]["id"], "123");
}

TEST_F(ServiceHttp, GetFailuresCarryTheirOwnTexts) {
  auto missing = http_get_json(meet_url() + "/api/nichts");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "http status: 404");

  RouteFault trailing;
  trailing.body = "{} x";
  fault("meetings", trailing);
  auto second = http_get_json(meetings());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("line 1"), std::string::npos) << second.error();

  RouteFault blank;
  blank.body = "  {}  ";
  fault("meetings", blank);
  auto obj = http_get_json(meetings());
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(*obj, nlohmann::json::object());
}

TEST_F(ServiceHttp, RedirectsAreFollowedToHttpOnly) {
  RouteFault to_relay;
  to_relay.redirect = http_base_from_relay(relay_url()) + "/online?ids=123456789";
  fault("meetings", to_relay);
  auto followed = http_get_json(meetings());
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ((*followed)["ids"]["123456789"]["online"], false);

  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
    RouteFault elsewhere;
    elsewhere.redirect = target;
    fault("meeting", elsewhere);
    auto refused = http_post_json(create(), "{}");
    ASSERT_FALSE(refused) << target;
    EXPECT_TRUE(refused.error().starts_with("nicht erreichbar: ")) << refused.error();
  }
}

TEST_F(ServiceHttp, EndlessRedirectsEndWithoutLeakingTheQuery) {
  RouteFault loop;
  loop.redirect = meetings() + "?token=GEHEIM-TOKEN-42";
  fault("meetings", loop);
  auto r = http_get_json(meetings() + "?token=GEHEIM-TOKEN-42");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("GEHEIM"), std::string::npos) << r.error();
}

TEST_F(ServiceHttp, RefusedConnectionIsNotReachableAndNamesNoSecret) {
  std::string url =
      "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/qx/account/data?token=GEHEIM-99";
  auto post = http_post_json(url, "{}");
  ASSERT_FALSE(post);
  EXPECT_TRUE(post.error().starts_with("nicht erreichbar: ")) << post.error();
  EXPECT_EQ(post.error().find("GEHEIM"), std::string::npos) << post.error();
  auto get = http_get_json(url);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().find("GEHEIM"), std::string::npos) << get.error();
  EXPECT_EQ(get.error().find('\n'), std::string::npos);

  // An empty meeting base gives relative URLs: a transport failure too.
  auto relative = http_get_json("/api/meetings?pass=GEHEIM-7");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().find("GEHEIM"), std::string::npos) << relative.error();
}

TEST_F(ServiceHttp, ProxyComesFromTheEnvironmentInUpperCaseToo) {
  testing::EnvGuard env;
  for (const char* n :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy"})
    env.unset(n);
  // The proxy (the meeting listener) answers the absolute-form request with 404: the
  // request went there, although the host name resolves nowhere.
  env.set("HTTP_PROXY", meet_url());
  auto via_proxy = http_get_json("http://meet.qvt.example/api/meetings");
  ASSERT_FALSE(via_proxy);
  EXPECT_EQ(via_proxy.error(), "http status: 404");

  env.set("NO_PROXY", "meet.qvt.example");
  auto direct = http_get_json("http://meet.qvt.example/api/meetings");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error(), "http status: 404");
}

TEST_F(ServiceHttp, DownloadsStreamIntoASinkUpToTheirLimit) {
  RouteFault big;
  big.oversize = 3 * 1024 * 1024;
  fault("meetings", big);
  HttpRequest req;
  req.url = meetings();
  req.max_body = HTTP_DOWNLOAD_LIMIT;
  std::size_t got = 0;
  req.sink = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  auto r = http_request(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(got, 3u * 1024 * 1024);

  req.sink = [](std::string_view) { return false; };
  EXPECT_FALSE(http_request(req));
}

}  // namespace
}  // namespace qx
