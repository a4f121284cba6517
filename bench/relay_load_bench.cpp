// The local relay under load, all on loopback and bounded in count and time:
//   BM_RelayPairs/T     100 pairs forwarding 16 KiB frames both ways with sequence numbers
//                       (any loss or reordering fails the run), the relay on T I/O threads;
//   BM_TcpCopy/T        the same bytes through a plain TCP copier on T threads (baseline);
//   BM_RelayLatency     100 pairs at 30 frames/s each way: latency p50/p99;
//   BM_Registrations    3,000 new identities while another client measures text round trips;
//   BM_NestedText       an 8 MiB nested JSON text while another client measures round trips;
//   BM_IdleHosts        1,100 registered idle hosts held, then one pair connects.
// main() prints the relay's share of the copier's throughput and the 2-thread/1-thread gain.
#include "bench_report.h"
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/net.h"
#include "core/runtime.h"
#include "server/relay/relay_server.h"

namespace {

using namespace qx;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kPairs = 100;
constexpr std::size_t kFrame = 16 * 1024;
constexpr int kFramesEachWay = 100;  // per pair and direction: 100 pairs x 2 x 100 x 16 KiB = 312 MiB

// Bridges the blocking benchmark code and the coroutines: spawns on the shared runtime, waits for
// the result and rethrows what the coroutine threw. It must not be called from inside a coroutine
// on that runtime, whose thread it would block.
template <class T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(runtime(), std::move(aw), asio::use_future).get();
}

// Starts a relay on a free loopback port with the given I/O thread count, or returns null if it
// does not start. Process id and tag keep the state files of parallel runs and of different
// benchmarks apart.
std::unique_ptr<server::RelayServer> start_relay(unsigned threads, const std::string& tag) {
  server::ServerOptions options;
  options.relay = {"127.0.0.1", 0};
  options.state_file = std::filesystem::temp_directory_path() / fmt::format("qx-load-bench-{}-{}.json", getpid(), tag);
  // Removed before the start, so that no state left under the same name is loaded and
  // registrations begin from nothing.
  std::filesystem::remove(options.state_file);
  options.limits.threads = threads;
  // Every client of this run comes from 127.0.0.1.
  options.limits.connections_per_address = 1'000'000;
  // Setup registers hosts in quick succession, and BM_Registrations wants to measure the relay's
  // speed and not this limit.
  options.limits.registrations_per_second = 1'000'000;
  auto s = server::RelayServer::start(options);
  return s ? std::move(*s) : nullptr;
}

std::string next_text(RelayConnection& c) {
  auto m = run(c.read());
  auto* t = std::get_if<RelayText>(&m);
  return t ? t->text : std::string();
}

// Gives 64 hex digits, zero-padded: n = 0 ends in 1, n = 15 ends in 10. Different n give different
// secrets, so callers on one relay keep their number ranges apart, such as 5000 to 6099 for the
// idle hosts and 90000 for the pair that connects later.
std::string secret_for(std::uint64_t n) { return fmt::format("{:064x}", n + 1); }

struct Pair {
  std::shared_ptr<RelayConnection> host, viewer;
};

