/*
 * Drives a running relay through client connections and checks registration, pairing, forwarding,
 * the test switches and the errors the client reports; a few tests use the device registry or the
 * connect call directly. Fixture tests call start() first, then register a host under a secret,
 * connect a viewer by the number the host got, and read what each side receives. Messages are read
 * in arrival order, so several tests show that something was not sent by sending a later message
 * and expecting that one first. The state file in the fixture's directory is what links a stopped
 * relay to the next one.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/task.h"
#include "relay_fixture.h"
#include "server/relay/device_ids.h"

namespace qx::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Exactly nine characters, all digits, with no leading zero: "123456789" passes, "012345678" and
// "12345678" do not.
bool is_nine_digits(const std::string& s) {
  return s.size() == 9 && s.find_first_not_of("0123456789") == std::string::npos && s[0] != '0';
}

// A file that cannot be opened gives an empty string, not an error, so a check that some text is
// absent also passes on a missing file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- registration -------------------------------------------------------------------------

using RelayRegistration = RelayFixture;

TEST_F(RelayRegistration, SameSecretKeepsItsNumberAcrossConnectionsAndRestarts) {
  start();
  std::string first;
  {
    RelayClient host = client();
    first = host.register_host(secret_of('a'));
    EXPECT_TRUE(is_nine_digits(first)) << first;
    // The number must travel as a JSON string, not as a JSON number.
    EXPECT_TRUE(host.last_json["id"].is_string());
  }
  RelayClient again = client();
  EXPECT_EQ(again.register_host(secret_of('a')), first);
  RelayClient other = client();
  std::string second = other.register_host(secret_of('b'));
  EXPECT_TRUE(is_nine_digits(second));
  EXPECT_NE(second, first);

  stop();
  start();  // same state file
  // Asked in the reverse order of the first run: numbers merely handed out by order of arrival
  // would come out swapped here.
  EXPECT_EQ(client().register_host(secret_of('b')), second);
  EXPECT_EQ(client().register_host(secret_of('a')), first);
  // Upper-case hex is the same identity.
  EXPECT_EQ(client().register_host(secret_of('A')), first);

  // Only hashes are stored, never a secret.
  std::string state = read_file(dir_ / "devices.json");
  EXPECT_EQ(state.find(secret_of('a')), std::string::npos);
  EXPECT_EQ(state.find(secret_of('b')), std::string::npos);
  // Finding the number also shows that the file was really read; the two checks above would pass
  // on empty text too.
  EXPECT_NE(state.find(first), std::string::npos);
}

TEST_F(RelayRegistration, BadSecretsGetAnError) {
  start();
  // In order: no secret, one digit short, one too long, a non-hex letter, a blank inside, and a
  // number instead of a string. The fourth and fifth have the full 64 characters, so only a check
  // of the characters themselves can refuse them.
  const std::vector<nlohmann::json> cases = {
      {{"t", "host_register"}},
      {{"t", "host_register"}, {"secret", std::string(63, 'a')}},
      {{"t", "host_register"}, {"secret", std::string(65, 'a')}},
      {{"t", "host_register"}, {"secret", std::string(63, 'a') + "g"}},
      {{"t", "host_register"}, {"secret", std::string(62, 'a') + " a"}},
      {{"t", "host_register"}, {"secret", 12345}},
  };
  RelayClient host = client();
  for (const auto& c : cases) {
    host.json(c);
    EXPECT_EQ(host.next_type(), "error") << c.dump();
    EXPECT_TRUE(host.last_json["msg"].is_string());
  }
  // The connection stays usable.
  EXPECT_TRUE(is_nine_digits(host.register_host(secret_of('c'))));
}

// The number follows the newest connection that registers the secret. The older one is told
// "replaced", and closing it later must not disturb the pairing its successor has made since.
TEST_F(RelayRegistration, SecondRegistrationReplacesTheOlderConnection) {
  start();
  RelayClient old_host = client();
  std::string id = old_host.register_host(secret_of('a'));
  RelayClient new_host = client();
  EXPECT_EQ(new_host.register_host(secret_of('a')), id);
  EXPECT_EQ(old_host.next_type(), "replaced");

  // A viewer now reaches the newer connection.
  RelayClient viewer = client();
  viewer.json({{"t", "connect"}, {"id", id}});
  EXPECT_EQ(viewer.next_type(), "paired");
  EXPECT_EQ(new_host.next_type(), "incoming");
  // The replaced connection going away does not take the number offline.
  old_host.close();
  viewer.binary({0x01, 0x02});
  EXPECT_EQ(new_host.next_binary(), (Bytes{0x01, 0x02}));
}

// The file is seeded so that another device's hash already owns the number that attempt 0 derives
// for this secret. The registry must then use attempt 1 and leave the existing owner alone.
TEST(DeviceRegistry, CollidingNumberMovesToTheNextDerivation) {
  TempDir dir;
  std::string hash = server::secret_hash(secret_of('d'));
  std::string wanted = server::derive_number(hash, 0);
  {
    std::ofstream out(dir / "devices.json");
    out << nlohmann::json{{"devices", {{std::string(64, 'f'), wanted}}}}.dump();
  }
  auto reg = server::DeviceRegistry::open(dir / "devices.json");
  ASSERT_TRUE(reg) << reg.error();
  std::string got = reg->number_for(secret_of('d'));
  EXPECT_NE(got, wanted);
  EXPECT_EQ(got, server::derive_number(hash, 1));
  // No save call comes before this: number_for itself must have written the new entry. The size of
  // 2 is the seeded device plus the new one.
  auto reopened = server::DeviceRegistry::open(dir / "devices.json");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->number_for(secret_of('d')), got);
  EXPECT_EQ(reopened->size(), 2u);
}

TEST(DeviceRegistry, DamagedStateFileIsRefusedNotReplaced) {
  TempDir dir;
  // Broken JSON, a key that is no hash, an array in place of the object, and a number of only two
  // digits. Valid JSON of the wrong shape is thus refused just like unreadable text.
  for (std::string text : {"{kaputt", R"({"devices":{"x":"123456789"}})", R"({"devices":[]})",
                           R"({"devices":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":"12"}})"}) {
    { std::ofstream(dir / "devices.json") << text; }
    auto reg = server::DeviceRegistry::open(dir / "devices.json");
    EXPECT_FALSE(reg) << text;
    // The file must stay byte for byte as it was; starting over with an empty list would lose the
    // numbers already given out.
    EXPECT_EQ(read_file(dir / "devices.json"), text);
  }
}

// ---- pairing ------------------------------------------------------------------------------

using RelayPairing = RelayFixture;

TEST_F(RelayPairing, ConnectToAnOfflineNumberOrABusyHostFails) {
  start();
  RelayClient viewer = client();
  viewer.json({{"t", "connect"}, {"id", "999999999"}});
  EXPECT_EQ(viewer.next_type(), "error");
  EXPECT_EQ(viewer.last_json["msg"], "offline");

  auto [host, first_viewer] = pair_up();
  // A different, free host, kept connected until the viewer is paired with it.
  RelayClient free_host = client();
  const std::string free_id = free_host.register_host(secret_of('b'));
  // The same viewer that was just told "offline" tries again, so a failed connect must leave its
  // connection able to pair.
  viewer.json({{"t", "connect"}, {"id", free_id}});
  EXPECT_EQ(viewer.next_type(), "paired");
  RelayClient third = client();
  // Registering the same secret again on the open connection is how the test learns the host's
  // number, since pair_up() does not return it. The "busy" answer below shows that this repeat
  // does not undo the pairing.
  third.json({{"t", "connect"}, {"id", host.register_host(secret_of('a'))}});
  EXPECT_EQ(third.next_type(), "error");
  EXPECT_EQ(third.last_json["msg"], "busy");
}

TEST_F(RelayPairing, IncomingReachesTheHostBeforeTheViewersFirstFrame) {
  start();
  RelayClient host = client();
  std::string id = host.register_host(secret_of('a'));
  RelayClient viewer = client();
  viewer.binary({0x01, 0xEE});  // unpaired: dropped
  viewer.json({{"t", "connect"}, {"id", id}});
  viewer.binary({0x01, 0x42});  // sent without waiting for "paired"
  EXPECT_EQ(host.next_type(), "incoming");
  // Had the unpaired frame been kept and delivered late, 0xEE would show up here in place of 0x42.
  EXPECT_EQ(host.next_binary(), (Bytes{0x01, 0x42}));
  EXPECT_EQ(viewer.next_type(), "paired");
}

// Each side sends text first and a binary frame last. Frames keep their order, so a forwarded text
// would be read before the binary one; no waiting for silence is needed. The JSON texts imitate
// the relay's own messages, which a peer must not be able to pass to the other side.
TEST_F(RelayPairing, TextFramesAreNeverForwarded) {
  start();
  auto [host, viewer] = pair_up();
  host.text(R"({"t":"paired"})");
  host.text("kein json");
  host.binary({0x02});
  EXPECT_EQ(viewer.next_binary(), (Bytes{0x02}));
  viewer.text(R"({"t":"incoming"})");
  viewer.binary({0x03});
  EXPECT_EQ(host.next_binary(), (Bytes{0x03}));
}

TEST_F(RelayPairing, ByeFreesTheHostForTheNextViewer) {
  start();
  auto [host, viewer] = pair_up();
  viewer.json({{"t", "bye"}});
  // Reading "peer_gone" first makes sure the relay has handled the bye; a connect sent earlier
  // could still find the host busy.
  EXPECT_EQ(host.next_type(), "peer_gone");
  RelayClient next = client();
  next.json({{"t", "connect"}, {"id", host.register_host(secret_of('a'))}});
  EXPECT_EQ(next.next_type(), "paired");
  EXPECT_EQ(host.next_type(), "incoming");
  // Frames of the old viewer no longer reach the host.
  viewer.binary({0x10, 0x01});
  next.binary({0x10, 0x02});
  EXPECT_EQ(host.next_binary(), (Bytes{0x10, 0x02}));
}

TEST_F(RelayPairing, ClosedViewerGivesPeerGoneToTheHost) {
  start();
  auto [host, viewer] = pair_up();
  viewer.close();
  EXPECT_EQ(host.next_type(), "peer_gone");
}

TEST_F(RelayPairing, ClosedHostGivesPeerGoneAndTheNumberGoesOffline) {
  start();
  auto [host, viewer] = pair_up();
  std::string id = host.register_host(secret_of('a'));
  host.close();
  // Also a point of synchronisation: once the viewer hears this, the relay has noticed the closed
  // host, and the next connect can expect "offline".
  EXPECT_EQ(viewer.next_type(), "peer_gone");
  RelayClient later = client();
  later.json({{"t", "connect"}, {"id", id}});
  EXPECT_EQ(later.next_type(), "error");
  EXPECT_EQ(later.last_json["msg"], "offline");
}

// ---- forwarding ---------------------------------------------------------------------------

// Frame i: kind byte, 4-byte index, then a pattern of varying length.
Bytes numbered_frame(std::uint32_t i) {
  // Sizes run from 5 to 70004 bytes: frame 0 has 5, frame 1 has 7924, and frame 9 wraps around to
  // 1276. Small and large frames thus follow each other closely.
  Bytes f(5 + (i * 7919) % 70000);
  f[0] = 0x10;
  // Lowest byte first: index 258 is stored as 2, 1, 0, 0.
  for (int b = 0; b < 4; ++b) f[1 + b] = static_cast<std::uint8_t>(i >> (8 * b));
  for (std::size_t k = 5; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(k * 31 + i);
  return f;
}

// The connection is taken by value, so the coroutine keeps it alive even if the test returns
// early. The first failed write ends the loop and is passed on.
boost::asio::awaitable<Status> send_frames(std::shared_ptr<RelayConnection> conn, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto st = co_await conn->write_binary(numbered_frame(i));
    if (!st) co_return st;
  }
  co_return Status{};
}

// Rebuilds each expected frame from its index, so nothing is shared with the sender. A lost,
// doubled or swapped frame shows as a mismatch at the first index it affects; a text or a closed
// connection is reported as not binary.
boost::asio::awaitable<Status> expect_frames(std::shared_ptr<RelayConnection> conn, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto m = co_await conn->read();
    auto* b = std::get_if<RelayBinary>(&m);
    if (!b) co_return fail(fmt::format("frame {}: not binary", i));
    if (b->data != numbered_frame(i)) co_return fail(fmt::format("frame {} differs or out of order", i));
  }
  co_return Status{};
}

using RelayForwarding = RelayFixture;

TEST_F(RelayForwarding, BothWaysAtOnceUnchangedAndInOrder) {
  start();
  auto [host, viewer] = pair_up();
  constexpr std::uint32_t kFrames = 400;  // about 14 MB each way
  auto h = host.connection();
  auto v = viewer.connection();
  auto spawn = [](boost::asio::awaitable<Status> aw) {
    return boost::asio::co_spawn(runtime(), std::move(aw), boost::asio::use_future);
  };
  // All four run side by side, so both directions are being drained while they are filled. Running
  // the senders to their end first could stall once the buffers between the two ends are full.
  auto h_send = spawn(send_frames(h, kFrames));
  auto v_send = spawn(send_frames(v, kFrames));
  auto h_recv = spawn(expect_frames(h, kFrames));
  auto v_recv = spawn(expect_frames(v, kFrames));
  for (auto* f : {&h_send, &v_send, &h_recv, &v_recv}) {
    // The limit turns a stalled transfer into a failure instead of a test run that hangs.
    ASSERT_EQ(f->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto st = f->get();
    EXPECT_TRUE(st) << st.error();
  }
}

TEST_F(RelayForwarding, LargeFrameWithinTheLimitPasses) {
  start();
  auto [host, viewer] = pair_up();
  // The three extra bytes keep the length off any round block size, so the last piece of the frame
  // is a partial one.
  Bytes big(12 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  host.binary(big);
  EXPECT_EQ(viewer.next_binary(), big);
}

// ---- test switches ------------------------------------------------------------------------

using RelaySwitchesTest = RelayFixture;

TEST_F(RelaySwitchesTest, CorruptReplayAndLogHitExactlyTheChosenFrames) {
  server::RelaySwitches sw;
  // Frames are counted from 1 and separately for each direction: 2 means the host's second frame,
  // and the replay rule below still hits the viewer's first frame although three host frames went
  // before it.
  sw.corrupt = server::FrameRule{server::Direction::HostToViewer, 2};
  sw.replay = server::FrameRule{server::Direction::ViewerToHost, 1};
  sw.frame_log = dir_ / "frames.log";
  start(sw);
  auto [host, viewer] = pair_up();
  for (std::uint8_t i = 1; i <= 3; ++i) host.binary({0x10, i, 0x00});
  EXPECT_EQ(viewer.next_binary(), (Bytes{0x10, 1, 0x00}));
  EXPECT_EQ(viewer.next_binary(), (Bytes{0x10, 2, 0xFF}));  // last byte flipped
  EXPECT_EQ(viewer.next_binary(), (Bytes{0x10, 3, 0x00}));
  viewer.binary({0x01, 0x07});
  viewer.binary({0x03, 0x08});
  EXPECT_EQ(host.next_binary(), (Bytes{0x01, 0x07}));
  EXPECT_EQ(host.next_binary(), (Bytes{0x01, 0x07}));  // replayed
  EXPECT_EQ(host.next_binary(), (Bytes{0x03, 0x08}));
  stop();  // flushes and closes the log
  // One line per frame received: direction, first byte, length. The replayed frame was delivered
  // twice but is logged once. The viewer has read all three host frames before it sends, which
  // fixes the order of the lines.
  EXPECT_EQ(read_file(dir_ / "frames.log"), "h2v 0x10 3\nh2v 0x10 3\nh2v 0x10 3\nv2h 0x01 2\nv2h 0x03 2\n");
}

// The chosen frame itself is still delivered, and only then is the receiver cut off. The sender
// sees an ordinary "peer_gone".
TEST_F(RelaySwitchesTest, DropClosesTheReceiverAfterTheNthFrame) {
  server::RelaySwitches sw;
  sw.drop = server::FrameRule{server::Direction::HostToViewer, 2};
  start(sw);
  auto [host, viewer] = pair_up();
  host.binary({0x10, 1});
  host.binary({0x10, 2});
  EXPECT_EQ(viewer.next_binary(), (Bytes{0x10, 1}));
  EXPECT_EQ(viewer.next_binary(), (Bytes{0x10, 2}));
  auto gone = viewer.next();
  ASSERT_TRUE(std::holds_alternative<RelayClosed>(gone));
  EXPECT_FALSE(std::get<RelayClosed>(gone).reason.empty());
  // Reading again keeps reporting the closed connection.
  EXPECT_TRUE(std::holds_alternative<RelayClosed>(viewer.next()));
  EXPECT_EQ(host.next_type(), "peer_gone");
}

TEST_F(RelaySwitchesTest, IgnoredConnectLeavesTheViewerWaiting) {
  server::RelaySwitches sw;
  sw.ignore_connect = true;
  start(sw);
  RelayClient host = client();
  std::string id = host.register_host(secret_of('a'));
  RelayClient viewer = client();
  viewer.json({{"t", "connect"}, {"id", id}});
  // The relay stays responsive, but neither end hears of the connect.
  viewer.json({{"t", "host_register"}, {"secret", "x"}});
  EXPECT_EQ(viewer.next_type(), "error");
  host.json({{"t", "host_register"}, {"secret", "x"}});
  EXPECT_EQ(host.next_type(), "error");
}

TEST_F(RelaySwitchesTest, BandwidthLimitPacesForwardedFrames) {
  server::RelaySwitches sw;
  sw.limit_kbps = 800;  // 100 kB/s
  start(sw);
  auto [host, viewer] = pair_up();
  auto begin = std::chrono::steady_clock::now();
  // 10000 bytes at 100 kB/s take 100 ms. All six are sent without a pause, so any spacing comes
  // from the relay; five waits make 500 ms, and the check below allows 50 ms less.
  for (int i = 0; i < 6; ++i) host.binary(Bytes(10000, 0x10));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(viewer.next_binary().size(), 10000u);
  // Five frames after the first wait 100 ms each: at least this long, however fast the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(450));
}

// ---- the client's failures ------------------------------------------------------------------

using RelayClientErrors = RelayFixture;

TEST_F(RelayClientErrors, RejectedUpgradeNamesTheHttpStatus) {
  server::RelaySwitches sw;
  sw.reject_upgrade = true;
  start(sw);
  auto c = run_on_runtime(relay_connect(url()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "HTTP error: 404 Not Found");
}

TEST_F(RelayClientErrors, WrongPathIsAnHttpError) {
  start();
  auto c = run_on_runtime(relay_connect(fmt::format("ws://127.0.0.1:{}/anders", server_->port())));
  ASSERT_FALSE(c);
  // rfind with position 0 only matches at the start, so this is a prefix test that ignores the
  // reason text after the code.
  EXPECT_EQ(c.error().rfind("HTTP error: 404", 0), 0u) << c.error();
}

TEST(RelayConnect, FailuresBeforeAnyNetworkUseGiveTheFixedTexts) {
  start_runtime();
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"http://127.0.0.1/qx/ws", "URL error: URL scheme not supported"},
      {"https://127.0.0.1:1/qx/ws", "URL error: URL scheme not supported"},
      {"ws://", "URL error: URL contains empty host name"},
      {"ws://:8765/qx/ws", "URL error: URL contains empty host name"},
      {"ws:relay/qx/ws", "URL error: No host name in the URL"},
  };
  for (const auto& c : cases) {
    auto r = run_on_runtime(relay_connect(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.text) << c.url;
  }
}

TEST(RelayConnect, ClosedPortIsAnIoError) {
  start_runtime();
  // A port that was free a moment ago: bind, note it, release.
  boost::asio::io_context ioc;
  // Port 0 lets the system pick. The number has to be read before the close, because a closed
  // acceptor has no local endpoint.
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  auto r = run_on_runtime(relay_connect(fmt::format("ws://127.0.0.1:{}/qx/ws", port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "IO error: Connection refused");
}

TEST(RelayConnect, UnresolvableHostSaysSo) {
  start_runtime();
  // A label longer than 63 characters is refused by the resolver itself: no query leaves
  // the machine.
  std::string host = std::string(70, 'x') + ".invalid";
  auto r = run_on_runtime(relay_connect("ws://" + host + "/qx/ws"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "IO error: could not resolve to any address");
}

// ---- cancellation ---------------------------------------------------------------------------

boost::asio::awaitable<void> read_until_closed(std::shared_ptr<RelayConnection> conn, std::shared_ptr<std::atomic<int>> state) {
  // The destructor runs however the coroutine ends, by its own return or by its frame being
  // destroyed on cancel. State 0 means not started, 1 running, 2 left with its locals cleaned up.
  struct Mark {
    std::atomic<int>& s;
    ~Mark() { s = 2; }
  } mark{*state};
  *state = 1;
  // Data frames are read and ignored, so with both peers connected only a cancel gets out of this
  // loop.
  for (;;) {
    auto m = co_await conn->read();
    if (std::holds_alternative<RelayClosed>(m)) co_return;
  }
}

TEST_F(RelayClientErrors, ReleasingTheTaskEndsAPendingRead) {
  start();
  auto [host, viewer] = pair_up();
  auto state = std::make_shared<std::atomic<int>>(0);
  {
    TaskHandle reader = spawn_task(read_until_closed(viewer.connection(), state));
    while (*state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // parked in the read
    reader.cancel();
    // The state may only be checked after the join; cancel() alone does not show that the
    // coroutine has finished.
    ASSERT_TRUE(reader.join_for(kHang));
  }
  EXPECT_EQ(*state, 2);
}

TEST_F(RelayClientErrors, CancellingAReadWhileItsFrameArrivesIsSafe) {
  start();
  // The outcome depends on timing, so it is tried many times with a fresh pair. In odd rounds the
  // sender yields first, which shifts the frame relative to the cancel.
  for (int round = 0; round < 40; ++round) {
    auto [host, viewer] = pair_up();
    auto state = std::make_shared<std::atomic<int>>(0);
    TaskHandle reader = spawn_task(read_until_closed(viewer.connection(), state));
    while (*state == 0) std::this_thread::yield();
    // Captures host by reference. The jthread is declared after it and so joins before host is
    // destroyed at the end of the round.
    std::jthread sender([&host, round] {
      if (round % 2) std::this_thread::yield();
      host.binary({0x10, static_cast<std::uint8_t>(round)});
    });
    reader.cancel();
    ASSERT_TRUE(reader.join_for(kHang)) << "round " << round;
    EXPECT_EQ(*state, 2);
  }
}

TEST_F(RelayClientErrors, AbortEndsTheOtherHalfsRead) {
  start();
  auto [host, viewer] = pair_up();
  // Splitting moves the connection's content into two halves, so from here on only sender and
  // receiver are used, not the viewer. Aborting through one half must end the read pending on the
  // other with RelayClosed, make later writes fail, and reach the host as "peer_gone".
  auto [sender, receiver] = std::move(*viewer.connection()).split();
  auto pending = boost::asio::co_spawn(runtime(), receiver.read(), boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sender.abort();
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<RelayClosed>(pending.get()));
  auto st = run_on_runtime(sender.write_text("{}"));
  EXPECT_FALSE(st);
  EXPECT_EQ(host.next_type(), "peer_gone");
}

}  // namespace
}  // namespace qx::testing
