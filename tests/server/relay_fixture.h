// Test helpers for the relay: a server on a free loopback port with its own state file, and
// a blocking client around the real relay connection (its work runs on the runtime).
#ifndef QX_TESTS_SERVER_RELAY_FIXTURE_H
#define QX_TESTS_SERVER_RELAY_FIXTURE_H

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net.h"
#include "core/runtime.h"
#include "server/relay/relay_server.h"
#include "support/env_guard.h"

namespace qx::testing {

// Bound against a hanging test only; never a speed check.
inline constexpr auto kHang = std::chrono::seconds(10);

// Runs an awaitable on the runtime and waits for its result.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> aw) {
  start_runtime();
  auto fut = boost::asio::co_spawn(runtime(), std::move(aw), boost::asio::use_future);
  if (fut.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "relay operation hangs";
    std::abort();  // the pending operation refers to objects of this test
  }
  return fut.get();
}

inline std::string secret_of(char c) { return std::string(64, c); }

class RelayClient {
 public:
  static Result<RelayClient> open(const std::string& url) {
    auto conn = run_on_runtime(relay_connect(url));
    if (!conn) return tl::unexpected(conn.error());
    RelayClient c;
    c.conn_ = std::make_shared<RelayConnection>(std::move(*conn));
    return c;
  }

  void text(const std::string& t) {
    auto st = run_on_runtime(conn_->write_text(t));
    ASSERT_TRUE(st) << st.error();
  }
  void json(const nlohmann::json& j) { text(j.dump()); }
  void binary(std::vector<std::uint8_t> data) {
    auto st = run_on_runtime(conn_->write_binary(std::move(data)));
    ASSERT_TRUE(st) << st.error();
  }
  RelayIncoming next() { return run_on_runtime(conn_->read()); }

  // The next message, which must be a JSON text; its "t".
  std::string next_type() {
    auto m = next();
    auto* t = std::get_if<RelayText>(&m);
    if (!t) {
      ADD_FAILURE() << "expected a text message, got variant #" << m.index();
      return {};
    }
    last_json = nlohmann::json::parse(t->text, nullptr, false);
    return last_json.is_object() && last_json.contains("t") ? last_json["t"].get<std::string>() : std::string();
  }
  std::vector<std::uint8_t> next_binary() {
    auto m = next();
    auto* b = std::get_if<RelayBinary>(&m);
    if (!b) {
      ADD_FAILURE() << "expected a binary message, got variant #" << m.index()
                    << (m.index() == 0 ? " " + std::get<RelayText>(m).text : std::string());
      return {};
    }
    return std::move(b->data);
  }
  void close() { run_on_runtime(conn_->close()); }

  // Registers as a host; the device number.
  std::string register_host(const std::string& secret) {
    json({{"t", "host_register"}, {"secret", secret}, {"name", "Testrechner"}});
    EXPECT_EQ(next_type(), "registered") << last_json.dump();
    return last_json.value("id", std::string());
  }

  std::shared_ptr<RelayConnection> connection() const { return conn_; }
  nlohmann::json last_json;

 private:
  std::shared_ptr<RelayConnection> conn_;
};

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_runtime(); }

  // Every client of a test comes from 127.0.0.1: the per-address limits are raised unless a
  // test sets its own.
  void start(server::RelaySwitches switches = {}, std::optional<server::RelayLimits> limits = std::nullopt) {
    server::ServerOptions options;
    options.relay = {"127.0.0.1", 0};
    options.state_file = dir_ / "devices.json";
    options.switches = std::move(switches);
    if (limits) {
      options.limits = *limits;
    } else {
      options.limits.registrations_per_second = 100000;
      options.limits.connections_per_address = 100000;
    }
    server_.reset();
    auto s = server::RelayServer::start(options);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  void stop() { server_.reset(); }

  std::string url() const { return server_->url(); }
  RelayClient client() {
    auto c = RelayClient::open(url());
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : RelayClient();
  }
  // A registered host and a viewer paired with it (both "incoming" and "paired" consumed).
  std::pair<RelayClient, RelayClient> pair_up(const std::string& secret = secret_of('a')) {
    RelayClient host = client();
    std::string id = host.register_host(secret);
    RelayClient viewer = client();
    viewer.json({{"t", "connect"}, {"id", id}});
    EXPECT_EQ(viewer.next_type(), "paired");
    EXPECT_EQ(host.next_type(), "incoming");
    return {std::move(host), std::move(viewer)};
  }

  TempDir dir_;
  std::unique_ptr<server::RelayServer> server_;
};

}  // namespace qx::testing

#endif
