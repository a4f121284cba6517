// The direct path on loopback: how long the path takes to come up once both sides know the
// other's candidates, how long loss takes to notice, and the throughput of fragmented,
// sealed and reassembled messages against plain loopback UDP carrying the same bytes in
// large unsealed datagrams (the baseline, measured in the same run).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/p2p.h"
#include "core/p2p_async.h"
#include "core/runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

qx::Key32 bench_key() {
  qx::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Two channels on loopback with their tasks; the viewer's receiver counts messages.
struct Pair {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> viewer_stop = std::make_shared<std::atomic<bool>>(false);
  qx::DirectChannelHandle host, viewer;
  std::mutex mutex;
  std::condition_variable arrived;
  std::uint64_t messages = 0;
  std::atomic<int> losses{0};

  explicit Pair(qx::DirectTimings timings = {}) {
    ::unsetenv("QX_NOP2P");
    qx::start_runtime();
    host = *qx::open_p2p_channel(bench_key(), qx::PathRole::Host, stop, timings);
    viewer = *qx::open_p2p_channel(bench_key(), qx::PathRole::Viewer, viewer_stop, timings);
  }
  void start() {
    qx::spawn_direct_path_tasks(host, {}, [](qx::Bytes) {}, {});
    qx::spawn_direct_path_tasks(
        viewer, {},
        [this](qx::Bytes) {
          std::lock_guard lock(mutex);
          ++messages;
          arrived.notify_all();
        },
        [this] { losses.fetch_add(1); });
  }
  void connect() {
    qx::set_remote_candidates(*host, {"127.0.0.1:" + std::to_string(qx::local_port(*viewer))});
    qx::set_remote_candidates(*viewer, {"127.0.0.1:" + std::to_string(qx::local_port(*host))});
  }
  bool both_up(std::chrono::milliseconds limit = 5s) {
    return wait_for([&] { return host->up.load() && viewer->up.load(); }, limit);
  }
  bool wait_messages(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return messages >= n; });
  }
  ~Pair() {
    stop->store(true);
    viewer_stop->store(true);
    std::this_thread::sleep_for(1100ms);  // the tasks look at stop within a second
  }
};

// Candidates known on both sides (tasks already running) until both paths are up.
void BM_PathUp(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    pair.start();
    std::this_thread::sleep_for(300ms);  // the watchdogs idle without candidates
    const auto t0 = Clock::now();
    pair.connect();
    if (!pair.both_up()) return state.SkipWithError("Weg kam nicht hoch");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_PathUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The viewer falls silent (its tasks end): time from the last datagram the host heard until
// its watchdog reports the path lost.
void BM_PathLossDetected(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    std::atomic<bool> lost{false};
    Clock::time_point lost_at;
    qx::spawn_direct_path_tasks(pair.host, [&](bool up, std::uint32_t) {
      if (!up && !lost) {
        lost_at = Clock::now();
        lost = true;
      }
    }, {}, {});
    qx::spawn_direct_path_tasks(pair.viewer, {}, {}, {});
    pair.connect();
    if (!pair.both_up()) return state.SkipWithError("Weg kam nicht hoch");
    pair.viewer_stop->store(true);
    if (!wait_for([&] { return lost.load(); }, 10s)) return state.SkipWithError("Verlust nicht erkannt");
    state.SetIterationTime(std::chrono::duration<double>(lost_at - pair.host->last_answer.get()).count());
  }
}
BENCHMARK(BM_PathLossDetected)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// A fragment whose partner never comes: time until the receiver's loss action runs.
void BM_FragmentLossDetected(benchmark::State& state) {
  Pair pair;
  pair.start();
  const auto to_viewer = *qx::parse_socket_addr("127.0.0.1:" + std::to_string(qx::local_port(*pair.viewer)));
  std::uint32_t id = 100;
  for (auto _ : state) {
    const int before = pair.losses.load();
    const qx::Bytes message(2400, 0x5A);
    const qx::Bytes fragment = qx::encode_fragment(id++, 0, 2, message);
    const auto t0 = Clock::now();
    (void)qx::send_datagram(*pair.host->socket, to_viewer, qx::seal_frame(*pair.host->cipher, fragment));
    if (!wait_for([&] { return pair.losses.load() > before; }, 3s)) return state.SkipWithError("kein Verlust gemeldet");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_FragmentLossDetected)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Messages of state.range(0) bytes over the up path, each waited for before the next.
void BM_DirectMessages(benchmark::State& state) {
  Pair pair;
  pair.start();
  pair.connect();
  if (!pair.both_up()) return state.SkipWithError("Weg kam nicht hoch");
  const qx::Bytes message(static_cast<std::size_t>(state.range(0)), 0xA5);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!qx::send_direct_message(*pair.host, message)) return state.SkipWithError("nicht gesendet");
    ++sent;
    if (!pair.wait_messages(sent, 2s)) return state.SkipWithError("Nachricht verloren (Empfangspuffer?)");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DirectMessages)->Arg(100 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Baseline: the same bytes as plain loopback UDP, unsealed, in datagrams of range(1) bytes
// (60,000: the unfragmented baseline; 1,200: the same datagram count as the path), each unit
// waited for before the next.
void BM_PlainUdpBaseline(benchmark::State& state) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 4 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  const std::size_t chunk = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> data(total, 0xA5), buf(65536);
  for (auto _ : state) {
    for (std::size_t off = 0; off < total; off += chunk)
      ::sendto(tx, data.data() + off, std::min(chunk, total - off), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::size_t got = 0;
    while (got < total) {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return state.SkipWithError("Basis: Datagramm verloren");
      auto n = ::recv(rx, buf.data(), buf.size(), 0);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_PlainUdpBaseline)
    ->ArgsProduct({{100 << 10, 256 << 10, 1 << 20}, {60000, 1200}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
