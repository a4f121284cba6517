// quorvantel-server as a process: out of descriptors it neither spins nor locks clients out
// for long; its command line and start-up messages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "raw_http.h"
#include "server_binary.h"
#include "relay_fixture.h"

namespace qx::testing {
namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output and error
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Starts the server with at most `files` open descriptors (0: unchanged).
std::unique_ptr<Child> spawn(const std::vector<std::string>& args, rlim_t files = 0) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  std::string path = server_binary().string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto child = std::make_unique<Child>();
  child->pid = fork();
  if (child->pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (files) {
      rlimit lim{files, files};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  child->out = fds[0];
  return child;
}

std::string read_line(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + kHang;
  char c = 0;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// CPU time (user + system) the process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  std::istringstream fields(text.substr(close_paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// A TCP connection to 127.0.0.1:port that never sends a byte.
int idle_connection(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ServerUnderLoad, OutOfDescriptorsItPausesAndLetsClientsInOnceIdleOnesAreClosed) {
  if (server_binary_missing()) return;
  start_runtime();
  TempDir dir;
  auto child = spawn({"--relay", "127.0.0.1:0", "--state", (dir / "devices.json").string(), "--threads", "2",
                      "--login-timeout", "1500", "--max-connections-per-address", "100000"},
                     48);
  ASSERT_TRUE(child && child->pid > 0);
  std::string line = read_line(child->out);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(relay: ws://127\.0\.0\.1:(\d+)/qx/ws)"))) << line;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));

  // More idle connections than the server has descriptors: the rest wait in its backlog.
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) {
    int fd = idle_connection(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  auto cpu_before = cpu_time(child->pid);
  auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  auto cpu_used = cpu_time(child->pid) - cpu_before;
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  // Retrying accept at once would keep a core busy the whole time.
  EXPECT_LT(cpu_used.count(), wall.count() / 4) << "the accept loop spins";

  // The idle ones are closed after their login time; a real client then gets in.
  auto client = RelayClient::open(line.substr(std::string("relay: ").size()));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->register_host(secret_of('f')).size(), 9u);
  for (int fd : idle) close(fd);
  kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0);
}

// The limit switches reach the ports they name through the server's start-up: a request body
// and a JSON nesting past their switches are refused on the relay's port and on the meeting
// port, a second meeting within the minute and a second failed sign-in are refused.
TEST(ServerCommandLine, LimitSwitchesReachThePortsTheyName) {
  if (server_binary_missing()) return;
  TempDir dir;
  auto child = spawn({"--relay", "127.0.0.1:0", "--state", (dir / "devices.json").string(), "--meet", "127.0.0.1:0",
                      "--max-body-bytes", "200", "--max-json-depth", "3", "--meet-rooms-per-minute", "1",
                      "--login-failures-per-minute", "1"});
  ASSERT_TRUE(child && child->pid > 0);
  std::uint16_t relay_port = 0, meet_port = 0;
  for (int i = 0; i < 10 && (!relay_port || !meet_port); ++i) {
    const std::string line = read_line(child->out);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(^relay: ws://127\.0\.0\.1:(\d+)/)")))
      relay_port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    else if (std::regex_search(line, m, std::regex(R"(^meet: \w+://127\.0\.0\.1:(\d+))")))
      meet_port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    else if (line.empty())
      break;
  }
  ASSERT_NE(relay_port, 0);
  ASSERT_NE(meet_port, 0);

  const std::string long_body = R"({"titel":")" + std::string(250, 'x') + R"("})";
  const std::string deep_body = R"({"a":{"b":{"c":{}}}})";  // four levels
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"relay port: body past --max-body-bytes", relay_port, post_request("/qx/account/login", long_body), 413},
      {"relay port: nesting past --max-json-depth", relay_port, post_request("/qx/account/login", deep_body), 400},
      {"meeting port: body past --max-body-bytes", meet_port, post_request("/api/meeting", long_body), 413},
      {"meeting port: nesting past --max-json-depth", meet_port, post_request("/api/meeting", deep_body), 400},
      {"the first meeting of the minute", meet_port, post_request("/api/meeting", R"({"titel":"Runde"})"), 200},
      {"a second meeting within --meet-rooms-per-minute 1", meet_port,
       post_request("/api/meeting", R"({"titel":"Runde"})"), 429},
      {"a failed sign-in", relay_port, post_request("/qx/account/login", R"({"username":"x","password":"y"})"), 401},
      {"a second failed sign-in within --login-failures-per-minute 1", relay_port,
       post_request("/qx/account/login", R"({"username":"x","password":"y"})"), 429},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_http(c.port, c.request).status, c.status) << c.what;
}

// A TCP connection from `source` (a loopback address) to 127.0.0.1:port that never sends a byte.
int idle_connection_from(const char* source, std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The relay's and the meeting port of a server started with both on 127.0.0.1 (0 when its
// first lines do not say them).
std::pair<std::uint16_t, std::uint16_t> relay_and_meet_ports(int out) {
  std::smatch relay, meet;
  const std::string relay_line = read_line(out);
  const std::string meet_line = read_line(out);
  if (!std::regex_match(relay_line, relay, std::regex(R"(relay: ws://127\.0\.0\.1:(\d+)/qx/ws)")) ||
      !std::regex_match(meet_line, meet, std::regex(R"(meet: http://127\.0\.0\.1:(\d+))"))) {
    ADD_FAILURE() << "start-up lines: " << relay_line << " / " << meet_line;
    return {0, 0};
  }
  return {static_cast<std::uint16_t>(std::stoi(relay[1].str())), static_cast<std::uint16_t>(std::stoi(meet[1].str()))};
}

TEST(ServerUnderLoad, AFloodedPortLeavesDescriptorsForTheOthers) {
  if (server_binary_missing()) return;
  TempDir dir;
  // 400 descriptors; more idle connections to the meeting port than that, from four
  // addresses, each under the per-address cap. They stay for the whole test (long read limit).
  auto child = spawn({"--relay", "127.0.0.1:0", "--state", (dir / "devices.json").string(), "--threads", "2",
                      "--meet", "127.0.0.1:0", "--read-timeout-ms", "60000"},
                     400);
  ASSERT_TRUE(child && child->pid > 0);
  const auto [relay_port, meet_port] = relay_and_meet_ports(child->out);
  ASSERT_TRUE(relay_port && meet_port);

  std::vector<int> flood;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 120; ++i) {
      int fd = idle_connection_from(source, meet_port);
      ASSERT_GE(fd, 0) << source;
      flood.push_back(fd);
    }
  std::this_thread::sleep_for(500ms);  // the server takes what it takes of them

  // The relay port still answers (without the reserve it would wait for a descriptor).
  const auto online = raw_http(relay_port, get_request("/qx/online?ids=5"));
  EXPECT_EQ(online.status, 200) << online.text;

  // Once the flood is gone, the meeting port serves again.
  for (int fd : flood) close(fd);
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = raw_http(meet_port, get_request("/api/meetings")).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0);
}

// Descriptors the process holds open.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Sends a request on an open connection and reads the answer's status line (empty when the
// server closed the connection instead).
std::string status_line_on(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string text;
  char c = 0;
  while (text.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || read(fd, &c, 1) != 1) return "";
    text += c;
  }
  return text.substr(0, text.size() - 2);
}

