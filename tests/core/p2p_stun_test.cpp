// STUN queries, discovery and the NAT report against in-process responders on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>

#include "core/p2p.h"
#include "core/p2p_async.h"
#include "core/p2p_fixture.h"
#include "server/relay/stun_responder.h"

namespace qx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::StunFault;
using server::StunResponder;
using server::StunResponderOptions;
using p2ptest::EnvGuard;
using p2ptest::TempConfig;

std::unique_ptr<StunResponder> responder(StunFault fault = StunFault::None,
                                         std::optional<Ipv4Endpoint> fixed = std::nullopt,
                                         std::optional<std::uint64_t> limit = std::nullopt) {
  StunResponderOptions o;
  o.fault = fault;
  o.fixed_mapped = fixed;
  o.answer_limit = limit;
  auto r = StunResponder::start(o);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

// Runs one awaitable to its end on a private single-threaded context.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.restart();
  ctx.run();
  return fut.get();
}

struct StunLoopback : ::testing::Test {
  TempConfig config;
  asio::io_context ctx;
  std::unique_ptr<UdpSocket> socket = *open_udp_socket(ctx.get_executor());
  std::uint16_t port() const { return socket->socket.local_endpoint().port(); }
};

TEST_F(StunLoopback, QueryRepliesTable) {
  struct Row {
    StunFault fault;
    const char* expected;  // "ok" or the error text
  };
  const Row rows[] = {
      {StunFault::None, "ok"},
      {StunFault::MappedOnly, "ok"},
      {StunFault::TruncatedAttribute, "keine Adresse in der STUN-Antwort"},
      {StunFault::ErrorResponse, "deadline has elapsed"},
      {StunFault::WrongTransaction, "deadline has elapsed"},
      {StunFault::OtherPort, "deadline has elapsed"},
      {StunFault::Silent, "deadline has elapsed"},
  };
  for (const auto& row : rows) {
    auto r = responder(row.fault);
    ASSERT_TRUE(r);
    auto result = run(ctx, stun_query(*socket, r->address(), 300ms));
    if (std::string(row.expected) == "ok") {
      ASSERT_TRUE(result) << static_cast<int>(row.fault) << ": " << result.error();
      EXPECT_EQ(format_candidate(*result), "127.0.0.1:" + std::to_string(port()));
    } else {
      ASSERT_FALSE(result) << static_cast<int>(row.fault);
      EXPECT_EQ(result.error(), row.expected) << static_cast<int>(row.fault);
    }
    EXPECT_EQ(r->requests(), 1u) << "one request, no retransmission";
  }
}

TEST_F(StunLoopback, IpOnlyV6ServerFailsWithoutSending) {
  auto result = run(ctx, stun_query(*socket, "::1:3478", 100ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "keine IPv4 fuer ::1:3478");
}

TEST_F(StunLoopback, DiscoverStopsAtTheFirstAnswerAndLogsEarlierFailures) {
  auto failing = responder(StunFault::ErrorResponse);
  auto second = responder();
  auto third = responder();
  EnvGuard stun("QX_STUN", failing->address() + "," + second->address() + "," + third->address());
  auto candidates = run(ctx, stun_discover(*socket));
  // The local candidate is the loopback address of the probe route; the mapped one equals it.
  EXPECT_EQ(candidates, std::vector<std::string>{"127.0.0.1:" + std::to_string(port())});
  EXPECT_EQ(second->requests(), 1u);
  EXPECT_EQ(third->requests(), 0u) << "the third server is not asked once the second answered";
  const auto log = config.capture_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "stun " + failing->address() + ": deadline has elapsed");
}

TEST_F(StunLoopback, DiscoverListsLocalThenPublicCandidate) {
  auto nat = responder(StunFault::None, Ipv4Endpoint{{198, 51, 100, 9}, 40000});
  EnvGuard stun("QX_STUN", nat->address());
  auto candidates = run(ctx, stun_discover(*socket));
  EXPECT_EQ(candidates, (std::vector<std::string>{"127.0.0.1:" + std::to_string(port()), "198.51.100.9:40000"}));
}

TEST(LocalIp, FollowsTheFirstQxStunServer) {
  EnvGuard stun("QX_STUN", "127.0.0.1:3478,127.0.0.2:3478");
  auto ip = local_ip();
  ASSERT_TRUE(ip);
  EXPECT_EQ(format_candidate({*ip, 1}), "127.0.0.1:1");
  EnvGuard none("QX_STUN", "");
  EXPECT_FALSE(local_ip()) << "an empty override names no route";
}

// ---------------------------------------------------------------------------------------------
// NAT report

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string server_line_pattern(const std::string& server, const std::string& mapped) {
  std::string padded = server;
  if (padded.size() < 28) padded.resize(28, ' ');
  return padded + " -> oeffentlich " + mapped + R"( \(\d+ ms\))";
}

