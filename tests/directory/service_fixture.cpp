#include "directory/service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace qx::testing {

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void ServiceServers::SetUp() {
  std::random_device rd;
  dir = std::filesystem::temp_directory_path() / ("qx-directory-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);

  meet_api = std::make_shared<server::MeetApi>();
  auto m = server::MeetServer::start(server::ListenAddress{"127.0.0.1", 0}, meet_api);
  ASSERT_TRUE(m) << m.error();
  meet = std::move(*m);

  service = std::make_shared<server::ServiceApi>();
  server::ServerOptions options;
  options.relay = server::ListenAddress{"127.0.0.1", 0};
  options.state_file = dir / "relay-state.json";
  auto r = server::RelayServer::start(options, service->routes());
  ASSERT_TRUE(r) << r.error();
  relay = std::move(*r);
  service->set_host_lookup([raw = relay.get()](const std::string& n) { return raw->is_online(n); });
}

void ServiceServers::TearDown() {
  if (service) service->set_host_lookup({});
  relay.reset();
  meet.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace qx::testing
