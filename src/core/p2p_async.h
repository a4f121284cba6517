// The Asio side of the direct path, for the p2p sources and their tests only (other
// modules include core/p2p.h, which keeps Asio's socket types out).
//
//   UdpSocket, send_datagram, receive_for
//   stun_query, stun_discover, nat_probe
#ifndef QX_CORE_P2P_ASYNC_H
#define QX_CORE_P2P_ASYNC_H

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/p2p.h"
#include "core/result.h"
#include "core/stun.h"

namespace qx {

struct UdpSocket {
  boost::asio::ip::udp::socket socket;
};

// Binds a UDP socket to 0.0.0.0:0 on `executor`, non-blocking. The system's text on failure.
Result<std::unique_ptr<UdpSocket>> open_udp_socket(const boost::asio::any_io_executor& executor);

// Sends one datagram without waiting (several tasks send on one socket at once). Any thread.
Status send_datagram(UdpSocket& socket, const SocketAddr& target, std::span<const std::uint8_t> bytes);

// One datagram received within `wait`.
struct Received {
  std::size_t size = 0;
  SocketAddr from;
  bool timed_out = false;
  boost::system::error_code error;
};
boost::asio::awaitable<Received> receive_for(UdpSocket& socket, std::span<std::uint8_t> buffer,
                                             std::chrono::steady_clock::duration wait);

// One Binding request to `server` (host:port) over `socket`; the mapped IPv4 address.
// The socket stays usable; nothing else may receive on it meanwhile.
boost::asio::awaitable<Result<Ipv4Endpoint>> stun_query(
    UdpSocket& socket, std::string server,
    std::chrono::steady_clock::duration deadline = std::chrono::milliseconds(1200));

// The socket's candidates: the local one, then the public one (when different). Never fails;
// failures of single servers go to the capture log as "stun {}: {}".
boost::asio::awaitable<std::vector<std::string>> stun_discover(UdpSocket& socket);

// The NAT report, run on the current executor.
boost::asio::awaitable<std::string> nat_probe();

}  // namespace qx

#endif