TEST(ServerUnderLoad, TwoFloodedPortsStillAnswerANewcomer) {
  if (server_binary_missing()) return;
  // This process holds every flood connection: room for them first.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  constexpr rlim_t kServerFiles = 200;
  constexpr int kAddresses = 8, kPerPort = 40;  // 640 idle connections, three times the server's descriptors
  if (own.rlim_cur < 2 * kAddresses * kPerPort + 100) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &own);
  }
  ASSERT_GE(own.rlim_cur, rlim_t{2 * kAddresses * kPerPort + 100}) << "this test needs descriptors for its flood";
  TempDir dir;
  // Idle connections stay for the whole test (long read and login limits).
  auto child = spawn({"--relay", "127.0.0.1:0", "--state", (dir / "devices.json").string(), "--threads", "2",
                      "--meet", "127.0.0.1:0", "--read-timeout-ms", "120000", "--login-timeout", "120000"},
                     kServerFiles);
  ASSERT_TRUE(child && child->pid > 0);
  const auto [relay_port, meet_port] = relay_and_meet_ports(child->out);
  ASSERT_TRUE(relay_port && meet_port);
  // Someone else's two connections, open before the flood and not yet asked anything.
  std::vector<int> earlier;
  for (int i = 0; i < 2; ++i) earlier.push_back(idle_connection(meet_port));
  const std::size_t idle_server = open_descriptors(child->pid) - earlier.size();

  // Both ports at once, from eight addresses, each well under the per-address cap.
  std::vector<int> flood;
  for (int i = 0; i < kPerPort; ++i)
    for (int a = 0; a < kAddresses; ++a)
      for (std::uint16_t port : {relay_port, meet_port}) {
        const std::string source = fmt::format("127.0.0.{}", 2 + a);
        int fd = idle_connection_from(source.c_str(), port);
        ASSERT_GE(fd, 0) << source;
        flood.push_back(fd);
      }
  // The flood really holds the server's connections: three quarters of its descriptors at least.
  const std::size_t held_at_least = idle_server + kServerFiles * 3 / 4 - 16;
  const auto until = std::chrono::steady_clock::now() + kHang;
  std::size_t held = 0;
  while ((held = open_descriptors(child->pid)) < held_at_least && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(held, held_at_least) << "the flood did not reach the server";

  // A newcomer gets answered on both flooded ports.
  struct Probe {
    const char* what;
    std::uint16_t port;
    const char* target;
  };
  for (const Probe& p : {Probe{"relay port: /qx/online", relay_port, "/qx/online?ids=5"},
                         Probe{"meeting port: /api/meetings", meet_port, "/api/meetings"}}) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = raw_http(p.port, get_request(p.target));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(reply.status, 200) << p.what << " (after " << took.count() << " ms, " << held << " descriptors held)";
    std::printf("%s: status %d after %lld ms\n", p.what, reply.status, static_cast<long long>(took.count()));
  }
  // The room came from the flood's addresses, never from the one that holds few.
  for (int fd : earlier) {
    EXPECT_EQ(status_line_on(fd, get_request("/api/meetings")), "HTTP/1.1 200 OK") << "an earlier connection was closed";
    close(fd);
  }
  for (int fd : flood) close(fd);
  kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST(ServerCommandLine, HelpAnywhereOnTheLine) {
  if (server_binary_missing()) return;
  auto child = spawn({"--relay", "127.0.0.1:0", "--help"});
  ASSERT_TRUE(child && child->pid > 0);
  std::string text = read_all(child->out);
  EXPECT_EQ(child->wait_exit(), 0);
  for (const char* flag : {"--tls-cert", "--expire-days", "--login-timeout", "--stun"})
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
  EXPECT_NE(text.find("(Vorgabe 180)"), std::string::npos) << "the expiry period is named";
}

