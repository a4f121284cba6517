// Download and check of a 100 MB package from the local server's package listener, against
// curl writing the same file to /dev/null in the same run.
// Prints the ratio at the end ("Anteil" = curl time / our time; 1.0 = as fast).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bench_report.h"
#include "directory/http_client.h"
#include "directory/installer.h"
#include "directory/release.h"
#include "server/releases/update_routes.h"

// POSIX leaves this declaration to the program. It hands curl our own environment, including any
// proxy settings.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPackageBytes = 100u * 1000 * 1000;

// Builds the package, serves it on loopback and keeps the parsed release data in `info`, from
// which the benchmarks take URL and size. Any step that leaves no server or no document aborts, as
// nothing could be measured then.
struct Fixture {
  fs::path dir;
  std::unique_ptr<qx::server::UpdateServer> server;
  qx::ReleaseInfo info;

  Fixture() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "qx-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    // A program of this machine followed by filler: the header check passes.
    std::ifstream in(fs::exists("/usr/bin/true") ? "/usr/bin/true" : "/bin/true", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::string filler(1 << 20, '\0');
    // Takes bits 24 to 31 of the product, giving varied bytes instead of one long run: i = 1 gives
    // 0x9E, i = 2 gives 0x3C.
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::ofstream out(dir / "package", std::ios::binary);
    out << bytes;
    // The last piece is cut so the file ends at exactly 100,000,000 bytes. After a 30,000-byte
    // program that means 95 whole fillers and one of 355,280 bytes.
    for (std::size_t n = bytes.size(); n < kPackageBytes; n += filler.size())
      out.write(filler.data(), static_cast<std::streamsize>(std::min(filler.size(), kPackageBytes - n)));
    // Closed before the server starts, so that it finds the whole file and not one with its end
    // still in our buffer.
    out.close();
    qx::server::UpdateServeOptions options;
    options.package = dir / "package";
    options.version = "9.0.0";
    auto started = qx::server::UpdateServer::start("127.0.0.1", options);
    if (!started) std::abort();
    server = std::move(*started);
    // Calls the first route's handler directly, without HTTP. This relies on the version document
    // staying first in routes().
    auto doc = qx::parse_release_document(server->routes().at(0).handler({"GET", "/qx/version", ""}).body);
    if (!doc) std::abort();
    info = *doc;
    fs::create_directory(dir / "bin");
  }
  ~Fixture() {
    // The server goes before the directory it serves from. The error_code form keeps a failed
    // removal from throwing out of the destructor.
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call. The benchmarks call it ahead of their loops, so writing the package
// isn't timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DownloadAndVerify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto path = qx::download_update_package(f.info, f.dir / "bin");
    if (!path) {
      state.SkipWithError(path.error().c_str());
      return;
    }
    // Deleting 100 MB is kept out of the figure, and the next iteration finds no finished package
    // in the directory.
    state.PauseTiming();
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.info.mac_size));
}

// Each iteration starts a new process, so curl's start-up and exit count in its time along with
// the transfer.
void BM_CurlToDevNull(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string url = f.info.mac_url;
    const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("curl not found");
      return;
    }
    int status = 0;
    // Without this wait only the spawn would be timed, and finished children would pile up as
    // zombies.
    waitpid(pid, &status, 0);
    // Also catches a curl that was started but couldn't fetch the file, whose short time would
    // spoil the ratio.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.info.mac_size));
}

// The client alone, body thrown away: what the transfer costs without digest and disk.
void BM_ClientOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto got = qx::http_stream(f.info.mac_url, [](std::string_view) { return true; });
    if (!got) state.SkipWithError(got.error().c_str());
  }
}
BENCHMARK(BM_ClientOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The fixed count becomes part of the reported name; main() looks up "iterations:5", so change
// both together.
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  qx::http_global_init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times.find("BM_DownloadAndVerify/iterations:5/real_time");
  auto curl = reporter.times.find("BM_CurlToDevNull/iterations:5/real_time");
  // curl at 50 ms and ours at 100 ms print 0.50. If a filter left one of the two out, no ratio is
  // printed.
  if (ours != reporter.times.end() && curl != reporter.times.end() && ours->second > 0)
    std::printf("\nPaket 100 MB laden und pruefen vs. curl nach /dev/null: Anteil %.2f\n", curl->second / ours->second);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);
}
