/*
 * Follows a feedback report from the typed text to the server's log. The first tests check the
 * steps that need no network: escaping, trimming, cutting, the JSON body and the address derived
 * from the relay. The FeedbackWorker tests then send bodies to a local relay server that serves
 * the routes of an update server, which logs the report and answers with a chosen status. The
 * outcome is read from the global feedback state and status text after the worker has been joined.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "directory/feedback.h"
#include "server/relay/relay_server.h"
#include "server/releases/update_routes.h"
#include "support/env_guard.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

TEST(EscapeJsonText, CharacterTable) {
  // A carriage return vanishes, so "\r\n" becomes a single "\n". Other control characters such as
  // \x07 turn into a blank, and slashes and UTF-8 bytes stay as they are.
  EXPECT_EQ(escape_json_text("a\"b\\c\td\r\ne\x07/\xc3\xa4"), "a\\\"b\\\\c\\td\\ne /\xc3\xa4");
  // The length is given because the zero byte would otherwise end the string after "x".
  EXPECT_EQ(escape_json_text(std::string("x\0y", 3)), "x y");
  EXPECT_EQ(escape_json_text(""), "");
}

TEST(FeedbackBody, FixedTemplateCutsWholeCharacters) {
  // The whole body is compared, including key order, version and system name, so a new program
  // version has to be entered here too. In the raw string "\n" is a backslash and an n, as it is
  // sent.
  EXPECT_EQ(feedback_body(true, "  Absturz\r\n beim Start \n", "", "123456789", "Buero \"PC\""),
            R"({"kind":"fehler","text":"Absturz\n beim Start","contact":"","version":"0.26.10","id":"123456789","device":"Buero \"PC\"","os":"andere"})");
  EXPECT_EQ(feedback_body(false, "", "", "", ""),
            R"({"kind":"idee","text":"","contact":"","version":"0.26.10","id":"","device":"","os":"andere"})");

  // 5000 characters, two bytes each: the first 4000 stay whole.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xc3\xa4";
  std::string contact(299, 'c');
  contact = "\xe2\x82\xac" + contact;  // 300 characters, the first one three bytes
  const std::string body = feedback_body(true, long_text, contact, "", "");
  std::string expect_text;
  for (int i = 0; i < 4000; ++i) expect_text += "\xc3\xa4";
  EXPECT_NE(body.find("\"text\":\"" + expect_text + "\","), std::string::npos);
  // The contact is cut at 200 characters, not bytes: the three-byte euro sign and 199 letters
  // remain, 202 bytes in all.
  EXPECT_NE(body.find("\"contact\":\"\xe2\x82\xac" + std::string(199, 'c') + "\","), std::string::npos);
  // Cut first, then trimmed: blanks that reach past the cut do not count.
  const std::string x3999(3999, 'x');
  // The text has 4002 characters. The cut at 4000 leaves the x's and one blank, which the trim
  // then removes. Trimming first would find nothing to remove and leave that blank at the end.
  EXPECT_NE(feedback_body(true, x3999 + "  y", "", "", "").find(x3999 + '"'), std::string::npos);
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpace) {
  // The bytes are a no-break space in front and an ideographic space behind, which a trim for
  // ASCII blanks would miss. The blank between the letters stays.
  EXPECT_EQ(trim_feedback_text("\xc2\xa0 a b\xe3\x80\x80\t"), "a b");
  EXPECT_EQ(trim_feedback_text(" \n\r\t "), "");
  EXPECT_EQ(trim_feedback_text("\xc3\xa4"), "\xc3\xa4");
}

TEST(FeedbackUrl, FromRelayOrOverride) {
  struct Case {
    const char* relay;
    std::optional<std::string> override_url;
    const char* url;
  };
  // ws becomes http, wss and a missing scheme become https, and the relay's path gives way to
  // /qx-feedback. An override is taken unchanged even when it is empty, which differs from
  // nullopt, where none is set.
  const Case cases[] = {
      {"ws://127.0.0.1:8080/qx/ws", std::nullopt, "http://127.0.0.1:8080/qx-feedback"},
      {"wss://relay.quorvantel.example/qx/ws", std::nullopt, "https://relay.quorvantel.example/qx-feedback"},
      {"ws://host:1", std::nullopt, "http://host:1/qx-feedback"},
      {"relay.example/x", std::nullopt, "https://relay.example/qx-feedback"},
      {"ws://127.0.0.1:8080/qx/ws", "http://elsewhere.example/fb?x=1", "http://elsewhere.example/fb?x=1"},
      {"ws://127.0.0.1:8080/qx/ws", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback_url(c.relay, c.override_url), c.url) << c.relay;
}

class FeedbackWorker : public ::testing::Test {
 protected:
  // An ASSERT in here ends just this helper and not the test that called it. Port 0 lets the
  // system choose a free port, so tests must ask relay_->url() for the address.
  void start_server(unsigned status) {
    server::UpdateServeOptions options;
    options.feedback_log = dir_ / "feedback.log";
    options.feedback_status = status;
    auto updates = server::UpdateServer::start("127.0.0.1", options);
    ASSERT_TRUE(updates) << updates.error();
    updates_ = std::move(*updates);
    server::ServerOptions relay_options;
    relay_options.relay = {"127.0.0.1", 0};
    relay_options.state_file = dir_ / "devices.json";
    auto relay = server::RelayServer::start(relay_options, updates_->routes());
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
  }
  std::string log() {
    std::ifstream in(dir_ / "feedback.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string send(const std::string& url, const std::string& body) {
    EXPECT_TRUE(start_feedback(url, body));
    EXPECT_EQ(feedback_status().get(), "");
    // The worker sends in the background; its final text is there for sure once it has been
    // joined.
    join_feedback();
    return feedback_status().get();
  }

  // Members are destroyed from the last to the first: the relay goes before the update server
  // whose routes it uses, and the folder with the log goes last.
  testing::TempDir dir_;
  std::unique_ptr<server::UpdateServer> updates_;
  std::unique_ptr<server::RelayServer> relay_;
};

TEST_F(FeedbackWorker, DeliversTheBodyAndReportsTheOutcome) {
  start_server(200);
  const std::string url = feedback_url(relay_->url(), std::nullopt);
  const std::string body = feedback_body(true, "geht nicht", "a@b.example", "123456789", "PC");
  EXPECT_EQ(send(url, body), "Danke - ist angekommen.");
  EXPECT_EQ(feedback_state().load(), FEEDBACK_SENT);
  EXPECT_EQ(log(), body + "\n");
  // A second report right after the first.
  EXPECT_EQ(send(url, body), "Danke - ist angekommen.");
  EXPECT_EQ(log(), body + "\n" + body + "\n");
}

TEST_F(FeedbackWorker, OtherStatusesAndUnreachableTargetsFail) {
  // Just 200 counts as delivered. 202 is also a success in HTTP, but is reported as a failure with
  // its number.
  start_server(202);
  EXPECT_EQ(send(feedback_url(relay_->url(), std::nullopt), "{}"), "Server sagt 202");
  EXPECT_EQ(feedback_state().load(), FEEDBACK_FAILED);
  // Same order as in the destructor: the relay uses the routes of the update server.
  relay_.reset();
  updates_.reset();
  start_server(500);
  EXPECT_EQ(send(feedback_url(relay_->url(), std::nullopt), "{}"), "Nicht erreichbar: http status: 500");
  EXPECT_EQ(feedback_state().load(), FEEDBACK_FAILED);
  // An empty address, as an empty override gives, fails like an unreachable server. The cause
  // after the prefix comes from below, so the test asks just that there is one.
  const std::string empty = send("", "{}");
  EXPECT_EQ(empty.rfind("Nicht erreichbar: ", 0), 0u) << empty;
  EXPECT_GT(empty.size(), std::string("Nicht erreichbar: ").size());
}

}  // namespace
}  // namespace qx
