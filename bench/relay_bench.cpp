// Relay forwarding throughput: 64 KiB binary frames one way through the local relay (real
// client connections on loopback), against a plain loopback TCP copy of the same bytes.
// Prints the ratio at the end ("Anteil" = baseline time / relay time; 1.0 = as fast).
#include "bench_report.h"
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net.h"
#include "core/runtime.h"
#include "server/relay/relay_server.h"

namespace {

using namespace qx;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t FRAME = 64 * 1024;
constexpr int FRAMES_PER_ITERATION = 256;  // 16 MiB

// Starts the coroutine on the shared runtime and blocks the calling thread until it ends. An
// exception inside the coroutine is rethrown here by the future. Call it from benchmark threads,
// not from a runtime thread, which would be blocked while the coroutine may need it.
template <class T>
T run(asio::awaitable<T> aw) {
  return asio::co_spawn(runtime(), std::move(aw), asio::use_future).get();
}

asio::awaitable<bool> send_all(std::shared_ptr<RelayConnection> conn, int frames) {
  std::vector<std::uint8_t> frame(FRAME, 0x5A);
  frame[0] = 0x10;
  for (int i = 0; i < frames; ++i)
    if (!co_await conn->write_binary(frame)) co_return false;
  co_return true;
}

// Checks the kind and size of each frame, not its content or order. The first text message, closed
// connection or wrong size ends it with false.
asio::awaitable<bool> receive_all(std::shared_ptr<RelayConnection> conn, int frames) {
  for (int i = 0; i < frames; ++i) {
    auto m = co_await conn->read();
    auto* b = std::get_if<RelayBinary>(&m);
    if (!b || b->data.size() != FRAME) co_return false;
  }
  co_return true;
}

// Anything but a text message becomes an empty string, which the JSON check at registration then
// turns down.
std::string next_text(RelayConnection& c) {
  auto m = run(c.read());
  auto* t = std::get_if<RelayText>(&m);
  return t ? t->text : std::string();
}

void BM_RelayForward(benchmark::State& state) {
  start_runtime();
  server::ServerOptions options;
  // Port 0 lets the system choose a free port, so clients must take the address from url().
  options.relay = {"127.0.0.1", 0};
  options.state_file = std::filesystem::temp_directory_path() / "qx-relay-bench-devices.json";
  auto server = server::RelayServer::start(options);
  if (!server) return state.SkipWithError(server.error().c_str());

  auto host_r = run(relay_connect((*server)->url()));
  auto viewer_r = run(relay_connect((*server)->url()));
  if (!host_r || !viewer_r) return state.SkipWithError("keine Relay-Verbindung");
  auto host = std::make_shared<RelayConnection>(std::move(*host_r));
  auto viewer = std::make_shared<RelayConnection>(std::move(*viewer_r));
  run(host->write_text(nlohmann::json{{"t", "host_register"}, {"secret", std::string(64, 'b')}, {"name", "bench"}}.dump()));
  // The false switches parse exceptions off: bad input gives a discarded value, for which
  // is_object() is false.
  auto reg = nlohmann::json::parse(next_text(*host), nullptr, false);
  if (!reg.is_object() || !reg.contains("id")) return state.SkipWithError("nicht registriert");
  run(viewer->write_text(nlohmann::json{{"t", "connect"}, {"id", reg["id"]}}.dump()));
  // Both notices must be read before the timed loop. Left in the queue, the host's text would be
  // the first message receive_all sees and would fail the run.
  next_text(*viewer);  // paired
  next_text(*host);    // incoming

  for (auto _ : state) {
    // The receiver is started first and runs alongside the sender, so frames are drained while
    // this thread waits for send_all.
    auto rx = asio::co_spawn(runtime(), receive_all(host, FRAMES_PER_ITERATION), asio::use_future);
    bool sent = run(send_all(viewer, FRAMES_PER_ITERATION));
    if (!sent || !rx.get()) return state.SkipWithError("Weiterleitung fehlgeschlagen");
  }
  // One direction only: 256 x 65,536 = 16,777,216 bytes per iteration, the same count as in the
  // baseline.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * FRAMES_PER_ITERATION * FRAME);
  run(viewer->close());
  run(host->close());
  std::filesystem::remove(options.state_file);
}

void BM_LoopbackTcpCopy(benchmark::State& state) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  client.set_option(tcp::no_delay(true));
  std::vector<char> out(FRAME, 0x5A), in(FRAME);
  for (auto _ : state) {
    // The reader needs its own thread, because a blocking write of 16 MiB would stall once the
    // socket buffers are full. asio::read returns only with a full buffer, so 256 reads take
    // exactly what was written and nothing spills into the next iteration.
    std::thread reader([&] {
      for (int i = 0; i < FRAMES_PER_ITERATION; ++i) asio::read(server, asio::buffer(in));
    });
    for (int i = 0; i < FRAMES_PER_ITERATION; ++i) asio::write(client, asio::buffer(out));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * FRAMES_PER_ITERATION * FRAME);
}

// Real time is used because the work happens on other threads. These settings become part of the
// reported name that main() looks up.
BENCHMARK(BM_RelayForward)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LoopbackTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys must match the registered names with their suffixes. A benchmark left out by a filter
  // is simply not found, and the ratio is not printed.
  auto relay = reporter.times.find("BM_RelayForward/min_time:3.000/real_time");
  auto tcp_copy = reporter.times.find("BM_LoopbackTcpCopy/min_time:3.000/real_time");
  if (relay != reporter.times.end() && tcp_copy != reporter.times.end() && relay->second > 0)
    std::printf("\nRelay-Weiterleitung 64 KiB vs. TCP-Kopie auf loopback: Anteil %.2f\n", tcp_copy->second / relay->second);
  benchmark::Shutdown();
  // _Exit does not flush stdio buffers, so this must come first.
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's threads run on
}
