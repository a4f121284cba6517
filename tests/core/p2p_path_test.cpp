// Two direct-path channels on loopback: set-up, path up and down, messages in fragments,
// loss handling, the end of the tasks, and the replay window through a lossy middlebox.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <numeric>

#include "core/p2p.h"
#include "core/p2p_async.h"
#include "core/p2p_fixture.h"
#include "core/runtime.h"
#include "server/relay/stun_responder.h"

namespace qx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits are for the event; this only ends a hang (a loaded machine may be slow, never wrong).
constexpr std::chrono::milliseconds HANG_GUARD = 60s;
using p2ptest::count_lines;
using p2ptest::EnvGuard;
using p2ptest::has_line;
using p2ptest::Middlebox;
using p2ptest::TempConfig;
using p2ptest::wait_until;

const Key32 KEY = [] {
  Key32 k{};
  std::iota(k.begin(), k.end(), std::uint8_t{1});
  return k;
}();

// Short timers so that a test sees several rounds quickly; loss and expiry keep their length.
DirectTimings fast() {
  DirectTimings t;
  t.probe_interval = 50ms;
  t.up_interval = 200ms;
  t.receive_wait = 100ms;
  return t;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Bytes count up from seed and wrap after 255. Since 1200 mod 256 is 176, the second piece starts
// at seed + 176, so pieces put together in the wrong order show up in a comparison.
Bytes message_of(std::size_t len, std::uint8_t seed) {
  Bytes m(len);
  std::iota(m.begin(), m.end(), seed);
  return m;
}

// What a receiver handed on.
struct Inbox {
  // The driver calls the handler on the runtime while the test reads, so the messages sit behind a
  // mutex and the loss count is atomic. Both callbacks keep a pointer to this object, so it has to
  // outlive the tasks that use them.
  std::mutex mutex;
  std::vector<Bytes> messages;
  std::atomic<int> losses{0};

  MessageHandler handler() {
    return [this](Bytes m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
    };
  }
  LossAction loss() {
    return [this] { losses.fetch_add(1); };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  // Hands out a copy, so the comparison runs without the lock while messages may still arrive.
  std::vector<Bytes> copy() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

struct PathPair : ::testing::Test {
  TempConfig config;
  // Takes the variable out for the test, because open_p2p_channel refuses as soon as it is set,
  // even to an empty value.
  EnvGuard nop2p{"QX_NOP2P", std::nullopt};
  std::shared_ptr<std::atomic<bool>> host_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> viewer_stop = std::make_shared<std::atomic<bool>>(false);
  SharedHandle host_shared = std::make_shared<SharedState>();
  SharedHandle viewer_shared = std::make_shared<SharedState>();
  DirectChannelHandle host, viewer;
  Inbox inbox;
  std::vector<std::future<void>> tasks;

  // WindowRun inherits this, so start_runtime is called more than once in one process and has to
  // bear it.
  static void SetUpTestSuite() { start_runtime(); }

  void open(DirectTimings timings = fast()) {
    auto h = open_p2p_channel(KEY, PathRole::Host, host_stop, timings);
    auto v = open_p2p_channel(KEY, PathRole::Viewer, viewer_stop, timings);
    ASSERT_TRUE(h && v);
    host = *h;
    viewer = *v;
  }
  // The drivers of both sides; the viewer's fills the inbox.
  void start_tasks() {
    // use_future turns the end of a coroutine into a future, which TearDown and the stop test wait
    // on.
    auto spawn = [&](asio::awaitable<void> t) { tasks.push_back(asio::co_spawn(runtime(), std::move(t), asio::use_future)); };
    // Messages flow only from host to viewer in these tests, so the host gets a handler that
    // discards and no loss action.
    spawn(direct_path_driver(host, host_path_change(host_shared), [](Bytes) {}, {}));
    spawn(direct_path_driver(viewer, viewer_path_change(viewer_shared), inbox.handler(), inbox.loss()));
  }
  bool both_up(std::chrono::milliseconds limit = HANG_GUARD) {
    return wait_until([&] { return host->up.load() && viewer->up.load(); }, limit);
  }
  void TearDown() override {
    // Both flags go up before the first wait, so the tasks wind down side by side. The waits are
    // bounded, so a task that hangs does not block the run here.
    host_stop->store(true);
    viewer_stop->store(true);
    for (auto& t : tasks) t.wait_for(3s);
  }
};

TEST_F(PathPair, SetUpExchangesCandidatesAndBringsThePathUp) {
  auto stun = server::StunResponder::start({});
  ASSERT_TRUE(stun);
  // Set before the channels open and the tasks start, so that the search for candidates asks the
  // in-process responder.
  EnvGuard stun_env("QX_STUN", (*stun)->address());
  open();
  auto [viewer_tx, viewer_rx] = make_queue<SessionMsg>();
  // In place before viewer_p2p_task starts, because the viewer's candidates leave through this
  // queue.
  viewer_shared->outgoing_queue.set(viewer_tx);
  auto [host_tx, host_rx] = make_queue<Bytes>();

  tasks.push_back(asio::co_spawn(runtime(), host_p2p_task(host, host_tx, host_shared), asio::use_future));
  tasks.push_back(asio::co_spawn(runtime(), viewer_p2p_task(viewer, viewer_shared, inbox.handler(), inbox.loss()),
                                 asio::use_future));
  // The host's candidates come encoded through its session queue, the viewer's as a message.
  auto host_bytes = host_rx.recv_for(HANG_GUARD);
  ASSERT_TRUE(host_bytes);
  auto host_msg = decode_session_msg(*host_bytes);
  ASSERT_TRUE(host_msg);
  // Points into host_msg, which therefore has to live until the candidates are handed over below.
  auto* host_cands = std::get_if<msg::P2pCandidates>(&*host_msg);
  ASSERT_TRUE(host_cands);
  EXPECT_EQ(host_cands->candidates, std::vector<std::string>{loopback(local_port(*host))});
  auto viewer_msg = viewer_rx.recv_for(HANG_GUARD);
  ASSERT_TRUE(viewer_msg);
  auto* viewer_cands = std::get_if<msg::P2pCandidates>(&*viewer_msg);
  ASSERT_TRUE(viewer_cands);
  EXPECT_EQ(viewer_cands->candidates, std::vector<std::string>{loopback(local_port(*viewer))});

  const auto start = std::chrono::steady_clock::now();
  // The test stands in for the session here and carries each side's list to the other.
  set_remote_candidates(*host, viewer_cands->candidates);
  set_remote_candidates(*viewer, host_cands->candidates);
  ASSERT_TRUE(both_up());
  // A second wait, because the channel's `up` and the shared direct_path are separate flags; the
  // latter is set by the path change action, which also writes the session line.
  ASSERT_TRUE(wait_until([&] { return host_shared->direct_path.load() && viewer_shared->direct_path.load(); }, HANG_GUARD));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Goes into the test report as a measurement; no limit is checked.
  RecordProperty("path_up_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(host_shared->session_line.get().starts_with("Verbunden - direkter Weg (")) << host_shared->session_line.get();

  const auto log = config.capture_log();
  // Both channels run in this process and write to the same capture.log, so each adds one line.
  EXPECT_EQ(count_lines(log, "p2p eigene Kandidaten: [\"127.0.0.1:"), 2u);
  EXPECT_TRUE(has_line(log, "p2p Kandidaten der Gegenstelle: [127.0.0.1:"));
  EXPECT_TRUE(has_line(log, "p2p: direkter Weg steht ueber 127.0.0.1:"));
}

TEST_F(PathPair, MessagesArriveWholeAcrossPieceBoundariesAndIdWrap) {
  open();
  set_remote_candidates(*host, {loopback(local_port(*viewer))});
  set_remote_candidates(*viewer, {loopback(local_port(*host))});
  start_tasks();
  ASSERT_TRUE(both_up());

  // The four messages take the ids 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1, which leaves 2 as the next
  // one. The receiver has to treat 0 as newer than 0xFFFFFFFF to deliver them all.
  host->next_message_id.store(0xFFFFFFFE);
  // At 1200 bytes a piece these are 1, 2, 42 (41 * 1200 + 800) and 1 pieces, so both sides of the
  // boundary are covered.
  const std::vector<Bytes> sent = {message_of(1200, 1), message_of(1201, 2), message_of(50'000, 3), message_of(1, 4)};
  for (const auto& m : sent) ASSERT_TRUE(send_direct_message(*host, m));
  ASSERT_TRUE(wait_until([&] { return inbox.size() == sent.size(); }, HANG_GUARD)) << inbox.size();
  EXPECT_EQ(inbox.copy(), sent);
  EXPECT_EQ(host->next_message_id.load(), 2u) << "ids wrapped past 0xFFFFFFFF";
  EXPECT_EQ(inbox.losses.load(), 0);

  EXPECT_TRUE(send_direct_message(*host, {})) << "an empty message needs no datagram";
  // One byte more than 4096 full pieces. The send is refused as a whole and tells the caller so by
  // returning false.
  const Bytes too_long(4096 * 1200 + 1);
  EXPECT_FALSE(send_direct_message(*host, too_long)) << "4097 pieces could never be reassembled";
}

TEST_F(PathPair, NoPeerOrPathDownMeansRelay) {
  open();
  EXPECT_FALSE(send_direct_message(*host, message_of(10, 0)));
  // Set by hand, with no driver running, so that the peer is known while `up` is still false. This
  // separates the two reasons for a refusal.
  host->peer.set(*parse_socket_addr(loopback(local_port(*viewer))));
  EXPECT_FALSE(send_direct_message(*host, message_of(10, 0))) << "peer known but path not up";
}

TEST_F(PathPair, StalePartialAsksForOneKeyFrame) {
  open();
  auto [tx, rx] = make_queue<SessionMsg>();
  viewer_shared->outgoing_queue.set(tx);
  auto awaiting = std::make_shared<std::atomic<bool>>(false);
  // Only the viewer's driver runs; the test plays the host by sealing fragments with the host's
  // cipher. Neither side has candidates, so pieces are taken in and expire without the path being
  // up.
  tasks.push_back(asio::co_spawn(
      runtime(), direct_path_driver(viewer, {}, inbox.handler(), key_frame_request_action(viewer_shared, awaiting)),
      asio::use_future));
  const auto to_viewer = *parse_socket_addr(loopback(local_port(*viewer)));
  auto half = [&](std::uint32_t id) {
    // Piece 0 of 2 with the second never sent, so the message can only expire.
    const Bytes fragment = encode_fragment(id, 0, 2, message_of(2400, 9));
    ASSERT_TRUE(send_datagram(*host->socket, to_viewer, seal_frame(*host->cipher, fragment)));
  };
  half(7);
  // The loss action raises the flag along with its request. Nothing in this test lowers it again,
  // which is what keeps the second loss quiet.
  ASSERT_TRUE(wait_until([&] { return awaiting->load(); }, HANG_GUARD));
  auto first = rx.recv_for(HANG_GUARD);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<msg::KeyFrameRequest>(*first));
  // A second loss while the key frame is still awaited asks nothing more.
  half(8);
  // Longer than the 400 ms expiry plus the 100 ms receive wait of fast(), so the second loss has
  // been noticed by the time the queue is checked.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(inbox.copy().empty());
}

TEST_F(PathPair, PathGoesDownAfterSilenceAndComesBack) {
  open(DirectTimings{});  // the product's timers: probes 250 ms / 1 s, loss after 3 s
  Middlebox box;
  box.start(local_port(*host), local_port(*viewer));
  // The middlebox is the only candidate on both sides, so all traffic passes through it and one
  // flag silences both directions.
  set_remote_candidates(*host, {box.address()});
  set_remote_candidates(*viewer, {box.address()});
  start_tasks();
  ASSERT_TRUE(both_up());
  ASSERT_TRUE(wait_until([&] { return host_shared->direct_path.load(); }, HANG_GUARD));

  box.blackhole = true;
  const auto silent_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return !host->up.load() && !viewer->up.load(); }, HANG_GUARD));
  // Measured from the host's last answer, which is where the 3 s start to count.
  EXPECT_GT(std::chrono::steady_clock::now() - host->last_answer.get(), 3s) << "down only after 3 s of silence";
  // The bound is below 3 s because the last answer may have come before the blackhole was switched
  // on.
  EXPECT_GT(std::chrono::steady_clock::now() - silent_from, 2500ms);
  // The shared state follows the channel through the path change action, so it gets a wait of its
  // own before the session line is read.
  ASSERT_TRUE(wait_until([&] { return !host_shared->direct_path.load(); }, HANG_GUARD));
  EXPECT_EQ(host_shared->session_line.get(), "Verbunden - ueber Relay");
  EXPECT_FALSE(viewer_shared->direct_path.load());
  // The peer is forgotten on the way down, so sending falls back to the relay until a probe is
  // answered again.
  EXPECT_FALSE(host->peer.get());
  EXPECT_EQ(count_lines(config.capture_log(), "p2p: direkte Verbindung verloren"), 2u);

  box.blackhole = false;
  ASSERT_TRUE(both_up());
  ASSERT_TRUE(wait_until([&] { return host_shared->direct_path.load() && viewer_shared->direct_path.load(); }, HANG_GUARD));
}

TEST_F(PathPair, RaisingStopEndsBothTasksAndTheProbes) {
  open(DirectTimings{});
  Middlebox box;
  box.start(local_port(*host), local_port(*viewer));
  set_remote_candidates(*host, {box.address()});
  set_remote_candidates(*viewer, {box.address()});
  start_tasks();
  ASSERT_TRUE(both_up());
  host_stop->store(true);
  viewer_stop->store(true);
  for (auto& t : tasks) EXPECT_EQ(t.wait_for(2s), std::future_status::ready);
  // Read only after both futures were ready. The middlebox counts each arrival from a side, so
  // unchanged numbers mean that neither side sends probes any more.
  const auto a = box.from_a.load(), b = box.from_b.load();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(box.from_a.load(), a);
  EXPECT_EQ(box.from_b.load(), b);
}

// ---------------------------------------------------------------------------------------------
// The replay window and reassembly through real datagrams

// Host-to-viewer datagrams longer than a probe (38 bytes) are fragments.
bool is_fragment(const Bytes& d) { return d.size() > 38; }

// The middlebox is destroyed after TearDown has raised the stop flags and waited for the tasks, so
// its port stays open while they finish.
struct WindowRun : PathPair {
  Middlebox box;
  // Brings the path up through the middlebox with the given rule on host-to-viewer traffic.
  void up_through(Middlebox::Rule rule) {
    // The order is fixed: the ports exist only once the channels are open, and the middlebox has
    // to forward before the candidates set off the probing.
    open();
    box.start(local_port(*host), local_port(*viewer), std::move(rule));
    set_remote_candidates(*host, {box.address()});
    set_remote_candidates(*viewer, {box.address()});
    start_tasks();
    ASSERT_TRUE(both_up());
  }
};

TEST_F(WindowRun, DuplicatesAndReplaysNeverReachTheHandler) {
  std::mutex m;
  std::vector<Bytes> seen;  // fragments so far
  // Runs on the middlebox thread, so the mutex guards `seen`. Probes pass untouched; otherwise the
  // rule would disturb the path itself. The fragment goes out first and its copies follow.
  up_through([&](const Bytes& d, std::uint64_t) {
    std::vector<Bytes> out{d};
    if (!is_fragment(d)) return out;
    std::lock_guard lock(m);
    seen.push_back(d);
    // k counts from 1, so the current fragment is seen[k - 1] and the replays lie 9 and 79
    // fragments behind it. At k = 15 the sixth fragment, seen[5], goes out again; the older replay
    // first happens at k = 84 with seen[4].
    const std::size_t k = seen.size();
    if (k % 3 == 0) out.push_back(d);                          // immediate duplicate
    if (k % 5 == 0 && k > 10) out.push_back(seen[k - 10]);     // replay within the window
    if (k % 7 == 0 && k > 80) out.push_back(seen[k - 80]);     // replay older than the window
    return out;
  });
  std::vector<Bytes> sent;
  for (int i = 0; i < 150; ++i) {
    // Even numbers need two pieces and odd ones one, 75 * 2 + 75 = 225 fragments in all, enough
    // for both kinds of replay. A replayed single piece would show as an extra message, a replayed
    // half as a loss.
    sent.push_back(message_of(i % 2 ? 700 : 2000, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(send_direct_message(*host, sent.back()));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_until([&] { return inbox.size() == sent.size(); }, HANG_GUARD)) << inbox.size();
  // Has to exceed the 400 ms expiry, or a partial started by a replay would not have been counted
  // yet.
  std::this_thread::sleep_for(600ms);  // let any late partial expire
  EXPECT_EQ(inbox.copy(), sent);
  EXPECT_EQ(inbox.losses.load(), 0) << "a replayed fragment opened and started a partial message";
}

TEST_F(WindowRun, LossAndReorderingDeliverEveryIntactMessageInOrder) {
  std::mutex m;
  std::optional<Bytes> held;
  std::uint64_t fragments = 0;
  std::vector<std::uint64_t> dropped;  // fragment numbers
  up_through([&](const Bytes& d, std::uint64_t) {
    if (!is_fragment(d)) return std::vector<Bytes>{d};
    std::lock_guard lock(m);
    // Counts from 0 over two-piece messages, so message i consists of the fragments 2i and 2i + 1.
    const std::uint64_t k = fragments++;
    // Drops 5, 18, 31 and so on. Without 5, its partner 4 stays held and is overwritten by 6, so
    // nothing of message 2 arrives and no loss is seen. Without 18, nothing is held when 19 passes
    // alone, and the viewer is left with a partial of message 9 that expires as a loss.
    if (k % 13 == 5) {
      dropped.push_back(k);
      return std::vector<Bytes>{};
    }
    if (k % 2 == 0) {  // hold the first piece back until the second has gone
      held = d;
      return std::vector<Bytes>{};
    }
    std::vector<Bytes> out{d};
    // The second piece goes out before the first, so each message that survives arrives in reverse
    // order.
    if (held) out.push_back(*held);
    held.reset();
    return out;
  });
  std::vector<Bytes> sent;
  for (int i = 0; i < 120; ++i) {
    sent.push_back(message_of(2400, static_cast<std::uint8_t>(i)));  // two pieces each
    ASSERT_TRUE(send_direct_message(*host, sent.back()));
    std::this_thread::sleep_for(2ms);
  }
  std::vector<Bytes> expected;
  {
    // Gives the middlebox time to pass on the last fragments, so `dropped` is complete before the
    // expected list is built from it.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(m);
    // k / 2 is the number of the message a dropped fragment belongs to. Of 240 fragments 19 are
    // dropped, each from a different message, which leaves 101 expected ones.
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (std::find_if(dropped.begin(), dropped.end(), [&](auto k) { return k / 2 == i; }) == dropped.end())
        expected.push_back(sent[i]);
  }
  ASSERT_TRUE(wait_until([&] { return inbox.size() >= expected.size(); }, HANG_GUARD)) << inbox.size();
  // The wait above ends as soon as enough messages are there; this pause lets surplus ones arrive
  // and the partials expire before the exact comparison.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(inbox.copy(), expected);
  EXPECT_GE(inbox.losses.load(), 1);
}

TEST(P2pChannel, QxNop2pDisablesEvenWhenEmpty) {
  start_runtime();
  EnvGuard off("QX_NOP2P", "");
  auto ch = open_p2p_channel(KEY, PathRole::Viewer, nullptr);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error(), "per QX_NOP2P abgeschaltet");
}

TEST(P2pChannel, RemoteCandidatesKeepWhatParsesWithAPort) {
  start_runtime();
  TempConfig config;
  EnvGuard on("QX_NOP2P", std::nullopt);
  auto ch = open_p2p_channel(KEY, PathRole::Host, nullptr);
  ASSERT_TRUE(ch);
  // Port 0 and text that does not parse are left out; the rest keeps its order, and IPv6 needs
  // brackets to set off the port.
  set_remote_candidates(**ch, {"10.0.0.5:0", "nonsense", "203.0.113.7:40111", "[2001:db8::1]:5"});
  auto kept = (*ch)->candidates.get();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].to_string(), "203.0.113.7:40111");
  EXPECT_EQ(kept[1].to_string(), "[2001:db8::1]:5");
  // Compares the whole log, so the rejected entries leave no trace in it and opening the channel
  // wrote no line either.
  EXPECT_EQ(config.capture_log(),
            std::vector<std::string>{"p2p Kandidaten der Gegenstelle: [203.0.113.7:40111, [2001:db8::1]:5]"});
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

TEST(P2pSideActions, ViewerHandlerCountsBytesAndPassesOnlyH264) {
  auto shared = std::make_shared<SharedState>();
  std::vector<msg::H264Frame> units;
  // The sink stands in for the decoder's input; the handler has to sort out what reaches it.
  auto handler = viewer_message_handler(shared, [&](msg::H264Frame f) { units.push_back(std::move(f)); });
  const msg::H264Frame unit{640, 360, true, Bytes{0, 0, 0, 1, 0x65}};
  const Bytes h264 = encode_session_msg(unit);
  const Bytes jpeg = encode_session_msg(msg::JpegFrame{2, 2, Bytes{1, 2}});
  const Bytes garbage = {0x25, 1};
  handler(h264);
  handler(jpeg);
  handler(garbage);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], unit);
  // Only the H.264 unit counts as a frame; the JPEG message decodes but is neither counted nor
  // passed on.
  EXPECT_EQ(shared->udp_frames.load(), 1u);
  // Bytes are added for each message, even one that yields no frame, so the sum is of all three
  // encoded lengths.
  EXPECT_EQ(shared->bytes_received.load(), h264.size() + jpeg.size() + garbage.size());
}

TEST(P2pSideActions, HostPathChangeWritesTheSessionLine) {
  auto shared = std::make_shared<SharedState>();
  auto change = host_path_change(shared);
  change(true, 17);
  EXPECT_TRUE(shared->direct_path.load());
  EXPECT_EQ(shared->session_line.get(), "Verbunden - direkter Weg (17 ms)");
  // The same action on the same state, so the line with the round trip has to be replaced; the
  // second argument does not appear in the relay text.
  change(false, 0);
  EXPECT_FALSE(shared->direct_path.load());
  EXPECT_EQ(shared->session_line.get(), "Verbunden - ueber Relay");
}

}  // namespace
}  // namespace qx