TEST(NatReport, SameAddressFromAllServers) {
  TempConfig config;
  auto a = responder(), b = responder(), c = responder();
  EnvGuard stun("QX_STUN", a->address() + "," + b->address() + "," + c->address());
  const std::string report = nat_report();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), '\n');
  auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 6u) << report;
  EXPECT_EQ(lines[0], "lokale Adresse: 127.0.0.1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(UDP-Port: (\d+))"))) << lines[1];
  const std::string mapped = "127.0.0.1:" + m[1].str();
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(server_line_pattern(a->address(), mapped)))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(server_line_pattern(b->address(), mapped)))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(server_line_pattern(c->address(), mapped)))) << lines[4];
  EXPECT_EQ(lines[5], "NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich");
}

TEST(NatReport, VerdictTable) {
  TempConfig config;
  const Ipv4Endpoint x{{198, 51, 100, 2}, 40000};
  const Ipv4Endpoint y{{198, 51, 100, 2}, 40001};
  struct Row {
    const char* name;
    std::vector<std::function<std::unique_ptr<StunResponder>()>> servers;
    std::string verdict;
  };
  const std::vector<Row> rows = {
      {"third server sees another port",
       {[&] { return responder(StunFault::None, x); }, [&] { return responder(StunFault::None, x); },
        [&] { return responder(StunFault::None, y); }},
       "NAT-Verhalten: symmetrisch ([198.51.100.2:40000, 198.51.100.2:40001]) - direkter Weg unwahrscheinlich, "
       "Relay bleibt"},
      {"every server answers once only",
       {[&] { return responder(StunFault::None, x, 1); }, [&] { return responder(StunFault::None, x, 1); }},
       "NAT-Verhalten: symmetrisch ([]) - direkter Weg unwahrscheinlich, Relay bleibt"},
      {"only the first server answers",
       {[&] { return responder(StunFault::None, x); }, [&] { return responder(StunFault::TruncatedAttribute); }},
       "NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich"},
  };
  for (const auto& row : rows) {
    std::vector<std::unique_ptr<StunResponder>> servers;
    std::string list;
    for (const auto& make : row.servers) {
      servers.push_back(make());
      list += (list.empty() ? "" : ",") + servers.back()->address();
    }
    EnvGuard stun("QX_STUN", list);
    auto lines = lines_of(nat_report());
    ASSERT_FALSE(lines.empty()) << row.name;
    EXPECT_EQ(lines.back(), row.verdict) << row.name;
  }
}

TEST(NatReport, NoServerAnswers) {
  TempConfig config;
  auto silent = responder(StunFault::Silent);
  EnvGuard stun("QX_STUN", silent->address());
  auto lines = lines_of(nat_report());
  ASSERT_EQ(lines.size(), 4u);
  std::string padded = silent->address();
  padded.resize(28, ' ');
  EXPECT_EQ(lines[2], padded + " -> deadline has elapsed");
  EXPECT_EQ(lines[3], "kein STUN erreichbar - direkter Weg nicht ermittelbar");
  EXPECT_EQ(silent->requests(), 1u) << "no second round";
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

TEST(StunSwitches, CommandLineTable) {
  using server::take_stun_switches;
  auto ok = take_stun_switches({"--relay", "127.0.0.1:0", "--stun", "127.0.0.1:0", "--stun-fault", "other-port",
                                "--stun", "127.0.0.1:3478", "--stun-mapped", "198.51.100.2:40000", "--stun-answers",
                                "3", "--test-drop", "h2v:1"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->rest, (std::vector<std::string_view>{"--relay", "127.0.0.1:0", "--test-drop", "h2v:1"}));
  ASSERT_EQ(ok->responders.size(), 2u);
  EXPECT_EQ(ok->responders[0].fault, StunFault::OtherPort);
  EXPECT_EQ(ok->responders[0].port, 0);
  EXPECT_EQ(ok->responders[1].port, 3478);
  EXPECT_EQ(ok->responders[1].fixed_mapped, (Ipv4Endpoint{{198, 51, 100, 2}, 40000}));
  EXPECT_EQ(ok->responders[1].answer_limit, 3u);

  const std::vector<std::vector<std::string_view>> bad = {
      {"--stun"},
      {"--stun-fault", "silent"},
      {"--stun", "127.0.0.1"},
      {"--stun", "127.0.0.1:70000"},
      {"--stun", "127.0.0.1:0", "--stun-fault", "sometimes"},
      {"--stun", "127.0.0.1:0", "--stun-mapped", "example:1"},
      {"--stun", "127.0.0.1:0", "--stun-answers", "x"},
  };
  for (const auto& args : bad) EXPECT_FALSE(take_stun_switches(args)) << args.size();
}

}  // namespace
}  // namespace qx
