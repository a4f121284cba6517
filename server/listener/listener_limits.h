// What every port of the local server grants one client. The listener core applies these
// to the relay and service API, the meetings and the release package alike; each is a
// command-line switch (see options.cpp).
#ifndef QX_SERVER_LISTENER_LIMITS_H
#define QX_SERVER_LISTENER_LIMITS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qx::server {

struct ListenerLimits {
  std::uint64_t connections_per_address = 256;       // open connections of one address
  std::uint32_t header_bytes = 16 * 1024;            // request line and header fields (431 beyond)
  std::uint64_t body_bytes = 1024 * 1024;            // one request body (413 beyond)
  std::chrono::milliseconds read_timeout{10000};     // a whole request, and an idle keep-alive
  std::chrono::milliseconds write_timeout{30000};    // one reply, or one piece of a streamed body
  std::size_t json_depth = 32;                       // nesting of a request body, checked before any parse
  std::chrono::milliseconds accept_pause{200};       // accepting rests this long when out of descriptors
};

}  // namespace qx::server

#endif
