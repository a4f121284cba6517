// Service API figures against the local server in-process:
//  - a presence poll of 200 device numbers (one new HTTP connection, 200 answers parsed and
//    stored), its p50 and p99, against the smallest exchange through the same client
//    (GET of an empty meeting list);
//  - requests per second the meeting API serves (GET of a 12-meeting list over kept-alive
//    connections from 4 client threads), against a plain loopback echo of the same sizes.
// Run it under "taskset -c 0,1" for the 2-core figure. Prints "Anteil" = baseline / measured
// time per request (1.0 = as fast).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "directory/http_client.h"
#include "directory/presence.h"
#include "server/meetings/meet_server.h"
#include "server/relay/relay_server.h"
#include "server/services/service_api.h"

namespace {

using namespace qx;

struct Servers {
  std::shared_ptr<server::ServiceApi> service = std::make_shared<server::ServiceApi>();
  std::unique_ptr<server::RelayServer> relay;
  std::unique_ptr<server::MeetServer> meet;
  std::unique_ptr<server::MeetServer> empty_meet;
};

Servers& servers() {
  static Servers* s = [] {
    auto* s = new Servers;
    server::ServerOptions options;
    options.relay = {"127.0.0.1", 0};
    options.state_file =
        std::filesystem::temp_directory_path() / ("qx-service-bench-" + std::to_string(getpid()) + ".json");
    s->relay = std::move(*server::RelayServer::start(options, s->service->routes()));
    for (int i = 0; i < 200; ++i)
      s->service->set_presence(
          std::to_string(100000000 + i),
          server::DevicePresence{i % 2 == 0, "Rechner " + std::to_string(i), 1700000000});
    auto api = std::make_shared<server::MeetApi>();
    for (int i = 0; i < 12; ++i)
      api->handle(server::HttpRequest{"POST", "/api/meeting",
                                      nlohmann::json{{"titel", "Runde " + std::to_string(i)}}.dump()});
    s->meet = std::move(*server::MeetServer::start({"127.0.0.1", 0}, api, 2));
    s->empty_meet =
        std::move(*server::MeetServer::start({"127.0.0.1", 0}, std::make_shared<server::MeetApi>(), 1));
    return s;
  }();
  return *s;
}

std::mutex samples_mutex;
std::vector<double> presence_us;

void BM_PresencePoll200(benchmark::State& state) {
  auto p = std::make_shared<PresenceState>(servers().relay->url());
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(std::to_string(100000000 + i));
  set_presence_ids(*p, ids);
  std::vector<double> local;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!presence_poll(*p)) state.SkipWithError("poll failed");
    local.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::lock_guard lock(samples_mutex);
  presence_us.insert(presence_us.end(), local.begin(), local.end());
}

void BM_SmallestExchange(benchmark::State& state) {
  HttpRequest req;
  req.url = servers().empty_meet->url() + "/api/meetings";
  for (auto _ : state) {
    auto r = http_request(req);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
}

// A kept-alive client connection that sends one request and reads one reply at a time.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Sends the bytes and reads until `reply_size` bytes came (HTTP: read to the end of the body).
  bool exchange(const std::string& out, bool http, std::size_t reply_size = 0) {
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
    std::string in;
    char buf[16384];
    std::size_t want = reply_size;
    for (;;) {
      if (http && want == 0) {
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          if (cl == std::string::npos) return false;
          want = end + 4 + std::stoul(in.substr(cl + 16));
        }
      }
      if (want && in.size() >= want) return true;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

const std::string kListRequest = "GET /api/meetings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::size_t list_reply_size() {
  static std::size_t size = [] {
    // One exchange to learn the reply size for the echo baseline.
    std::size_t n = 0;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(servers().meet->port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = "GET /api/meetings HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[16384];
      for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) n += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return n;
  }();
  return size;
}

void BM_MeetingList(benchmark::State& state) {
  Conn c(servers().meet->port());
  if (!c.ok()) state.SkipWithError("connect failed");
  for (auto _ : state)
    if (!c.exchange(kListRequest, true)) state.SkipWithError("exchange failed");
  state.SetItemsProcessed(state.iterations());
}

// The baseline: a plain loopback server that answers every request with as many bytes as
// the meeting list takes, one thread per connection.
class EchoServer {
 public:
  EchoServer(std::size_t reply) : reply_(reply, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) <= 0) break;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
};

void BM_LoopbackEcho(benchmark::State& state) {
  static EchoServer* echo = new EchoServer(list_reply_size());
  Conn c(echo->port());
  std::size_t want = list_reply_size();
  for (auto _ : state)
    if (!c.exchange(kListRequest, false, want)) state.SkipWithError("exchange failed");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PresencePoll200)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_SmallestExchange)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MeetingList)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4)->MinTime(3.0);
BENCHMARK(BM_LoopbackEcho)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(4)->MinTime(3.0);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  http_global_init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qx::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const std::string& prefix) -> double {
    for (const auto& [name, t] : reporter.times)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  };
  double poll = find("BM_PresencePoll200"), smallest = find("BM_SmallestExchange");
  double list = find("BM_MeetingList"), echo = find("BM_LoopbackEcho");
  std::printf("\nPresence 200 Nummern: p50 %.0f us, p99 %.0f us (%zu Abfragen)\n",
              percentile(presence_us, 0.5), percentile(presence_us, 0.99), presence_us.size());
  if (poll > 0) std::printf("Presence 200 vs. kleinste Anfrage: Anteil %.2f\n", smallest / poll);
  // Requests per second: the items_per_second column of BM_MeetingList above.
  if (list > 0 && echo > 0) std::printf("Meeting-Liste vs. loopback-Echo: Anteil %.2f\n", echo / list);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);  // the servers' threads run on
}
