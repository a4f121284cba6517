// The local meeting server's figures: forwarding cost for four participants sending Opus and
// 720p at 15 fps (CPU of the server's media thread per second), and the memory 50 idle
// participants take (signalling only; server and clients in one process).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meet/relay_client.h"
#include "server/meetings/meet_media.h"
#include "server/meetings/meet_server.h"

namespace qx::meet {
namespace {

using namespace std::chrono_literals;
using test::Client;

// Resident memory of the whole process, read from the Linux proc file system, which reports it in
// KiB. Gives 0 when the file cannot be opened or has no such line.
long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// The meeting server on loopback with one room "100"; nothing (and the benchmark skipped,
// saying why) when it cannot start.
std::unique_ptr<server::MeetServer> start_server(const std::shared_ptr<server::SignalHub>& hub, benchmark::State& state) {
  // The third field is the room's password; the idle participants below must present the same one.
  hub->add_room({"100", "Runde", "geheim"});
  // Port 0 takes any free port. The hub stays shared with the caller, which can then ask it who
  // has joined.
  auto started = server::MeetServer::start({"127.0.0.1", 0}, nullptr, 2, hub);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return nullptr;
  }
  return std::move(*started);
}

// One iteration is one whole meeting: four clients join, run for 3 s to settle and are then
// measured for 5 s. The result is in the counters, not in the iteration time.
void BM_ForwardingFourParticipants(benchmark::State& state) {
  ::setenv("QX_RTC_HOST", "127.0.0.1", 1);
  for (auto _ : state) {
    auto hub = std::make_shared<server::SignalHub>();
    auto started = start_server(hub, state);
    // The benchmark is already marked as skipped by start_server; leaving the loop keeps the rest
    // of the body from running without a server.
    if (!started) break;
    auto& srv = *started;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      auto c = std::make_unique<Client>();
      c->name = "P" + std::to_string(i);
      // Each client gets its own tone and colour: 500, 750, 1000 and 1250, with red at 0, 60, 120
      // and 180.
      c->tone = 500.0 + 250 * i;
      c->red = static_cast<std::uint8_t>(60 * i);
      c->width = 1280;
      c->height = 720;
      if (!c->start(srv.url())) {
        state.SkipWithError("Teilnehmer konnte nicht beitreten");
        return;
      }
      clients.push_back(std::move(c));
    }
    // Serves all four clients from this thread. They are pumped about every 2 ms, and media goes
    // out every 66 ms, close to 15 pictures per second, from clients that have their answer.
    auto pump_for = [&](std::chrono::milliseconds span) {
      auto until = std::chrono::steady_clock::now() + span;
      auto next = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() < until) {
        for (auto& c : clients) c->pump();
        if (std::chrono::steady_clock::now() >= next) {
          next += 66ms;
          for (auto& c : clients)
            if (c->answered) c->send_media(true);
        }
        std::this_thread::sleep_for(2ms);
      }
    };
    // Joining and connection setup fall into this stretch and stay out of the difference taken
    // below.
    pump_for(3000ms);
    auto before = srv.media()->counters();
    auto t = std::chrono::steady_clock::now();
    pump_for(5000ms);
    auto after = srv.media()->counters();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    // Counts only the server's media thread, so the clients in the same process do not distort it.
    // 50,000,000 ns over 5 s is 50 ms / 5 = 10 ms per second, one percent of a core.
    double cpu_ms_per_s = static_cast<double>(after.thread_cpu_ns - before.thread_cpu_ns) / 1e6 / secs;
    state.counters["cpu_ms_per_s"] = cpu_ms_per_s;
    state.counters["cpu_ms_per_s_each"] = cpu_ms_per_s / 4;
    state.counters["forwarded"] = static_cast<double>(after.frames_out - before.frames_out);
    std::printf("ZAHL Weiterleitung: %.1f ms CPU pro Sekunde fuer 4 Teilnehmer (%.1f je Teilnehmer), %llu Bilder/Pakete weiter\n",
                cpu_ms_per_s, cpu_ms_per_s / 4, static_cast<unsigned long long>(after.frames_out - before.frames_out));
  }
  ::unsetenv("QX_RTC_HOST");
}
// A single iteration, since each takes over eight seconds, and real time, since this thread mostly
// sleeps.
BENCHMARK(BM_ForwardingFourParticipants)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FiftyIdleParticipants(benchmark::State& state) {
  for (auto _ : state) {
    auto hub = std::make_shared<server::SignalHub>();
    auto started = start_server(hub, state);
    if (!started) break;
    auto& srv = *started;
    // Lets the server finish starting, so its own memory is already in the first reading.
    std::this_thread::sleep_for(200ms);
    long before = rss_kib();
    // Holds every connection open until the second reading; the memory of participants who had
    // left would not be measured.
    std::vector<SignalHandle> handles;
    for (int i = 0; i < 50; ++i) {
      auto h = start_signalling(srv.url(), "100", "geheim", "P" + std::to_string(i), "");
      if (!h) {
        state.SkipWithError(h.error().c_str());
        return;
      }
      handles.push_back(std::move(*h));
    }
    auto until = std::chrono::steady_clock::now() + 60s;
    // The hub's list is the proof that a participant has joined, as having a handle alone is not.
    // Waits at most 60 s; the check below then refuses a figure for fewer than 50.
    while (hub->participants("100").size() < 50 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    if (hub->participants("100").size() != 50) {
      state.SkipWithError("nicht alle 50 Teilnehmer sind beigetreten");
      return;
    }
    // Read while server and handles still exist. The difference covers both sides of all 50
    // connections.
    long with = rss_kib();
    state.counters["rss_kib"] = static_cast<double>(with - before);
    std::printf("ZAHL 50 Teilnehmer ohne Medien: RSS +%ld KiB (Server und Clients in einem Prozess)\n", with - before);
  }
}
BENCHMARK(BM_FiftyIdleParticipants)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::meet

BENCHMARK_MAIN();
