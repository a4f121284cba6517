// The local server for the service-client tests: the meeting listener and the relay with
// the service API, each on a free loopback port, with their fault switches and request logs.
#ifndef QX_TESTS_DIRECTORY_SERVICE_FIXTURE_H
#define QX_TESTS_DIRECTORY_SERVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/meetings/meet_server.h"
#include "server/relay/relay_server.h"
#include "server/services/service_api.h"

namespace qx::testing {

// A port on loopback that nothing listens on (bound once, then released).
std::uint16_t closed_port();

class ServiceServers : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "http://127.0.0.1:PORT" of the meeting listener.
  std::string meet_url() const { return meet->url(); }
  // "ws://127.0.0.1:PORT/qx/ws" of the relay.
  std::string relay_url() const { return relay->url(); }

  std::shared_ptr<server::MeetApi> meet_api;
  std::shared_ptr<server::ServiceApi> service;
  std::unique_ptr<server::MeetServer> meet;
  std::unique_ptr<server::RelayServer> relay;
  std::filesystem::path dir;
};

}  // namespace qx::testing

#endif
