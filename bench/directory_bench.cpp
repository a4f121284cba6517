// Address-book figures:
//  - load, merge of a 200-device reply and save of a 200-entry book, against writing and
//    reading the same bytes through a plain temporary file and rename (the file work alone);
//  - a sync round trip with 200 devices against the local service in-process, against the
//    smallest exchange through the same client (a POST answered 401).
// Prints "Anteil" = baseline / measured time (1.0 = as fast as the baseline).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_report.h"
#include "directory/account.h"
#include "directory/address_book.h"
#include "directory/service_http.h"
#include "server/services/account_api.h"
#include "server/relay/relay_server.h"

namespace {

using namespace qx;

// Times address-book work on books of n made-up partners with consecutive ids and one shared time
// stamp. A single environment, built on first use, holds a temporary directory, an account service
// behind a relay on the loopback address, and a login token. The file benchmarks work below that
// directory and the sync benchmarks talk to that relay, so each needs env() before it touches the
// book or the network. main() prints baseline over measured time and leaves without tearing the
// environment down.
Book book_of(int n, std::uint64_t at) {
  Book b;
  for (int i = 0; i < n; ++i)
    b.entries.push_back(Partner{.id = std::to_string(100000000 + i), .name = "Rechner " + std::to_string(i),
                                .last = at, .count = 3, .group = "Team", .note = "Notiz", .at = at});
  return b;
}

struct Env {
  std::filesystem::path dir;
  std::shared_ptr<server::AccountApi> api;
  std::unique_ptr<server::RelayServer> relay;
  std::string token;
};

Env& env() {
  // Built once and never deleted, so the relay keeps serving for all benchmarks until the process
  // ends.
  static Env* e = [] {
    auto* e = new Env;
    char tmpl[] = "/tmp/qx-directory-bench.XXXXXX";
    // mkdtemp fills in the X's of tmpl. The variables set next point configuration and home into
    // this directory, away from the user's own, and must be set before any book is loaded or
    // saved.
    e->dir = mkdtemp(tmpl);
    ::setenv("QX_CONFIG", (e->dir / "cfg").c_str(), 1);
    ::setenv("HOME", (e->dir / "home").c_str(), 1);
    e->api = std::make_shared<server::AccountApi>(std::map<std::string, std::string>{{"anna", "pw"}});
    server::ServerOptions options;
    // Port 0 lets the system pick a free one, which is why later code asks the relay for its
    // url().
    options.relay = {"127.0.0.1", 0};
    options.state_file = e->dir / "relay.json";
    e->relay = std::move(*server::RelayServer::start(options, e->api->routes()));
    auto reply = http_post_json(http_base_from_relay(e->relay->url()) + "/account/login",
                                R"({"username":"anna","password":"pw"})");
    auto body = reply->body;
    // The searched text is 9 characters long, so at is the first character of the token. In
    // {"token":"abc"} the match is at 1, at is 10, the closing quote at 13, and the token is 3
    // characters.
    auto at = body.find("\"token\":\"") + 9;
    e->token = body.substr(at, body.find('"', at) - at);
    // Seed the account with 200 devices.
    (void)sync_address_book(e->relay->url(), e->token, to_sync_devices(book_of(200, 1000).entries));
    return e;
  }();
  return *e;
}

void BM_FileBaseline(benchmark::State& state) {
  env();
  // Serialized before the loop, so the baseline holds file work only.
  const std::string text = book_text(book_of(200, 1000));
  const auto file = env().dir / "plain.json";
  for (auto _ : state) {
    {
      // The block closes the stream, and so flushes it, before the rename puts the file in place.
      std::ofstream out(env().dir / "plain.json.tmp", std::ios::binary);
      out << text;
    }
    std::filesystem::rename(env().dir / "plain.json.tmp", file);
    std::ifstream in(file, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), {});
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_FileBaseline)->Unit(benchmark::kMicrosecond);

void BM_LoadMergeSave(benchmark::State& state) {
  // Needed before save_partners, as it redirects the configuration directory.
  env();
  save_partners(book_of(200, 1000));
  // The same 200 ids as the saved book with a later stamp, so the merge meets known partners and
  // doesn't grow the book.
  const auto reply = to_sync_devices(book_of(200, 2000).entries);
  for (auto _ : state) {
    Book b = load_partners();
    merge_sync_devices(b, reply);
    prune_partners(b);
    save_partners(b);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_LoadMergeSave)->Unit(benchmark::kMicrosecond);

void BM_SmallestExchange(benchmark::State& state) {
  const std::string url = http_base_from_relay(env().relay->url()) + "/account/data?token=x";
  for (auto _ : state) benchmark::DoNotOptimize(http_post_json(url, "{}"));
}
BENCHMARK(BM_SmallestExchange)->Unit(benchmark::kMicrosecond);

void BM_SyncRoundTrip200(benchmark::State& state) {
  // Identical to the devices env() seeded, so the account stays at 200, which the check in the
  // loop expects.
  const auto devices = to_sync_devices(book_of(200, 1000).entries);
  for (auto _ : state) {
    auto r = sync_address_book(env().relay->url(), env().token, devices);
    // Testing r first keeps a failed request from being dereferenced.
    if (!r || r->devices.size() != 200) state.SkipWithError("sync failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyncRoundTrip200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else because env() already sends requests.
  qx::http_global_init();
  benchmark::Initialize(&argc, argv);
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  // Both figures are needed; 200 us of file work against 400 us measured prints 0.50.
  if (t.count("BM_FileBaseline") && t.count("BM_LoadMergeSave"))
    std::printf("Buch laden+abgleichen+speichern (200): %.0f us, Anteil %.2f der reinen Dateiarbeit\n",
                t["BM_LoadMergeSave"], t["BM_FileBaseline"] / t["BM_LoadMergeSave"]);
  if (t.count("BM_SmallestExchange") && t.count("BM_SyncRoundTrip200"))
    std::printf("Abgleich mit 200 Geraeten: %.0f us, Anteil %.2f des kleinsten Austauschs\n", t["BM_SyncRoundTrip200"],
                t["BM_SmallestExchange"] / t["BM_SyncRoundTrip200"]);
  // _Exit runs no destructors or exit handlers and flushes no streams, so the printed lines must
  // be pushed out first.
  std::fflush(stdout);
  std::_Exit(0);
}