// Connects and pairs hosts and viewers one after the other, pair i using the secret for salt + i.
// Any failed step returns an empty vector and drops the pairs made so far, so callers need only
// test for empty.
std::vector<Pair> make_pairs(const std::string& url, int count, std::uint64_t salt) {
  std::vector<Pair> pairs;
  for (int i = 0; i < count; ++i) {
    auto h = run(relay_connect(url));
    auto v = run(relay_connect(url));
    if (!h || !v) return {};
    Pair p{std::make_shared<RelayConnection>(std::move(*h)), std::make_shared<RelayConnection>(std::move(*v))};
    run(p.host->write_text(nlohmann::json{{"t", "host_register"}, {"secret", secret_for(salt + i)}}.dump()));
    auto reg = nlohmann::json::parse(next_text(*p.host), nullptr, false);
    if (!reg.is_object() || !reg.contains("id")) return {};
    run(p.viewer->write_text(nlohmann::json{{"t", "connect"}, {"id", reg["id"]}}.dump()));
    // Both notices are consumed here, so that the next message on either connection is a binary
    // frame, as receive_frames expects.
    next_text(*p.viewer);  // paired
    next_text(*p.host);    // incoming
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// Frame: 0x10, 8-byte sequence number, 8-byte send time (ns), padding.
std::vector<std::uint8_t> frame(std::uint64_t seq, std::size_t size) {
  // The size must be at least 17 bytes, or the two copies below would write past the end.
  std::vector<std::uint8_t> f(size, 0x5A);
  f[0] = 0x10;
  // Sender and receiver share this process and its steady clock, so the receiver can subtract the
  // two values directly.
  std::int64_t now = Clock::now().time_since_epoch().count();
  // The fields start at the odd offsets 1 and 9, so they are copied with memcpy and not through a
  // cast pointer. Byte order is the machine's own, which is enough as the same process reads them
  // back.
  std::memcpy(&f[1], &seq, 8);
  std::memcpy(&f[9], &now, 8);
  return f;
}

// Sends count frames numbered from 0. A period of zero means as fast as the connection takes them;
// otherwise one frame is due per period.
asio::awaitable<bool> send_frames(std::shared_ptr<RelayConnection> c, int count, std::size_t size,
                                  std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (period.count()) {
      // The deadline advances from the previous deadline, not from the current time, so delays do
      // not add up. With 33 ms the frames are due at 33, 66 and 99 ms; if one is late, the next
      // timer may already have expired and the sender catches up.
      next += period;
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The frame is built after the wait, so its send time leaves out the pacing but includes any
    // time spent in the write.
    if (!co_await c->write_binary(frame(static_cast<std::uint64_t>(i), size))) co_return false;
  }
  co_return true;
}

// One instance is shared by all the receivers of a run, which may finish on different runtime
// threads.
struct Latencies {
  std::mutex mutex;  // guards values
  std::vector<double> values;  // milliseconds
};

// True when all `count` frames came in order, none lost.
asio::awaitable<bool> receive_frames(std::shared_ptr<RelayConnection> c, int count, std::shared_ptr<Latencies> lat) {
  // Samples are gathered locally and merged once at the end, so the lock is taken once per
  // receiver and not per frame. A receiver that fails adds no samples.
  std::vector<double> mine;
  for (int i = 0; i < count; ++i) {
    auto m = co_await c->read();
    auto* b = std::get_if<RelayBinary>(&m);
    // 17 = 1 type byte + 8 bytes of sequence number + 8 bytes of send time.
    if (!b || b->data.size() < 17) co_return false;
    std::uint64_t seq = 0;
    std::int64_t sent = 0;
    std::memcpy(&seq, &b->data[1], 8);
    std::memcpy(&sent, &b->data[9], 8);
    // The expected number is the loop index, so a gap shows at once: if frame 5 is missing, frame
    // 6 arrives while i is 5. Sender and receiver both restart at 0 in each exchange, so the
    // counts must agree or leftovers would break the next one.
    if (seq != static_cast<std::uint64_t>(i)) co_return false;
    // Nanoseconds to milliseconds: a difference of 2,500,000 is stored as 2.5.
    if (lat) mine.push_back((Clock::now().time_since_epoch().count() - sent) / 1e6);
  }
  if (lat) {
    std::lock_guard lock(lat->mutex);
    lat->values.insert(lat->values.end(), mine.begin(), mine.end());
  }
  co_return true;
}

// Both ways on every pair at once; false on any loss or reordering.
bool exchange(std::vector<Pair>& pairs, int count, std::size_t size, std::chrono::milliseconds period,
              std::shared_ptr<Latencies> lat = nullptr) {
  // Four coroutines run per pair, 400 for 100 pairs, and all of them are started before any is
  // waited for. That puts the load on every pair at the same time.
  std::vector<std::future<bool>> all;
  for (auto& p : pairs) {
    all.push_back(asio::co_spawn(runtime(), receive_frames(p.host, count, lat), asio::use_future));
    all.push_back(asio::co_spawn(runtime(), receive_frames(p.viewer, count, lat), asio::use_future));
    all.push_back(asio::co_spawn(runtime(), send_frames(p.viewer, count, size, period), asio::use_future));
    all.push_back(asio::co_spawn(runtime(), send_frames(p.host, count, size, period), asio::use_future));
  }
  bool ok = true;
  // f.get() stands left of && on purpose: the other way round, the first false would skip the
  // remaining waits and return while coroutines still use the connections.
  for (auto& f : all) ok = f.get() && ok;
  return ok;
}

void close_pairs(std::vector<Pair>& pairs) {
  for (auto& p : pairs) {
    run(p.host->close());
    run(p.viewer->close());
  }
}

// Works on its own sorted copy, so the caller's order is kept. The index is q times the size,
// rounded down: for 18,000 values and q = 0.5 that is 9,000. The min keeps q = 1 on the last
// element, and no values give 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_RelayPairs(benchmark::State& state) {
  // The baseline asks for the same 6, so both sides of the ratio start from equal client
  // conditions and differ in what does the forwarding.
  start_runtime(6);
  auto relay = start_relay(static_cast<unsigned>(state.range(0)), "pairs");
  if (!relay) return state.SkipWithError("Relay startet nicht");
  // Connecting and pairing happen before the loop and are not timed. The pairs are reused by each
  // iteration.
  auto pairs = make_pairs(relay->url(), kPairs, 0);
  if (pairs.empty()) return state.SkipWithError("keine Paare");
  for (auto _ : state) {
    if (!exchange(pairs, kFramesEachWay, kFrame, {})) return state.SkipWithError("Rahmen verloren oder vertauscht");
  }
  // 100 pairs x 2 directions x 100 frames x 16,384 bytes = 327,680,000 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPairs * 2 * kFramesEachWay * kFrame);
  close_pairs(pairs);
}

// The baseline: the same clients' bytes through a plain TCP copier on T threads.
asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  // Each copy() serves one direction and has its own buffer; a pair needs two. The socket pointers
  // are held by value, so both sockets outlive the coroutine's suspensions.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    // redirect_error puts end of stream and other errors into ec instead of throwing, so a closed
    // client simply ends the loop.
    std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The whole block is written before the next read, which would otherwise overwrite buf. It
    // also means that a slow receiver holds back the sender.
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<bool> tcp_send(std::shared_ptr<tcp::socket> s, int count) {
  std::vector<std::uint8_t> f(kFrame, 0x5A);
  for (int i = 0; i < count; ++i) co_await asio::async_write(*s, asio::buffer(f), asio::use_awaitable);
  co_return true;
}

asio::awaitable<bool> tcp_receive(std::shared_ptr<tcp::socket> s, int count) {
  std::vector<std::uint8_t> f(kFrame);
  // async_read completes only when all 16 KiB are there, however TCP split them. So count reads
  // take exactly what tcp_send wrote in this iteration. Errors throw and reach the benchmark
  // through the future.
  for (int i = 0; i < count; ++i) co_await asio::async_read(*s, asio::buffer(f), asio::use_awaitable);
  co_return true;
}

void BM_TcpCopy(benchmark::State& state) {
  start_runtime(6);
  asio::io_context copier(static_cast<int>(state.range(0)));
  tcp::acceptor acceptor(copier, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket>>> clients;
  for (int i = 0; i < kPairs; ++i) {
    // The client ends run on the shared runtime, while the accepted ends belong to copier. Only
    // the T threads below do the forwarding, like the relay's I/O threads in the other benchmark.
    auto a = std::make_shared<tcp::socket>(runtime());
    auto b = std::make_shared<tcp::socket>(runtime());
    // Connecting and accepting strictly in turn ensures that sa is the other end of a, and sb that
    // of b.
    a->connect(acceptor.local_endpoint());
    auto sa = std::make_shared<tcp::socket>(acceptor.accept());
    b->connect(acceptor.local_endpoint());
    auto sb = std::make_shared<tcp::socket>(acceptor.accept());
    for (auto& s : {a, b, sa, sb}) s->set_option(tcp::no_delay(true));
    // Together these two carry a -> sa -> sb -> b and back. They are only queued here and start
    // moving once the threads below call run().
    asio::co_spawn(copier, copy(sa, sb), asio::detached);
    asio::co_spawn(copier, copy(sb, sa), asio::detached);
    clients.emplace_back(a, b);
  }
  std::vector<std::thread> threads;
  // Keeps run() from returning for lack of work, so the threads stay until the teardown.
  auto guard = asio::make_work_guard(copier);
  for (int i = 0; i < state.range(0); ++i) threads.emplace_back([&] { copier.run(); });
  for (auto _ : state) {
    std::vector<std::future<bool>> all;
    for (auto& [a, b] : clients) {
      all.push_back(asio::co_spawn(runtime(), tcp_receive(a, kFramesEachWay), asio::use_future));
      all.push_back(asio::co_spawn(runtime(), tcp_receive(b, kFramesEachWay), asio::use_future));
      all.push_back(asio::co_spawn(runtime(), tcp_send(a, kFramesEachWay), asio::use_future));
      all.push_back(asio::co_spawn(runtime(), tcp_send(b, kFramesEachWay), asio::use_future));
    }
    for (auto& f : all) f.get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPairs * 2 * kFramesEachWay * kFrame);
  for (auto& [a, b] : clients) {
    a->close();
    b->close();
  }
  guard.reset();
  // stop() makes run() return even if copies are still waiting. The joins must follow before
  // copier goes out of scope, because the threads use it by reference.
  copier.stop();
  for (auto& t : threads) t.join();
}

void BM_RelayLatency(benchmark::State& state) {
  start_runtime(6);
  auto relay = start_relay(2, "latency");
  if (!relay) return state.SkipWithError("Relay startet nicht");
  auto pairs = make_pairs(relay->url(), kPairs, 1000);
  if (pairs.empty()) return state.SkipWithError("keine Paare");
  auto lat = std::make_shared<Latencies>();
  for (auto _ : state) {
    // 3 s at 30 frames/s each way, 4 KiB frames.
    if (!exchange(pairs, 90, 4096, std::chrono::milliseconds(33), lat))
      return state.SkipWithError("Rahmen verloren oder vertauscht");
  }
  // Read without the lock: exchange() has waited for every receiver by now, so nobody adds values
  // any more.
  state.counters["p50_ms"] = percentile(lat->values, 0.50);
  state.counters["p99_ms"] = percentile(lat->values, 0.99);
  // A complete iteration gives 100 pairs x 2 directions x 90 frames = 18,000 samples.
  state.counters["frames"] = static_cast<double>(lat->values.size());
  close_pairs(pairs);
}

// Round trips of a text message ("connect" to a number nobody has) while `busy` runs.
std::vector<double> round_trips_during(const std::string& url, const std::function<void()>& busy) {
  // If the probe cannot connect, busy is not run and the result is empty.
  auto conn = run(relay_connect(url));
  if (!conn) return {};
  auto c = std::make_shared<RelayConnection>(std::move(*conn));
  // Registered, so the login time does not end it.
  run(c->write_text(nlohmann::json{{"t", "host_register"}, {"secret", secret_for(999999)}}.dump()));
  // The registration reply must be taken off first, or each later ping would be matched with the
  // reply to the one before it.
  next_text(*c);
  std::atomic<bool> done{false};
  // Needs no lock: only the pinger writes it, and it is read after the join. The flag done is
  // atomic because two threads share it.
  std::vector<double> rtts;
  std::thread pinger([&] {
    while (!done) {
      auto t0 = Clock::now();
      // One request, then one reply, so a single ping is under way at a time and a stall in the
      // relay shows as one long round trip.
      run(c->write_text(R"({"t":"connect","id":"100000000"})"));
      next_text(*c);
      rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // The pause keeps the probe from becoming a load of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  busy();
  done = true;
  // A ping under way when done is set is still completed and counted. Closing has to wait for the
  // join, as the pinger uses the same connection.
  pinger.join();
  run(c->close());
  return rtts;
}

// Registers one secret at a time, sending the next only after a text reply to the last, so each
// connection has a single request open. The list is taken by value and lives in the coroutine.
asio::awaitable<bool> register_all(std::shared_ptr<RelayConnection> c, std::vector<std::string> list) {
  for (auto& s : list) {
    // Plain concatenation gives valid JSON here because the secrets are hex digits and need no
    // escaping.
    std::string text = R"({"t":"host_register","secret":")" + s + R"("})";
    if (!co_await c->write_text(std::move(text))) co_return false;
    auto m = co_await c->read();
    if (!std::holds_alternative<RelayText>(m)) co_return false;
  }
  co_return true;
}

void BM_Registrations(benchmark::State& state) {
  start_runtime(6);
  auto relay = start_relay(0, "registrations");
  if (!relay) return state.SkipWithError("Relay startet nicht");
  constexpr int kConnections = 30, kEach = 100;
  // The fixed seed gives the same secrets on every run. The generator lives outside the loop, so
  // further iterations would draw new ones and not register the same identities again.
  std::mt19937_64 rng(42);
  double rate = 0;
  std::vector<double> rtts;
  for (auto _ : state) {
    std::vector<std::shared_ptr<RelayConnection>> conns;
    for (int i = 0; i < kConnections; ++i) conns.push_back(std::make_shared<RelayConnection>(std::move(*run(relay_connect(relay->url())))));
    std::vector<std::vector<std::string>> secrets(kConnections);
    for (auto& s : secrets)
      for (int j = 0; j < kEach; ++j) s.push_back(fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()));
    // Connections and secrets are ready before the clock starts. The measured span still includes
    // the probe's own connecting, registering and closing inside round_trips_during.
    auto t0 = Clock::now();
    rtts = round_trips_during(relay->url(), [&] {
      std::vector<std::future<bool>> all;
      for (int i = 0; i < kConnections; ++i) {
        all.push_back(asio::co_spawn(runtime(), register_all(conns[i], secrets[i]), asio::use_future));
      }
      for (auto& f : all) f.get();
    });
    // 30 x 100 = 3,000 registrations; finished in 1.5 s, they would give 2,000 per second.
    rate = kConnections * kEach / std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& c : conns) run(c->close());
  }
  state.counters["per_s"] = rate;
  state.counters["rtt_p99_ms"] = percentile(rtts, 0.99);
}

// The second field of statm is the number of resident pages; 25,600 pages of 4,096 bytes are 100
// MiB. The relay runs in this process, so its memory is counted together with the clients'. If the
// file cannot be read, the result is 0.
std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_NestedText(benchmark::State& state) {
  start_runtime(6);
  auto relay = start_relay(0, "nested");
  if (!relay) return state.SkipWithError("Relay startet nicht");
  std::vector<double> rtts;
  double growth = 0;
  for (auto _ : state) {
    // Only opening brackets, none closed: 8,388,608 levels, the deepest nesting a text of this
    // size can hold.
    std::string nested(8 * 1024 * 1024, '[');  // made before the first measurement
    auto before = resident_bytes();
    rtts = round_trips_during(relay->url(), [&] {
      auto c = run(relay_connect(relay->url()));
      if (c) (void)run(c->write_text(nested));
      // The write may finish before the relay has dealt with the text. Waiting keeps the pinger
      // running for that time, so a stall can show in the round trips.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    // Converted to double before subtracting, because resident memory can also shrink and an
    // unsigned difference would wrap round.
    growth = static_cast<double>(resident_bytes()) - static_cast<double>(before);
  }
  state.counters["rss_growth_mib"] = growth / (1024.0 * 1024.0);
  // The maximum, not a percentile: one text may delay just one or two pings, which p99 could hide
  // among many fast ones.
  state.counters["rtt_max_ms"] = rtts.empty() ? 0 : *std::max_element(rtts.begin(), rtts.end());
}

void BM_IdleHosts(benchmark::State& state) {
  start_runtime(6);
  auto relay = start_relay(0, "idle");
  if (!relay) return state.SkipWithError("Relay startet nicht");
  // Holding the pointers keeps the 1,100 connections open during the measurement; they are closed
  // at the end.
  std::vector<std::shared_ptr<RelayConnection>> idle;
  for (int i = 0; i < 1100; ++i) {
    auto c = run(relay_connect(relay->url()));
    if (!c) return state.SkipWithError("zu wenige Verbindungen");
    idle.push_back(std::make_shared<RelayConnection>(std::move(*c)));
    run(idle.back()->write_text(nlohmann::json{{"t", "host_register"}, {"secret", secret_for(5000 + i)}}.dump()));
    next_text(*idle.back());
  }
  double ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The time covers two connects, the registration and both pairing notices. It is taken before
    // close_pairs, so connect_ms leaves out the closing, unlike the benchmark's own time.
    auto pairs = make_pairs(relay->url(), 1, 90000);
    if (pairs.empty()) return state.SkipWithError("kein Paar");
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    close_pairs(pairs);
  }
  state.counters["connect_ms"] = ms;
  for (auto& c : idle) run(c->close());
}

// The argument, iteration count and real time all enter the reported name, as in
// BM_RelayPairs/1/iterations:3/real_time. Changing them here means changing the lookups in main().
BENCHMARK(BM_RelayPairs)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TcpCopy)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RelayLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Registrations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NestedText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleHosts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Returns 0 for a benchmark that did not run, for instance because of a filter; the checks below
  // then skip its line and never divide by zero.
  auto time_of = [&](const char* name) {
    auto it = reporter.times.find(name);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  for (const char* t : {"1", "2"}) {
    // The relay and the copier are compared at the same thread count. If the copier takes 400 ms
    // and the relay 800 ms, the share printed is 0.50.
    double relay = time_of(fmt::format("BM_RelayPairs/{}/iterations:3/real_time", t).c_str());
    double copy = time_of(fmt::format("BM_TcpCopy/{}/iterations:3/real_time", t).c_str());
    if (relay > 0 && copy > 0)
      std::printf("Relay %s Thread(s), 100 Paare beide Richtungen vs. TCP-Kopie: Anteil %.2f\n", t, copy / relay);
  }
  // Time with one thread over time with two: 900 ms against 500 ms prints 1.80, and 1.00 would
  // mean that the second thread gained nothing.
  double one = time_of("BM_RelayPairs/1/iterations:3/real_time");
  double two = time_of("BM_RelayPairs/2/iterations:3/real_time");
  if (one > 0 && two > 0) std::printf("Relay 2 Threads vs. 1 Thread: Faktor %.2f\n", one / two);
  benchmark::Shutdown();
  // Must precede _Exit, which ends the process without flushing stdio or running static
  // destructors.
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's threads run on
}
