// Every port of the local server against a stranger: nested JSON, oversized requests,
// prefix tricks, silent sockets and a process out of descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "raw_http.h"
#include "server/listener/http_faults.h"
#include "server/listener/http_listener.h"
#include "server/meetings/meet_api.h"
#include "server/meetings/meet_server.h"
#include "server/relay/relay_server.h"
#include "server/releases/update_routes.h"
#include "server/services/account_api.h"
#include "server/services/service_api.h"
#include "support/env_guard.h"

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The relay port with every service route, the meeting port and the package port.
struct AllPorts {
  // Starts three servers on the loopback address, all with the same limits. The update server
  // comes first because its routes also go into the relay server's list, next to those of the
  // service and account parts.
  explicit AllPorts(server::ListenerLimits limits = {}) {
    package = dir.path() / "paket.bin";
    // The temporary stream is closed at the end of this statement, so the package is complete on
    // disk before the update server is given its path.
    std::ofstream(package, std::ios::binary) << std::string(200000, 'p');
    server::UpdateServeOptions update;
    update.package = package;
    update.version = "9.9.9";
    update.feedback_log = dir.path() / "feedback.log";
    auto releases = server::UpdateServer::start("127.0.0.1", update, limits);
    EXPECT_TRUE(releases) << releases.error();
    updates = std::move(*releases);
    // One board is shared by the service, account and meeting parts.
    auto faults = std::make_shared<server::FaultBoard>();
    service = std::make_shared<server::ServiceApi>(faults);
    accounts = std::make_shared<server::AccountApi>(std::map<std::string, std::string>{{"anna", "pw"}}, faults);
    auto routes = updates->routes();
    for (auto& r : service->routes()) routes.push_back(std::move(r));
    for (auto& r : accounts->routes()) routes.push_back(std::move(r));
    server::ServerOptions options;
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // read back with port().
    options.relay = {"127.0.0.1", 0};
    options.state_file = dir.path() / "devices.json";
    options.listener = limits;
    auto started = server::RelayServer::start(options, std::move(routes));
    EXPECT_TRUE(started) << started.error();
    relay = std::move(*started);
    auto m = server::MeetServer::start({"127.0.0.1", 0}, std::make_shared<server::MeetApi>(faults), 2, nullptr, limits);
    EXPECT_TRUE(m) << m.error();
    meet = std::move(*m);
  }
  // Takes the port from the text after the last colon of the URL. stoi stops at the first
  // character that is no digit, so a path after the port does no harm.
  std::uint16_t package_port() const {
    auto url = updates->package_url();
    auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  }

  // Declared first and so destroyed last: the servers, which keep their files in this folder, are
  // gone before it.
  TempDir dir;
  fs::path package;
  std::unique_ptr<server::UpdateServer> updates;
  std::shared_ptr<server::ServiceApi> service;
  std::shared_ptr<server::AccountApi> accounts;
  std::unique_ptr<server::RelayServer> relay;
  std::unique_ptr<server::MeetServer> meet;
};

// Content-Length is sent even for an empty body, and "Connection: close" asks the server to end
// the connection after its reply, so a reader can simply read to the end.
std::string request(const std::string& method, const std::string& target, const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ListenerCore, DeepJsonOnEveryRouteAnswers400AndTheServerLives) {
  AllPorts ports;
  // Properly closed but 100000 levels deep. A parser that calls itself once per level could use up
  // the stack and take down this process, where the servers run too.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The second form starts as a plausible login object and is never closed, so it is both deep and
  // incomplete.
  const std::string deep_object = "{\"username\":" + std::string(100000, '[');
  struct Case {
    bool meet;
    const char* method;
    const char* target;
  } cases[] = {
      {false, "POST", "/qx/account/login"},       {false, "POST", "/qx/account/data?token=x"},
      {false, "POST", "/qx/setup/create?token=x"}, {false, "POST", "/qx/setup/claim"},
      {false, "POST", "/qx/setup/revoke?token=x"}, {false, "GET", "/qx/setup/inbox?token=x"},
      {false, "GET", "/qx/online?ids=1"},          {false, "POST", "/qx-feedback"},
      {false, "GET", "/qx/version"},               {true, "POST", "/api/meeting"},
      {true, "GET", "/api/meetings"},              {true, "GET", "/api/meeting/123456789/teilnehmer?pass=x"},
  };
  for (const auto& c : cases) {
    const auto port = c.meet ? ports.meet->port() : ports.relay->port();
    for (const auto* body : {&deep, &deep_object}) {
      // GET routes and routes with the made-up token "x" have to answer 400 as well, so the broken
      // body must be noticed before the token is judged.
      auto reply = raw_http(port, request(c.method, c.target, *body));
      EXPECT_EQ(reply.status, 400) << c.target;
    }
  }
  // Both ports still answer.
  EXPECT_EQ(raw_http(ports.relay->port(), request("POST", "/qx/account/login", R"({"username":"anna","password":"pw"})")).status, 200);
  EXPECT_EQ(raw_http(ports.meet->port(), get_request("/api/meetings")).status, 200);
  // The feedback log got nothing of it.
  EXPECT_FALSE(fs::exists(ports.dir.path() / "feedback.log"));
}