TEST(ServerCommandLine, StateFolderIsCheckedAtStart) {
  if (server_binary_missing()) return;
  auto child = spawn({"--relay", "127.0.0.1:0", "--state", "/proc/quorvantel-gibt-es-nicht/devices.json"});
  ASSERT_TRUE(child && child->pid > 0);
  std::string text = read_all(child->out);
  EXPECT_EQ(child->wait_exit(), 1);
  EXPECT_NE(text.find("Ordner der Zustandsdatei /proc/quorvantel-gibt-es-nicht"), std::string::npos) << text;
}

TEST(ServerCommandLine, WildcardAddressPrintsUsableAddressesAndLogsWithoutSecrets) {
  if (server_binary_missing()) return;
  start_runtime();
  TempDir dir;
  auto child = spawn({"--relay", "0.0.0.0:0", "--state", (dir / "devices.json").string()});
  ASSERT_TRUE(child && child->pid > 0);
  std::string line = read_line(child->out);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(relay: ws://(\d+\.\d+\.\d+\.\d+):(\d+)/qx/ws)"))) << line;
  EXPECT_NE(m[1].str(), "0.0.0.0");
  std::string loopback = fmt::format("ws://127.0.0.1:{}/qx/ws", m[2].str());
  // Every address of the machine follows, loopback among them.
  std::vector<std::string> lines{line};
  while (line.find(loopback) == std::string::npos) {
    line = read_line(child->out);
    ASSERT_TRUE(line.starts_with("relay: ws://")) << line;
    lines.push_back(line);
  }

  auto host = RelayClient::open(loopback);
  ASSERT_TRUE(host) << host.error();
  std::string id = host->register_host(secret_of('a'));
  auto viewer = RelayClient::open(loopback);
  ASSERT_TRUE(viewer) << viewer.error();
  viewer->json({{"t", "connect"}, {"id", id}});
  EXPECT_EQ(viewer->next_type(), "paired");
  EXPECT_EQ(host->next_type(), "incoming");
  viewer->close();
  EXPECT_EQ(host->next_type(), "peer_gone");
  host->close();
  kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait_exit(), 0);
  std::string log = read_all(child->out);
  EXPECT_NE(log.find("registriert: " + id), std::string::npos) << log;
  EXPECT_NE(log.find("Sitzung begonnen: " + id), std::string::npos) << log;
  EXPECT_NE(log.find("Sitzung beendet: " + id), std::string::npos) << log;
  EXPECT_EQ(log.find(secret_of('a')), std::string::npos) << "a secret reached the log";
}

}  // namespace
}  // namespace qx::testing
