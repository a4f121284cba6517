// Session set-up and round trip over the local relay (in-process, loopback):
//  - from starting a viewer session to Accepted, with one candidate password and with eleven
//    (the match is the last one), against one Argon2id password key measured in the same run;
//  - Ping round trip over the relay link while 20 MB/s of sealed frames flow the other way,
//    against the same round trip on an idle link (50th and 99th percentile).
// Prints the ratios at the end.
#include "bench_report.h"
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net.h"
#include "core/runtime.h"
#include "server/relay/relay_server.h"
#include "session/hostside.h"
#include "session/relay_io.h"
#include "session/viewer.h"

namespace {

using namespace qx;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Blocks the calling thread until the coroutine has finished on the runtime; get() also rethrows
// what it threw. Call it from a plain thread such as main, since on a runtime thread it could
// block the thread the coroutine needs.
template <class T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(runtime(), std::move(aw), asio::use_future).get();
}

// The host side that the connect runs and the ping test share: a relay on loopback and one host
// session logged in to it. Each viewer dials `url` with the host's own_id.
struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<server::RelayServer> relay;
  std::string url;
  SharedHandle host = std::make_shared<SharedState>();
  std::mutex permanent_mutex;
  std::vector<PermanentPassword> permanent;  // guarded by permanent_mutex
  TaskHandle host_task;

  Bench() {
    char pattern[] = "/tmp/qx-session-bench.XXXXXX";
    dir = ::mkdtemp(pattern);
    ::setenv("QX_CONFIG", dir.c_str(), 1);
    ::setenv("QX_NOP2P", "1", 1);
    ::unsetenv("DISPLAY");  // no capture: the figures are the protocol's, not the encoder's
    // The environment is set before this call because setenv must not race with getenv in other
    // threads.
    start_runtime();
    server::ServerOptions options;
    // Port 0 lets the kernel pick a free port, so the address to dial is read back from
    // relay->url().
    options.relay = {"127.0.0.1", 0};
    options.state_file = dir / "relay-state.json";
    relay = std::move(server::RelayServer::start(options).value());
    url = relay->url();
    host->relay_url = url;
    HostHooks hooks;
    hooks.autoconfirm = [] { return false; };
    // Returns a copy made under the lock, so candidates() can rebuild the list between runs while
    // the host session keeps using an earlier copy.
    hooks.permanent_passwords = [this] {
      std::lock_guard lock(permanent_mutex);
      return permanent;
    };
    // The handle is kept in a member because dropping it would end the session. The constructor
    // then waits until own_id is filled, as a viewer has nothing to dial before that.
    host_task = start_host_relay_session(std::string(64, 'a'), host, false, hooks);
    while (host->own_id.get().empty()) std::this_thread::sleep_for(5ms);
  }

  // Sets up n passwords for the host with the matching one last. For n = 11 the session password
  // is falsch0, the permanent list holds falsch1 to falsch9 and then richtig: 1 + 9 + 1
  // candidates.
  void candidates(int n) {
    std::lock_guard lock(permanent_mutex);
    permanent.clear();
    // With one candidate the session password itself matches and the permanent list stays empty.
    if (n == 1) {
      host->session_password.set("richtig");
      return;
    }
    host->session_password.set("falsch0");
    for (int i = 1; i < n - 1; ++i) permanent.push_back({"", "falsch" + std::to_string(i)});
    permanent.push_back({"", "richtig"});
  }
};

Bench& bench() {
  static Bench* b = new Bench();  // never destroyed: runtime tasks refer to it
  return *b;
}

// One key derivation per iteration. main() divides the connect times by this figure, so password
// and function must stay those a real login uses for the ratio to mean anything.
void BM_Argon2idBaseline(benchmark::State& state) {
  Salt salt{};
  for (auto _ : state) benchmark::DoNotOptimize(password_key("richtig", salt));
}