TEST(ListenerCore, OversizedBodyAndHeaderAreAnswered413And431OnEveryPort) {
  server::ListenerLimits limits;
  // The limits sit just below what is sent: 5000 body bytes against 4096, and a header with 4000
  // bytes of padding against 2048.
  limits.body_bytes = 4096;
  limits.header_bytes = 2048;
  AllPorts ports(limits);
  const std::string big_body(5000, 'x');
  const std::string big_header = "GET /qx/online?ids=1 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4000, 'h') +
                                 "\r\nConnection: close\r\n\r\n";
  // Each port gets the same two paths, whether it has such a route or not; size has to be judged
  // before the path, or a 404 could come back instead.
  for (auto port : {ports.relay->port(), ports.meet->port(), ports.package_port()}) {
    EXPECT_EQ(raw_http(port, request("POST", "/qx-feedback", big_body)).status, 413) << port;
    EXPECT_EQ(raw_http(port, big_header).status, 431) << port;
  }
}

TEST(ListenerCore, RoutesMatchExactPathsOnly) {
  AllPorts ports;
  // The name ends in the version that AllPorts sets, so both have to change together.
  const std::string pkg = "/pkg/quorvantel-9.9.9";
  struct Case {
    int which;  // 0 relay, 1 meet, 2 package
    std::string method, target;
    int status;
  } cases[] = {
      {0, "POST", "/qx-feedback", 200},
      {0, "POST", "/qx-feedbackXYZ", 404},
      {0, "POST", "/qx-feedback/x", 404},
      {0, "GET", "/qx/online?ids=1", 200},
      {0, "GET", "/qx/onlinefoo?ids=1", 404},
      {0, "GET", "/qx/version", 200},
      {0, "GET", "/qx/version/../version", 404},
      {0, "POST", "/qx/setup/claimX", 404},
      {1, "GET", "/api/meetings", 200},
      {1, "GET", "/api/meetingsX", 404},
      {2, "GET", pkg, 200},
      {2, "GET", "/pkg/../../etc/passwd", 404},
      {2, "GET", pkg + "/../../../etc/passwd", 404},
      {2, "GET", "/pkg/quorvantel-9.9.9x", 404},
      {2, "POST", pkg, 404},
  };
  for (const auto& c : cases) {
    const auto port = c.which == 0 ? ports.relay->port() : c.which == 1 ? ports.meet->port() : ports.package_port();
    const std::string body = c.method == "POST" ? "{}" : "";
    EXPECT_EQ(raw_http(port, request(c.method, c.target, body)).status, c.status) << c.target;
  }
  // The package comes whole.
  auto reply = raw_http(ports.package_port(), get_request(pkg));
  // Compares with the same 200000 bytes that AllPorts wrote, so a reply cut short after the first
  // blocks would fail here.
  EXPECT_EQ(body_of(reply), std::string(200000, 'p'));
}

// Seconds until the server closes a connection that never sends a byte; -1 when it stays.
bool dropped_when_silent(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A receive limit of 20 seconds, far above the server's 300 ms in the test below, keeps a server
  // that never closes from blocking the test for good.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Stays false when the connection fails or the receive ends in an error, so only a real close by
  // the server counts.
  bool dropped = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char c;
    dropped = ::recv(fd, &c, 1, 0) == 0;  // an orderly close, not our receive time limit
  }
  ::close(fd);
  return dropped;
}

TEST(ListenerCore, ASilentSocketIsDroppedAfterItsTimeLimitOnEveryPort) {
  server::ListenerLimits limits;
  // Shortened before AllPorts is built, because the servers receive the limits when they start.
  limits.read_timeout = 300ms;
  AllPorts ports(limits);
  for (auto port : {ports.relay->port(), ports.meet->port(), ports.package_port()})
    EXPECT_TRUE(dropped_when_silent(port)) << port;
}

TEST(ListenerCore, ConnectionsPastTheAddressCapAreClosedAtOnce) {
  server::ListenerLimits limits;
  limits.connections_per_address = 3;
  AllPorts ports(limits);
  for (auto port : {ports.meet->port(), ports.package_port()}) {
    // These connections send nothing; they only occupy the three places allowed for one address.
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      held.push_back(fd);
    }
    // The fourth is closed without an answer; once one is gone, a request goes through.
    EXPECT_EQ(raw_http(port, get_request("/api/meetings")).status, 0) << port;
    ::close(held.back());
    // The closed descriptor has to leave the list, or the loop at the end would close its number a
    // second time, when it may already belong to another socket.
    held.pop_back();
    int status = 0;
    // The server notices the closed connection in its own time, so the request is repeated up to
    // 100 times with 20 ms between tries, about 2 seconds of waiting.
    for (int i = 0; i < 100 && status == 0; ++i) {
      status = raw_http(port, get_request("/api/meetings")).status;
      if (status == 0) std::this_thread::sleep_for(20ms);
    }
    // Any status will do, since this only shows that the connection was let in; the path need not
    // exist on both ports.
    EXPECT_NE(status, 0) << port;
    for (int fd : held) ::close(fd);
  }
}

