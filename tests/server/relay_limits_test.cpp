// The relay against clients that take more than their share: oversized or deeply nested
// text, silent connections, too many connections or registrations from one address, and
// receivers that never read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "relay_fixture.h"
#include "server/relay/device_ids.h"
#include "server/relay/relay_hub.h"
#include "server/listener/text_limits.h"

namespace qx::testing {
namespace {

using namespace std::chrono_literals;

// Resident memory of this process in bytes.
std::uint64_t resident_bytes() {
  // The first two fields of statm are the total and the resident size, both counted in pages,
  // hence the multiplication by the page size. If the file can't be read, the result is 0.
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Reads until the connection ends, skipping text such as an error sent just before the close. A
// binary message gives false, so a receiver that still got its frame does not count as closed.
// Each read is bounded by kHang, so a silent server aborts the test instead of blocking it.
bool closed_by_server(RelayClient& c) {
  for (;;) {
    auto m = c.next();
    if (std::holds_alternative<RelayClosed>(m)) return true;
    if (std::holds_alternative<RelayBinary>(m)) return false;
  }
}

// RelayFixture::start raises the per-address limits only when it is given none. A test that passes
// its own starts from these, so that just the limit it changes can trip.
server::RelayLimits roomy() {
  server::RelayLimits l;
  l.registrations_per_second = 100000;
  l.connections_per_address = 100000;
  return l;
}

TEST(RelayTextLimits, NestingDepthCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  } cases[] = {
      {R"({"t":"connect","id":"123"})", 1, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":"[[[[[[[[{{{{"})", 1, true},
      {R"({"a":"\"[[[[","b":"\\"})", 1, true},
      {R"({"a":"\\\"[[["})", 1, true},
      {std::string(17, '['), 16, false},
      {std::string(16, '[') + std::string(16, ']'), 16, true},
      {"]]]]{", 1, true},  // malformed: left to the parser
  };
  for (const auto& c : cases) EXPECT_EQ(server::json_nesting_within(c.text, c.max), c.within) << c.text;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class RelayLimitsTest : public RelayFixture {};

TEST_F(RelayLimitsTest, OversizedTextEndsOnlyItsSenderWithoutGrowingTheServer) {
  start();
  RelayClient bystander_host = client();
  std::string id = bystander_host.register_host(secret_of('a'));
  RelayClient attacker = client();

  // Taken before the 8 MiB text is built, so the test's own copies count towards the growth
  // allowed below.
  const std::uint64_t before = resident_bytes();
  std::string nested(8 * 1024 * 1024, '[');
  // The write runs on its own thread because it may not finish until the server reads or closes.
  // It uses nested and attacker by reference, so wait() has to come before nested is cleared. Its
  // result is not checked: the server may hang up midway.
  auto writing = std::async(std::launch::async, [&] { return run_on_runtime(attacker.connection()->write_text(nested)); });
  // Others are served meanwhile.
  RelayClient viewer = client();
  viewer.json({{"t", "connect"}, {"id", id}});
  EXPECT_EQ(viewer.next_type(), "paired");
  EXPECT_EQ(bystander_host.next_type(), "incoming");
  writing.wait();
  EXPECT_TRUE(closed_by_server(attacker));
  nested = {};
  // The text itself (8 MiB) and its frame are held by this process; the server parses none of it.
  EXPECT_LT(resident_bytes(), before + 64ull * 1024 * 1024);
}

// The text must stay under the size limit, or it would be the length and not the nesting that is
// tested. register_host expects the very next message to be "registered", so any answer to the
// deep text would fail it.
TEST_F(RelayLimitsTest, DeeplyNestedTextIsIgnoredAndTheConnectionStays) {
  start();
  RelayClient c = client();
  std::string deep = R"({"t":"host_register","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  ASSERT_LT(deep.size(), server::kRelayTextLimit);
  c.text(deep);  // parsed, it would be answered "ungueltiges secret"
  EXPECT_EQ(c.register_host(secret_of('b')).size(), 9u);
}

TEST_F(RelayLimitsTest, TextAtTheLimitIsReadOneByteOverIsNot) {
  start();
  RelayClient ok = client();
  std::string msg = R"({"t":"host_register","secret":")" + secret_of('c') + R"(","name":")";
  // The 2 stands for the closing quote and brace, which makes the whole message exactly
  // kRelayTextLimit bytes. The second client sends one more x.
  std::string pad(server::kRelayTextLimit - msg.size() - 2, 'x');
  ok.text(msg + pad + "\"}");
  EXPECT_EQ(ok.next_type(), "registered");
  RelayClient over = client();
  // The server may close before the write completes, so either outcome is accepted; what counts is
  // the close.
  auto st = run_on_runtime(over.connection()->write_text(msg + pad + "x\"}"));
  (void)st;
  EXPECT_TRUE(closed_by_server(over));
}

TEST_F(RelayLimitsTest, ConnectionsThatNeitherRegisterNorConnectAreClosed) {
  auto limits = roomy();
  // Short enough to wait out, yet each client that is meant to stay must send its first message
  // within it.
  limits.login_timeout = 300ms;
  start({}, limits);
  RelayClient silent = client();
  RelayClient host = client();
  std::string id = host.register_host(secret_of('d'));
  // Blocks until the silent client has been timed out. The host registered in time, and pairing
  // with it after the further sleep shows that its deadline no longer applies.
  EXPECT_TRUE(closed_by_server(silent));
  std::this_thread::sleep_for(400ms);  // past the host's own login time
  RelayClient viewer = client();
  viewer.json({{"t", "connect"}, {"id", id}});
  EXPECT_EQ(viewer.next_type(), "paired");
  EXPECT_EQ(host.next_type(), "incoming");
}

TEST_F(RelayLimitsTest, OneAddressGetsOnlySoManyConnections) {
  auto limits = roomy();
  limits.connections_per_address = 3;
  start({}, limits);
  std::vector<RelayClient> held;
  for (int i = 0; i < 3; ++i) held.push_back(client());
  // The fourth connection fails in open itself, before any relay message is exchanged.
  auto refused = RelayClient::open(url());
  EXPECT_FALSE(refused);
  held.back().close();
  held.pop_back();
  // The slot comes back once the server has seen the close.
  Result<RelayClient> again = tl::unexpected(std::string("noch nicht versucht"));
  // The server notices the close in its own time, so the test retries every 20 ms for up to kHang
  // instead of expecting the slot at once.
  for (auto until = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < until;) {
    again = RelayClient::open(url());
    if (again) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->register_host(secret_of('e')).size(), 9u);
}

TEST_F(RelayLimitsTest, RegistrationsOfOneAddressAreRateLimited) {
  auto limits = roomy();
  limits.registrations_per_second = 2;
  start({}, limits);
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    RelayClient c = client();
    // Every attempt uses a new connection and a new secret, 'a' to 'f', so the address is all they
    // have in common.
    c.json({{"t", "host_register"}, {"secret", secret_of(static_cast<char>('a' + i))}});
    std::string type = c.next_type();
    if (type == "error") {
      EXPECT_EQ(c.last_json.value("msg", ""), server::kMsgTooManyRegistrations);
      EXPECT_TRUE(closed_by_server(c));
      ++refused;
    } else {
      EXPECT_EQ(type, "registered");
    }
  }
  // Six within far less than the two seconds they would need.
  EXPECT_GE(refused, 1);
}

TEST_F(RelayLimitsTest, OverTheQueueBudgetTheReceiverFurthestBehindIsDropped) {
  auto limits = roomy();
  // The two frames below make 24 + 16 = 40 MiB against a budget of 32. Dropping viewer_a, which
  // has the larger backlog, leaves at most 16 MiB, so viewer_b can stay.
  limits.queue_budget = 32ull * 1024 * 1024;
  start({}, limits);
  auto [host_a, viewer_a] = pair_up(secret_of('a'));
  auto [host_b, viewer_b] = pair_up(secret_of('b'));
  // Neither viewer reads: the frames stay queued at the relay.
  std::vector<std::uint8_t> big(24 * 1024 * 1024, 0xA5);
  big[0] = 0x10;
  host_a.binary(big);
  std::vector<std::uint8_t> smaller(16 * 1024 * 1024);
  // A repeating pattern instead of one constant byte, so pieces that were lost or swapped are
  // likely to show in the comparison.
  for (std::size_t i = 0; i < smaller.size(); ++i) smaller[i] = static_cast<std::uint8_t>(i * 7);
  host_b.binary(smaller);

  EXPECT_EQ(host_a.next_type(), "peer_gone");
  EXPECT_TRUE(closed_by_server(viewer_a));
  EXPECT_EQ(viewer_b.next_binary(), smaller);
  // The surviving pair must also still carry traffic in the other direction.
  viewer_b.binary({0x11, 0x22});
  EXPECT_EQ(host_b.next_binary(), (std::vector<std::uint8_t>{0x11, 0x22}));
}

TEST_F(RelayLimitsTest, NewIdentitiesAreAllKeptAcrossARestart) {
  start();
  RelayClient c = client();
  std::vector<std::string> given;
  // Pads i + 1 to 64 hex digits, which gives 300 distinct secrets, all registered over one
  // connection.
  for (int i = 0; i < 300; ++i) given.push_back(c.register_host(fmt::format("{:064x}", i + 1)));
  EXPECT_EQ(std::set<std::string>(given.begin(), given.end()).size(), 300u);
  stop();  // the last write happens on the way out
  auto reg = server::DeviceRegistry::open(dir_ / "devices.json");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->size(), 300u);
  // Secret 7 was registered at i = 6. Getting given[6] back shows that the number was restored
  // from the file, not issued anew.
  EXPECT_EQ(reg->note_registration(fmt::format("{:064x}", 7), server::unix_now()), given[6]);
}

TEST(DeviceRegistryState, WritesOnlyWhenAskedAndExpiresUnseenIdentities) {
  TempDir dir;
  auto reg = server::DeviceRegistry::open(dir / "devices.json");
  ASSERT_TRUE(reg);
  const std::int64_t day = 24 * 3600;
  // The registry is handed its time by the caller, so the test moves through months without
  // waiting.
  const std::int64_t t0 = 1'800'000'000;
  std::string a = reg->note_registration(secret_of('a'), t0);
  std::string b = reg->note_registration(secret_of('b'), t0);
  EXPECT_FALSE(std::filesystem::exists(dir / "devices.json"));  // nothing written on the way
  ASSERT_TRUE(reg->save_if_dirty());
  // With nothing to write, the call still reports success; saves() tells a real write from a
  // skipped one.
  EXPECT_TRUE(reg->save_if_dirty());
  EXPECT_EQ(reg->saves(), 1u);  // nothing changed since

  // Seen again within a day: no write; a day later: noted.
  reg->note_registration(secret_of('a'), t0 + 3600);
  EXPECT_TRUE(reg->save_if_dirty());
  EXPECT_EQ(reg->saves(), 1u);
  reg->note_registration(secret_of('a'), t0 + 50 * day);
  // The cutoff is day 100 - 90 = 10: a, seen on day 50, stays, and b, seen on day 0, goes.
  EXPECT_EQ(reg->expire(t0 + 100 * day, 90 * day), 1u);  // b was last seen 100 days ago
  ASSERT_TRUE(reg->save_if_dirty());

  auto reopened = server::DeviceRegistry::open(dir / "devices.json");
  ASSERT_TRUE(reopened);
  // One entry left on disk shows that the expiry itself was saved, not just applied in memory.
  EXPECT_EQ(reopened->size(), 1u);
  // Besides checking the number, this call moves a's last sighting to day 100, which the two
  // expiry checks below rely on.
  EXPECT_EQ(reopened->note_registration(secret_of('a'), t0 + 100 * day), a);
  // Exactly 90 days unseen is still kept; one second more expires it.
  EXPECT_EQ(reopened->expire(t0 + 190 * day, 90 * day), 0u);
  EXPECT_EQ(reopened->expire(t0 + 190 * day + 1, 90 * day), 1u);
  EXPECT_EQ(reopened->size(), 0u);
  (void)b;
}

TEST(DeviceRegistryState, StateFolderThatCannotBeMadeIsRefusedAtOnce) {
  // Folders can't be created under /proc, even by root, so the failure doesn't depend on who runs
  // the test.
  auto reg = server::DeviceRegistry::open("/proc/quorvantel-gibt-es-nicht/devices.json");
  ASSERT_FALSE(reg);
  EXPECT_NE(reg.error().find("Ordner der Zustandsdatei"), std::string::npos) << reg.error();
}

}  // namespace
}  // namespace qx::testing
