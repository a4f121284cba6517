// The quorvantel-server executable as tests and scripts start it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "raw_http.h"
#include "server_binary.h"
#include "relay_fixture.h"

// Runs the real server executable as a child process and judges it from outside, by its start-up
// lines, its HTTP answers, its exit status and the files it leaves. spawn_server hands back a pid
// and the read end of a pipe; read_line takes the announced URLs from that pipe, and the tests cut
// the port out of them because they ask for port 0. A test then sends SIGTERM where the server is
// still running, collects the status with wait_exit and closes the pipe itself, since Child is a
// plain pair of values that releases nothing.
extern char** environ;

namespace qx::testing {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

Child spawn_server(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes into the pipe; standard error stays the test's own, so messages
  // written there never turn up in read_line.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = server_binary().string();
  std::vector<char*> argv{path.data()};
  // argv needs writable char pointers while args is const. The pointers are taken once the copy is
  // complete, and both copy and path outlive the posix_spawn call that reads them.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  // posix_spawn returns an error number and then leaves the pid unspecified; -1 makes the callers'
  // check for a positive pid fail.
  if (posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or reading would not see end of file after the child has
  // exited.
  close(fds[1]);
  child.out = fds[0];
  return child;
}

// One line of the child's output, waiting at most the hang bound.
std::string read_line(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + kHang;
  char c = 0;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Short waits of 100 ms let the loop look at its deadline again even when the child stays
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    // Reading byte by byte leaves everything after the newline in the pipe for the next call. At
    // end of file the text gathered so far is returned, possibly empty.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal maps to 128 plus its number: an unhandled SIGTERM (15) would give 143, so
  // expecting 0 proves an orderly stop.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServerProcess, AnnouncesItsRelayUrlServesItAndStopsOnTerm) {
  if (server_binary_missing()) return;
  start_runtime();
  TempDir dir;
  Child child = spawn_server({"--relay", "127.0.0.1:0", "--state", (dir / "devices.json").string()});
  ASSERT_GT(child.pid, 0);
  std::string line = read_line(child.out);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(relay: ws://127\.0\.0\.1:(\d+)/qx/ws)"))) << line;
  EXPECT_NE(m[1].str(), "0");

  auto client = RelayClient::open(line.substr(std::string("relay: ").size()));
  ASSERT_TRUE(client) << client.error();
  std::string id = client->register_host(secret_of('e'));
  EXPECT_EQ(id.size(), 9u);
  client->close();

  kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_exit(child.pid), 0);
  close(child.out);
  EXPECT_TRUE(std::filesystem::exists(dir / "devices.json"));
}

TEST(ServerProcess, BadCommandLineEndsWithStatusTwo) {
  if (server_binary_missing()) return;
  // The first element spells out its type so that the braced list has one; the others convert to
  // it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--gibtsnicht"}, {"--relay"}, {"--relay", "ohne-port"},
                                        {"--test-corrupt", "x2y:1"}, {"--test-drop", "h2v:0"},
                                        {"--meet", "ohne-port"}, {"--test-fault", "meetings:nichts"},
                                        {"--test-online", "12a"}}) {
    Child child = spawn_server(args);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_exit(child.pid), 2) << args[0];
    close(child.out);
  }
}

TEST(ServerProcess, ServesTheServiceApiAndTheMeetingServerWithTheirSwitches) {
  if (server_binary_missing()) return;
  TempDir dir;
  auto log = dir / "requests.log";
  Child child = spawn_server({"--relay", "127.0.0.1:0", "--state", (dir / "devices.json").string(), "--meet",
                              "127.0.0.1:0", "--test-fault", "meetings:status=503", "--test-request-log", log.string(),
                              "--test-online", "123456789:Buero"});
  ASSERT_GT(child.pid, 0);
  std::smatch relay, meet;
  std::string relay_line = read_line(child.out);
  std::string meet_line = read_line(child.out);
  ASSERT_TRUE(std::regex_match(relay_line, relay, std::regex(R"(relay: ws://127\.0\.0\.1:(\d+)/qx/ws)"))) << relay_line;
  ASSERT_TRUE(std::regex_match(meet_line, meet, std::regex(R"(meet: http://127\.0\.0\.1:(\d+))"))) << meet_line;
  auto relay_port = static_cast<std::uint16_t>(std::stoi(relay[1].str()));
  auto meet_port = static_cast<std::uint16_t>(std::stoi(meet[1].str()));

  auto online = raw_http(relay_port, get_request("/qx/online?ids=123456789,5"));
  EXPECT_EQ(online.status, 200);
  // Parsing without exceptions: bad JSON yields a discarded value instead of throwing here.
  auto j = nlohmann::json::parse(body_of(online), nullptr, false);
  EXPECT_EQ(j["ids"]["123456789"]["name"], "Buero") << online.text;
  EXPECT_EQ(j["ids"]["5"]["online"], false);
  EXPECT_EQ(raw_http(relay_port, get_request("/qx/online?ids=x")).status, 400);
  EXPECT_EQ(raw_http(meet_port, get_request("/api/meetings")).status, 503);
  // No meeting was created, so number 1 is unknown. The request also puts a password into the log
  // examined below.
  EXPECT_EQ(raw_http(meet_port, get_request("/api/meeting/1/teilnehmer?pass=geheim")).status, 404);

  kill(child.pid, SIGTERM);
  EXPECT_EQ(wait_exit(child.pid), 0);
  close(child.out);
  // Read after the process has ended, so no request is still being written.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("online GET /qx/online?ids=123456789,5"), std::string::npos) << text;
  EXPECT_NE(text.find("teilnehmer GET /api/meeting/1/teilnehmer?pass=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("geheim"), std::string::npos) << text;
}

}  // namespace
}  // namespace qx::testing