// Takes every free descriptor of the process until released.
struct DescriptorHog {
  // Opens until the system refuses. The number of rounds depends on the descriptor limit, which
  // the test lowers beforehand.
  DescriptorHog() {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        last_error = errno;
        break;
      }
      fds.push_back(fd);
    }
  }
  int last_error = 0;  // why the last open failed: EMFILE once every descriptor is taken
  // May be called more than once: the list is empty afterwards, so the destructor closes nothing
  // twice.
  void release() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  ~DescriptorHog() { release(); }
  std::vector<int> fds;
};

// The listening socket of a port in this process, found without opening a descriptor.
int listening_socket(std::uint16_t port, int below) {
  // Tries every descriptor number below the bound. Unused numbers and files such as /dev/null fail
  // in getsockname and are skipped, so the search works while no descriptor is free.
  for (int fd = 0; fd < below; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port)
      continue;
    // Connections accepted from a listener have the same local port, so the port alone is not
    // enough; SO_ACCEPTCONN is set only for the listening socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) return fd;
  }
  return -1;
}

// Asks without waiting. For a listening socket this means that a connection is waiting to be
// accepted; for a client it means that data or a close has arrived.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ListenerCore, OutOfDescriptorsEveryListenerPausesAndRecovers) {
  AllPorts ports;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // At most 4096 keeps the number of descriptors to fill small. Only the soft limit is lowered, so
  // the process may raise it again at the end.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Pair {
    std::uint16_t port;
    std::string target;
  } pairs[] = {{ports.relay->port(), "/qx/online?ids=1"},
               {ports.meet->port(), "/api/meetings"},
               {ports.package_port(), "/pkg/quorvantel-9.9.9"}};
  for (const auto& p : pairs) {
    // Client sockets made first; then nothing is left for the server's accept.
    std::vector<int> clients;
    // Creating a socket takes a descriptor, so the clients must exist before the hog takes the
    // rest; connecting them later needs no new one.
    for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    // Server and test share one process and so one descriptor table: what the hog takes is missing
    // for the server's accept.
    DescriptorHog hog;
    ASSERT_FALSE(hog.fds.empty());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(p.port);
    const std::string req = get_request(p.target);
    for (int fd : clients) {
      // The kernel completes the connection without the server calling accept, so connecting and
      // sending succeed even now.
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // the backlog takes it
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(300ms);  // the accept loop meets EMFILE meanwhile
    // It did: the process has no descriptor left, the connections still wait in the listening
    // socket's backlog, and no client has been answered.
    EXPECT_EQ(hog.last_error, EMFILE) << p.target;
    // The lowered limit also bounds the search, as the hog has filled the numbers below it.
    const int listener = listening_socket(p.port, static_cast<int>(low.rlim_cur));
    ASSERT_GE(listener, 0) << p.target;
    EXPECT_TRUE(readable(listener)) << p.target << ": the connections were accepted after all";
    for (int fd : clients) EXPECT_FALSE(readable(fd)) << p.target << ": answered without a descriptor";
    // From here on accept can succeed again, but no new connection arrives to wake the server; it
    // has to come back to the waiting ones by itself.
    hog.release();
    // Every waiting client is served once descriptors are free again.
    for (int fd : clients) {
      // If the listener never recovers, the receive gives up after 10 seconds and the test fails
      // without hanging.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char head[12] = {};
      // Waits for all 12 bytes: the 9 of "HTTP/1.1 " and the three digits of the status.
      ssize_t n = ::recv(fd, head, sizeof head, MSG_WAITALL);
      // Answered (the package port may have had no descriptor left for its file: 500).
      EXPECT_EQ(n, 12) << p.target;
      EXPECT_EQ(std::string(head, 9), "HTTP/1.1 ") << p.target;
      ::close(fd);
    }
    // A fresh request must now succeed fully, with 200, unlike the waiting ones, where any status
    // was enough.
    EXPECT_EQ(raw_http(p.port, get_request(p.target)).status, 200) << p.target;
  }
  // The limit belongs to the whole process, so it is put back for the tests that run afterwards.
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ListenerCore, RequestLogKeepsNoBodyAndOnlyTheNewestEntries) {
  server::FaultBoard board;
  // Five more than the log may hold, so the oldest five have to be dropped to keep the size at the
  // maximum.
  for (std::size_t i = 0; i < server::FaultBoard::kMaxLogged + 5; ++i)
    board.answer("online", server::HttpRequest{"POST", "/qx/online?token=geheim\r\nX", std::string(1000, 'b')},
                 server::HttpReply{});
  auto log = board.requests();
  ASSERT_EQ(log.size(), server::FaultBoard::kMaxLogged);
  // The entry gives the length of the body, 1000 bytes, in place of its text.
  EXPECT_EQ(log.back().size, 1000u);
  // All that follows "token=" is replaced, including the line break and the X after it, so neither
  // the token nor a forged extra line gets into the log.
  EXPECT_EQ(log.back().target, "/qx/online?token=***");
}

}  // namespace
}  // namespace qx::testing
