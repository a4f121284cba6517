// Floods against the local server in-process, over loopback only, bounded in count and time:
//  - 20,000 quick connections to each port (relay, meetings, package), then how long each
//    port takes to answer one request;
//  - silent sockets held open on every port while a real client's round trip is measured;
//  - rejected 1 MiB bodies (a bad token on the account sync), RSS before, after and the
//    growth per 1,000 bodies;
//  - nested JSON login bodies (the server must live);
//  - meeting password guesses per second over the participants route and the signalling
//    join.
// Prints for each: CPU seconds and RSS of this process (server and clients together) before,
// during and after, and the round trip of a plain request against the one before the flood
// ("Anteil" = before / during; 1.0 = no slower). Counts come from the command line:
//   bench_server_flood_bench [connections=20000] [bodies=100000] [guess_seconds=5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/listener/http_faults.h"
#include "server/meetings/meet_api.h"
#include "server/meetings/meet_server.h"
#include "server/relay/relay_server.h"
#include "server/releases/update_routes.h"
#include "server/services/account_api.h"
#include "server/services/service_api.h"
#include "server/ws_raw.h"

namespace {

namespace fs = std::filesystem;
using namespace qx;
using Clock = std::chrono::steady_clock;

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) / (1024.0 * 1024.0);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// From 127.0.0.1 (the stranger) unless `source` names another loopback address (the real
// client: its own address, as it would have on the internet).
int connect_to(std::uint16_t port, int timeout_s = 5, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Status of one request on a fresh connection; 0 when none came.
int ask_status(std::uint16_t port, const std::string& request, const char* source = nullptr) {
  int fd = connect_to(port, 5, source);
  if (fd < 0) return 0;
  send_all(fd, request);
  char head[13] = {};
  ssize_t n = ::recv(fd, head, 12, MSG_WAITALL);
  ::close(fd);
  return n == 12 ? std::atoi(head + 9) : 0;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Milliseconds of one plain request of the real client (median of 5).
double round_trip_ms(std::uint16_t port, const std::string& target) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    int status = ask_status(port, get(target), "127.0.0.2");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    t.push_back(status ? ms : 1e9);
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

struct Servers {
  Servers() {
    dir = fs::temp_directory_path() / ("qx-flood-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "paket.bin", std::ios::binary) << std::string(1 << 20, 'p');
    server::UpdateServeOptions update;
    update.package = dir / "paket.bin";
    update.version = "9.9.9";
    update.feedback_log = dir / "feedback.log";
    updates = std::move(*server::UpdateServer::start("127.0.0.1", update));
    auto faults = std::make_shared<server::FaultBoard>();
    service = std::make_shared<server::ServiceApi>(faults);
    accounts = std::make_shared<server::AccountApi>(std::map<std::string, std::string>{{"anna", "pw"}}, faults);
    auto routes = updates->routes();
    for (auto& r : service->routes()) routes.push_back(std::move(r));
    for (auto& r : accounts->routes()) routes.push_back(std::move(r));
    server::ServerOptions options;
    options.relay = {"127.0.0.1", 0};
    options.state_file = dir / "devices.json";
    relay = std::move(*server::RelayServer::start(options, std::move(routes)));
    auto hub = std::make_shared<server::SignalHub>();
    hub->add_room({"100", "R", "geheim"});
    meet_api = std::make_shared<server::MeetApi>(faults);
    meet = std::move(*server::MeetServer::start({"127.0.0.1", 0}, meet_api, 2, hub));
    auto url = updates->package_url();
    package_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  ~Servers() {
    meet.reset();
    relay.reset();
    updates.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<server::UpdateServer> updates;
  std::shared_ptr<server::ServiceApi> service;
  std::shared_ptr<server::AccountApi> accounts;
  std::unique_ptr<server::RelayServer> relay;
  std::shared_ptr<server::MeetApi> meet_api;
  std::unique_ptr<server::MeetServer> meet;
  std::uint16_t package_port = 0;
};

struct Probe {
  std::uint16_t port;
  std::string name, target;
};

void report(const char* what, double cpu0, double rss0, double cpu1, double rss1, double seconds) {
  std::printf("%-34s CPU %.2f s in %.1f s (%.0f %%), RSS %.1f -> %.1f MiB\n", what, cpu1 - cpu0, seconds,
              seconds > 0 ? 100.0 * (cpu1 - cpu0) / seconds : 0.0, rss0, rss1);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int bodies = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int guess_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  Servers s;
  const Probe probes[] = {{s.relay->port(), "relay", "/qx/online?ids=1"},
                          {s.meet->port(), "meetings", "/api/meetings"},
                          {s.package_port, "package", "/pkg/quorvantel-9.9.9"}};
  std::map<std::string, double> before;
  for (const auto& p : probes) {
    before[p.name] = round_trip_ms(p.port, p.target);
    std::printf("round trip before, %-9s %.2f ms\n", p.name.c_str(), before[p.name]);
  }

  // 1. Quick connections: opened and closed at once, 4 threads per port.
  for (const auto& p : probes) {
    const double cpu0 = cpu_seconds(), rss0 = rss_mib();
    auto start = Clock::now();
    std::atomic<int> left{connections};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (left.fetch_sub(1) > 0) {
          int fd = connect_to(p.port);
          if (fd >= 0) ::close(fd);
        }
      });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    report(("quick connections, " + p.name).c_str(), cpu0, rss0, cpu_seconds(), rss_mib(), secs);
    for (const auto& q : probes) {
      auto t0 = Clock::now();
      int status = ask_status(q.port, get(q.target), "127.0.0.2");
      std::printf("  afterwards %-9s answers %d in %.1f ms\n", q.name.c_str(), status,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }

  // 2. Silent sockets held on every port while a real client asks.
  {
    const double cpu0 = cpu_seconds(), rss0 = rss_mib();
    auto start = Clock::now();
    std::vector<int> held;
    for (const auto& p : probes)
      for (int i = 0; i < 2000; ++i)
        if (int fd = connect_to(p.port); fd >= 0) held.push_back(fd);
    for (const auto& p : probes) {
      const double during = round_trip_ms(p.port, p.target);
      std::printf("silent sockets (%zu held): %-9s round trip %.2f ms, Anteil %.2f\n", held.size(), p.name.c_str(),
                  during, before[p.name] / during);
    }
    for (int fd : held) ::close(fd);
    report("silent sockets", cpu0, rss0, cpu_seconds(), rss_mib(),
           std::chrono::duration<double>(Clock::now() - start).count());
  }

  // 3. Rejected 1 MiB bodies: a bad token on the account sync, kept-alive, 4 threads.
  {
    const std::string body(1 << 20, 'x');
    const std::string request = "POST /qx/account/data?token=falsch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const double cpu0 = cpu_seconds(), rss0 = rss_mib();
    auto start = Clock::now();
    std::atomic<int> left{bodies}, rejected{0};
    double during = 0;
    std::thread asker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      during = round_trip_ms(s.relay->port(), "/qx/online?ids=1");
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        int fd = -1;
        std::string reply;
        char buf[4096];
        while (left.fetch_sub(1) > 0) {
          if (fd < 0) fd = connect_to(s.relay->port());
          if (fd < 0 || !send_all(fd, request)) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            continue;
          }
          reply.clear();
          // Up to the end of the short body of the answer.
          while (reply.find("\r\n\r\n") == std::string::npos || reply.find("}") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
          }
          if (reply.starts_with("HTTP/1.1 401")) ++rejected;
          else {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd >= 0) ::close(fd);
      });
    for (auto& t : threads) t.join();
    asker.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report("rejected 1 MiB bodies", cpu0, rss0, cpu_seconds(), rss_mib(), secs);
    std::printf("  %d of %d rejected with 401; RSS after minus before %.1f MiB; round trip during %.2f ms, Anteil %.2f\n",
                rejected.load(), bodies, rss_mib() - rss0, during, before["relay"] / during);
  }

  // 4. Nested JSON logins of 200 kB.
  {
    const std::string deep = "{\"username\":" + std::string(200000, '[');
    int answered400 = 0;
    for (int i = 0; i < 200; ++i) answered400 += ask_status(s.relay->port(), post("/qx/account/login", deep)) == 400;
    std::printf("nested JSON logins: %d of 200 answered 400; relay round trip after %.2f ms\n", answered400,
                round_trip_ms(s.relay->port(), "/qx/online?ids=1"));
  }

  // 5. Password guesses over the participants route, kept-alive from one address.
  {
    auto created = s.meet_api->handle({"POST", "/api/meeting", "{}", "127.0.0.2"});
    const std::string id = nlohmann::json::parse(created.body)["id"];
    const std::string req = "GET /api/meeting/" + id + "/teilnehmer?pass=falsch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<int> checked{0}, refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        int fd = connect_to(s.meet->port(), 2);
        char buf[2048];
        while (!stop) {
          if (fd < 0) fd = connect_to(s.meet->port(), 2);
          if (fd < 0 || !send_all(fd, req)) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            ::close(fd);
            fd = -1;
            continue;
          }
          std::string head(buf, static_cast<std::size_t>(n));
          if (head.starts_with("HTTP/1.1 403")) ++checked;
          else if (head.starts_with("HTTP/1.1 429")) ++refused;
        }
        if (fd >= 0) ::close(fd);
      });
    std::this_thread::sleep_for(std::chrono::seconds(guess_seconds));
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("password guesses, participants route: %d checked in %d s (%.2f/s), %d refused unchecked\n",
                checked.load(), guess_seconds, checked.load() / static_cast<double>(guess_seconds), refused.load());
  }

  // 6. Password guesses over the signalling join: a fresh WebSocket per guess, 8 threads.
  {
    const std::string join =
        nlohmann::json{{"t", "join"}, {"room", "100"}, {"name", "x"}, {"pass", "falsch"}}.dump();
    std::atomic<int> checked{0}, refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        while (!stop) {
          qx::testing::RawWs ws(s.meet->port(), "/ws");
          if (!ws.open() || !ws.send_text(join)) continue;
          auto reply = ws.next_text();
          if (!reply) continue;
          if (reply->find("Falsches Meeting-Passwort") != std::string::npos) ++checked;
          else if (reply->find("Zu viele Fehlversuche") != std::string::npos) ++refused;
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(guess_seconds));
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("password guesses, signalling join: %d checked in %d s (%.2f/s), %d refused unchecked\n",
                checked.load(), guess_seconds, checked.load() / static_cast<double>(guess_seconds), refused.load());
  }
  return 0;
}
