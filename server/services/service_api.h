// The service's JSON API on the relay's listener, under "/qx/":
//
//   GET /qx/online?ids=N,N,...   {"ids":{"N":{"online":..,"name":..,"seen":..}}} for every asked
//                                number: hosts registered at this relay are online, a table
//                                that tests set adds further devices
//
// Numbers are digits only; bad requests get 400. Safe from any thread.
#ifndef QX_SERVER_SERVICE_API_H
#define QX_SERVER_SERVICE_API_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/listener/http_faults.h"
#include "server/relay/relay_server.h"

namespace qx::server {

// What the presence table says of one device.
struct DevicePresence {
  bool online = false;
  std::string name;
  std::uint64_t seen = 0;
};

class ServiceApi {
 public:
  // At most this many numbers in one presence query.
  static constexpr std::size_t kMaxIds = 1000;

  explicit ServiceApi(std::shared_ptr<FaultBoard> faults = std::make_shared<FaultBoard>());

  // The routes to hand to RelayServer::start.
  std::vector<HttpRoute> routes();

  // Where registered hosts are looked up (the running relay); until set, none is.
  void set_host_lookup(std::function<bool(const std::string&)> lookup);
  // The presence table: entries here are reported as given.
  void set_presence(const std::string& number, DevicePresence presence);

  HttpReply online(const HttpRequest& request);
  FaultBoard& faults() { return *faults_; }

 private:
  std::shared_ptr<FaultBoard> faults_;
  mutable std::mutex lookup_mutex_;
  std::function<bool(const std::string&)> lookup_;
  mutable std::mutex table_mutex_;
  std::map<std::string, DevicePresence> table_;
};

}  // namespace qx::server

#endif