// Times only the span from starting the viewer to its connected flag. Tear-down and the wait for
// the host lie outside it, hence the manual time. The state is new in each iteration, so a flag
// left from the run before can't end the wait early.
void BM_ConnectToAccepted(benchmark::State& state) {
  Bench& b = bench();
  b.candidates(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto viewer = std::make_shared<SharedState>();
    viewer->relay_url = b.url;
    auto start = Clock::now();
    TaskHandle task = start_viewer_session(viewer, b.host->own_id.get(), "richtig");
    while (!viewer->viewer_connected && viewer->viewer_status.get().rfind("Fehler", 0) != 0)
      std::this_thread::sleep_for(100us);
    // Taken before the outcome is looked at. The flag is polled every 100 us, so the figure can be
    // late by about one such sleep, little against a time in milliseconds.
    auto took = Clock::now() - start;
    if (!viewer->viewer_connected) {
      state.SkipWithError(viewer->viewer_status.get().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // The next iteration may start only when the host shows no active session; otherwise its
    // connect would meet the remains of this one.
    task = TaskHandle();  // abort, as the window does
    while (b.host->session_line.get() != "Keine aktive Sitzung") std::this_thread::sleep_for(1ms);
  }
}

BENCHMARK(BM_Argon2idBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
// Arg(1) and Arg(11) arrive as state.range(0), the number of candidates. UseManualTime makes the
// library report what SetIterationTime was given.
BENCHMARK(BM_ConnectToAccepted)->Arg(1)->Arg(11)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// ---------------------------------------------------------------------------------------------
// Ping round trip under load: two raw relay connections paired through the local relay, the
// session's own link pieces (ciphers, writer and reader tasks) on both ends.

struct End {
  // Sealed messages put here go out through the writer task that open_end() starts; its reader
  // task fills `rx`. On the host end, host_echo() and host_flood() share this queue and the
  // cipher, so Pongs wait behind frames already queued.
  Sender<WsMessage> tx;
  Receiver<RelayIncoming> rx;
  std::shared_ptr<LinkCipher> cipher;
};

// Drops messages of other kinds while it waits, so it fits only the set-up phase, before sealed
// binary traffic starts. Gives nullopt when the queue ends.
asio::awaitable<std::optional<std::string>> next_text(Receiver<RelayIncoming>& rx) {
  while (auto m = co_await async_recv(rx))
    if (auto* t = std::get_if<RelayText>(&*m)) co_return t->text;
  co_return std::nullopt;
}

asio::awaitable<End> open_end(const std::string& url, std::uint8_t own, std::uint8_t peer) {
  auto conn = co_await relay_connect(url);
  auto [stx, srx] = std::move(conn.value()).split();
  auto [tx, qrx] = make_queue<WsMessage>();
  auto [done_tx, done_rx] = make_queue<bool>();
  auto [in_tx, in_rx] = make_queue<RelayIncoming>();
  auto [rdone_tx, rdone_rx] = make_queue<bool>();
  spawn_relay_task(relay_writer_task(std::move(qrx), stx, std::move(done_tx)));
  spawn_relay_task(relay_reader_task(srx, std::move(in_tx), std::move(rdone_tx)));
  // Both ends fill in the same fixed key, so no password exchange is needed. The two calls swap
  // `own` and `peer`, which gives each end the other's sender id to expect.
  Key32 key{};
  key.fill(7);
  co_return End{tx, std::move(in_rx), make_link_cipher(key, own, peer).value()};
}

// The order matters: the host registers first, because the viewer needs the id from the reply to
// connect. Waiting for one text on each side afterwards keeps sealed traffic back until both are
// paired. `url` is taken by value so that it lives in the coroutine frame across the awaits.
asio::awaitable<std::pair<End, End>> pair_ends(std::string url) {
  End host = co_await open_end(url, HOST_SENDER_ID, VIEWER_SENDER_ID);
  host.tx.send(WsMessage::text(host_register_message(std::string(64, 'b'), "last")));
  auto reg = parse_relay_message((co_await next_text(host.rx)).value_or(""));
  End viewer = co_await open_end(url, VIEWER_SENDER_ID, HOST_SENDER_ID);
  viewer.tx.send(WsMessage::text(connect_message(reg->id.value_or(""))));
  co_await next_text(viewer.rx);  // paired
  co_await next_text(host.rx);    // incoming
  co_return std::make_pair(std::move(host), std::move(viewer));
}

// Host end: answers every Ping with a Pong; while `flood` is set, sends 20 MB/s of sealed frames.
asio::awaitable<void> host_echo(End* host) {
  while (auto m = co_await async_recv(host->rx)) {
    auto* bin = std::get_if<RelayBinary>(&*m);
    if (!bin) continue;
    auto plain = open_on_link(*host->cipher, bin->data);
    if (!plain) continue;
    auto message = decode_session_msg(*plain);
    // The Ping's number goes back unchanged, so the round trip is reckoned from the viewer's clock
    // alone.
    if (auto* ping = message ? std::get_if<msg::Ping>(&*message) : nullptr)
      seal_and_queue(*host->cipher, encode_session_msg(msg::Pong{ping->millis}), host->tx);
  }
}

asio::awaitable<void> host_flood(End* host, std::atomic<bool>* flood, std::atomic<bool>* stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Encoded once, outside the loop; each send still seals it anew, so the load includes the
  // cipher's work.
  Bytes picture = encode_session_msg(msg::JpegFrame{64, 64, Bytes(50000, 0x33)});
  auto next = Clock::now();
  while (!*stop) {
    if (*flood)
      for (int i = 0; i < 4; ++i) seal_and_queue(*host->cipher, picture, host->tx);  // 200 kB per 10 ms
    // The deadline moves on from the last deadline, not from now: after a late wake-up the next
    // ticks fire at once and the mean rate holds. It also advances while `flood` is off, so
    // switching it on starts no burst of missed ticks.
    next += 10ms;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Viewer end: opens everything, records the round trip of each Pong (values in microseconds).
asio::awaitable<void> viewer_receive(End* viewer, Clock::time_point origin, std::mutex* m,
                                     std::vector<double>* rtts, std::atomic<std::uint64_t>* bytes) {
  while (auto in = co_await async_recv(viewer->rx)) {
    auto* bin = std::get_if<RelayBinary>(&*in);
    if (!bin) continue;
    *bytes += bin->data.size();
    // Frames are opened and decoded as well as Pongs, so a Pong behind them waits for that work,
    // as in a viewer under load.
    auto plain = open_on_link(*viewer->cipher, bin->data);
    if (!plain) continue;
    auto message = decode_session_msg(*plain);
    if (auto* pong = message ? std::get_if<msg::Pong>(&*message) : nullptr) {
      auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count();
      std::lock_guard lock(*m);
      // Both times count microseconds from `origin`; the division stores milliseconds. A Ping
      // stamped 1500000 whose Pong arrives at 1502300 gives 2.3.
      rtts->push_back(static_cast<double>(now_us - static_cast<std::int64_t>(pong->value)) / 1000.0);
    }
  }
}

// Sorts its own copy and takes the element at p * size, rounded down: 300 values and p = 0.5 give
// index 150. The min keeps p = 1 inside the vector; an empty one gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void ping_under_load() {
  auto ends = run(pair_ends(bench().url));
  static End host = std::move(ends.first);  // the tasks below refer to them until the process ends
  static End viewer = std::move(ends.second);
  static std::atomic<bool> flood{false}, stop{false};
  static std::mutex m;
  static std::vector<double> rtts;
  static std::atomic<std::uint64_t> bytes{0};
  // measure() stamps the Pings from this same point, so it has to be the value handed to
  // viewer_receive().
  auto origin = Clock::now();
  asio::co_spawn(asio::make_strand(runtime()), host_echo(&host), asio::detached);
  asio::co_spawn(asio::make_strand(runtime()), host_flood(&host, &flood, &stop), asio::detached);
  asio::co_spawn(asio::make_strand(runtime()), viewer_receive(&viewer, origin, &m, &rtts, &bytes), asio::detached);

  auto measure = [&](bool load) {
    flood = load;
    // Lets the new load settle and Pongs still under way arrive before the samples and the byte
    // count are cleared.
    std::this_thread::sleep_for(300ms);
    {
      std::lock_guard lock(m);
      rtts.clear();
    }
    bytes = 0;
    auto start = Clock::now();
    // 300 Pings, one about every 20 ms, make roughly 6 s. They don't wait for their Pongs, so slow
    // answers don't thin out the samples.
    for (int i = 0; i < 300; ++i) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count();
      seal_and_queue(*viewer.cipher, encode_session_msg(msg::Ping{static_cast<std::uint64_t>(us)}), viewer.tx);
      std::this_thread::sleep_for(20ms);
    }
    // Time for the last Pongs. It counts in `secs` too, as bytes keep being added during it.
    std::this_thread::sleep_for(200ms);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // viewer_receive() is still running and may append, so the lock is held while rtts is read.
    std::lock_guard lock(m);
    std::printf("Ping ueber den Relay %s: %zu Antworten, p50 %.2f ms, p99 %.2f ms, Gegenrichtung %.1f MB/s\n",
                load ? "unter Last" : "ohne Last ", rtts.size(), percentile(rtts, 0.5), percentile(rtts, 0.99),
                static_cast<double>(bytes.load()) / secs / 1e6);
    return percentile(rtts, 0.99);
  };
  // Idle comes first, so no queued frames from the loaded run can slow it.
  double idle = measure(false);
  double loaded = measure(true);
  stop = true;
  if (loaded > 0) std::printf("Ping p99 ohne Last / unter Last: Anteil %.2f\n", idle / loaded);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double argon = 0;
  // Names carry suffixes such as the argument and the iteration count, so they are matched by
  // prefix. If a filter left the baseline out, argon stays 0 and the ratio prints as 0.0.
  for (auto& [name, t] : reporter.times)
    if (name.rfind("BM_Argon2idBaseline", 0) == 0) argon = t;
  for (auto& [name, t] : reporter.times)
    if (name.rfind("BM_ConnectToAccepted", 0) == 0 && t > 0)
      std::printf("%s: %.1f ms = %.1f Argon2id-Laeufe\n", name.c_str(), t, argon > 0 ? t / argon : 0.0);
  ping_under_load();
  benchmark::Shutdown();
  // _Exit need not flush stdio buffers, so the figures could be lost without this.
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's threads run on
}
