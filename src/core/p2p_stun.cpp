// STUN discovery over a direct-path socket, the socket helpers of the path, and the NAT report.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/config.h"
#include "core/p2p_async.h"

namespace qx {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion token that returns the error code as a value beside the result, so failed or
// cancelled operations do not throw inside the coroutines.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Where local_ip points its probe socket when no QX_STUN is set: a public resolver, port 53.
// Connecting a UDP socket sends nothing.
constexpr std::array<std::uint8_t, 4> ROUTE_PROBE_IP = {9, 9, 9, 9};
constexpr std::uint16_t ROUTE_PROBE_PORT = 53;

std::string errno_text(int err) { return std::system_category().message(err); }

// Bytes an IPv4 address does not use stay zero. SocketAddr compares all 16 bytes, so the source
// check in stun_query depends on this.
SocketAddr to_socket_addr(const udp::endpoint& ep) {
  SocketAddr out;
  out.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  } else {
    auto b = ep.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
    out.v6 = true;
  }
  return out;
}

// host and port of a "host:port" text (the last colon splits).
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// The first IPv4 address of a host:port text, resolved blocking (numeric texts take no time).
std::optional<sockaddr_in> resolve_v4_blocking(const std::string& text) {
  std::string host, port;
  if (!split_host_port(text, host, port)) return std::nullopt;
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes it valid to copy ai_addr as a sockaddr_in below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  sockaddr_in out{};
  // Copied out before freeaddrinfo releases the list the address lives in.
  std::memcpy(&out, res->ai_addr, sizeof out);
  freeaddrinfo(res);
  return out;
}

}  // namespace

// Each step runs only while ec is clear, so the text returned belongs to the first step that
// failed. The unique_ptr then closes the half-prepared socket. Port 0 lets the system pick a free
// port.
Result<std::unique_ptr<UdpSocket>> open_udp_socket(const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  auto sock = std::make_unique<UdpSocket>(UdpSocket{udp::socket(executor)});
  sock->socket.open(udp::v4(), ec);
  if (!ec) sock->socket.bind(udp::endpoint(udp::v4(), 0), ec);
  // receive_for depends on this mode: its first, direct receive would otherwise block the runtime
  // thread when no datagram is waiting.
  if (!ec) sock->socket.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  return sock;
}

Status send_datagram(UdpSocket& socket, const SocketAddr& target, std::span<const std::uint8_t> bytes) {
  // sockaddr_storage is large and aligned enough for both families. The address bytes are already
  // in network order and are copied as they are; only the port needs htons.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (target.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(target.port);
    std::memcpy(&a->sin6_addr, target.ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(target.port);
    std::memcpy(&a->sin_addr, target.ip.data(), 4);
    len = sizeof(sockaddr_in);
  }
  // A plain system call on the descriptor: safe next to a receive pending in another task.
  ssize_t sent = ::sendto(socket.socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&storage), len);
  if (sent < 0) return fail(errno_text(errno));
  return {};
}

// Tries a direct receive first, then races an asynchronous receive against a timer. The result is
// one of three: timed_out set, error set, or size and from filled in. A size of 0 without an error
// is an empty datagram, not a timeout.
asio::awaitable<Received> receive_for(UdpSocket& socket, std::span<std::uint8_t> buffer,
                                      std::chrono::steady_clock::duration wait) {
  Received out;
  udp::endpoint from;
  // A datagram already waiting is taken at once: a burst of fragments is drained without a
  // timer and a wake-up per datagram. The socket is non-blocking, so this never waits.
  boost::system::error_code now_ec;
  const std::size_t now_n = socket.socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, now_ec);
  // Only "nothing waiting" leads on to the timer; a datagram or a real error is returned at once.
  if (now_ec != asio::error::would_block && now_ec != asio::error::try_again) {
    out.error = now_ec;
    out.size = now_n;
    if (!now_ec) out.from = to_socket_addr(from);
    co_return out;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  // The || operator cancels the loser and waits for it to finish before resuming, so neither
  // buffer nor `from` is still in use by a pending receive when this returns.
  auto result = co_await (socket.socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                           tuple_awaitable) ||
                          timer.async_wait(tuple_awaitable));
  // Index 1 means the timer finished first; index 0 is the receive, whether it succeeded or
  // failed.
  if (result.index() == 1) {
    out.timed_out = true;
    co_return out;
  }
  auto [ec, n] = std::get<0>(result);
  out.error = ec;
  out.size = n;
  if (!ec) out.from = to_socket_addr(from);
  co_return out;
}

// Sends a single request and waits for the matching reply, without repeating the request. A lost
// datagram in either direction therefore ends as a timeout, and callers move on to their next
// server.
asio::awaitable<Result<Ipv4Endpoint>> stun_query(UdpSocket& socket, std::string server,
                                                 std::chrono::steady_clock::duration deadline_after) {
  // A fresh random id for each query, so that a late reply to an earlier query on the same socket
  // is not taken for this one.
  StunTxId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) co_return fail("Zufallsquelle nicht verfuegbar");
  const auto request = stun_binding_request(id);

  std::string host, port;
  if (!split_host_port(server, host, port)) co_return fail(fmt::format("ungueltige Serveradresse {}", server));
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, udp::resolver::flags(), tuple_awaitable);
  if (rec) co_return fail(rec.message());
  std::optional<udp::endpoint> target;
  // The socket is opened for IPv4, so the first IPv4 result is used and others are passed over.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      target = entry.endpoint();
      break;
    }
  }
  if (!target) co_return fail(fmt::format("keine IPv4 fuer {}", server));
  const SocketAddr target_addr = to_socket_addr(*target);

  if (auto sent = send_datagram(socket, target_addr, request); !sent) co_return fail(sent.error());

  std::array<std::uint8_t, STUN_RECV_BUFFER> buffer{};
  // The clock starts after resolving and sending, so name lookup time comes on top of
  // deadline_after.
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  for (;;) {
    // Recomputed on each pass, so unrelated datagrams cannot stretch the wait: with 1200 ms, one
    // arriving after 300 ms leaves 900 ms for the next receive.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return fail("keine Antwort");
    Received got = co_await receive_for(socket, buffer, left);
    if (got.timed_out) co_return fail("deadline has elapsed");
    if (got.error) co_return fail(got.error.message());
    std::span<const std::uint8_t> datagram(buffer.data(), got.size);
    // Both the sender's address and the transaction id must match. Anything else is consumed and
    // discarded, which is why no other task may depend on datagrams of this socket during a query.
    if (!(got.from == target_addr) || !stun_reply_matches(datagram, id)) continue;
    co_return stun_mapped_address(datagram);
  }
}

// Connecting makes the kernel choose a route and with it a source address, which getsockname then
// reads. Each failure along the way, including an override list that is empty or does not resolve,
// gives nothing.
std::optional<std::array<std::uint8_t, 4>> local_ip() {
  sockaddr_in target{};
  if (auto servers = stun_override()) {
    if (servers->empty()) return std::nullopt;
    auto resolved = resolve_v4_blocking(servers->front());
    if (!resolved) return std::nullopt;
    target = *resolved;
  } else {
    target.sin_family = AF_INET;
    target.sin_port = htons(ROUTE_PROBE_PORT);
    std::memcpy(&target.sin_addr, ROUTE_PROBE_IP.data(), 4);
  }
  // A separate short-lived socket is used because connecting the channel's own would limit it to
  // receiving from that one address.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::array<std::uint8_t, 4>> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The chain stops at the first call that fails and leaves `out` empty; the descriptor is closed
  // on either path.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &local.sin_addr, 4);
    out = ip;
  }
  ::close(fd);
  return out;
}

// Collects the candidates for one socket. The queries receive on that same socket, since the
// public port learned is the one mapped for it, so this must finish before another task starts
// receiving there.
asio::awaitable<std::vector<std::string>> stun_discover(UdpSocket& socket) {
  boost::system::error_code ec;
  auto local = socket.socket.local_endpoint(ec);
  // The socket is bound to the wildcard address, so only its port is useful here; the address
  // comes from local_ip.
  const std::uint16_t port = ec ? 0 : local.port();

  std::vector<std::string> out;
  if (auto ip = local_ip()) out.push_back(format_candidate(Ipv4Endpoint{*ip, port}));
  // Servers are asked in order until one answers. A silent server costs its full deadline before
  // the next is tried.
  for (const auto& server : stun_servers()) {
    auto mapped = co_await stun_query(socket, server);
    if (!mapped) {
      append_capture_log(fmt::format("stun {}: {}", server, mapped.error()));
      continue;
    }
    auto text = format_candidate(*mapped);
    // Without address translation the mapped endpoint equals the local one and is not listed
    // twice.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    break;
  }
  co_return out;
}

// Asks the servers twice over one socket: the first round reports reachability and time for each,
// the second gathers the distinct mapped endpoints for the verdict. Queries run one after another
// because they share the socket's receive side.
asio::awaitable<std::string> nat_probe() {
  std::string report;
  auto add = [&](const std::string& line) {
    report += line;
    report += '\n';
  };
  if (auto ip = local_ip())
    add(fmt::format("lokale Adresse: {}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]));
  else
    add("lokale Adresse: unbekannt");

  auto opened = open_udp_socket(co_await asio::this_coro::executor);
  if (!opened) {
    add(fmt::format("kein UDP-Socket: {}", opened.error()));
    co_return report;
  }
  UdpSocket& socket = **opened;
  boost::system::error_code ec;
  auto local = socket.socket.local_endpoint(ec);
  add(fmt::format("UDP-Port: {}", ec ? 0 : local.port()));

  const auto servers = stun_servers();
  bool any = false;
  for (const auto& server : servers) {
    const auto start = std::chrono::steady_clock::now();
    auto mapped = co_await stun_query(socket, server);
    // Measured around the whole query, so it includes name resolution and, for a failed server,
    // the time spent waiting.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    any = any || mapped.has_value();
    add(nat_server_line(server, mapped, static_cast<std::uint64_t>(ms.count())));
  }
  // Without a single answer the second round would only repeat the timeouts, so the report ends
  // here.
  if (!any) {
    add("kein STUN erreichbar - direkter Weg nicht ermittelbar");
    co_return report;
  }
  std::vector<Ipv4Endpoint> distinct;
  for (const auto& server : servers) {
    auto mapped = co_await stun_query(socket, server);
    // One socket seen at the same endpoint by two servers gives one entry; a different mapped port
    // for each server gives two. Failed queries add nothing.
    if (mapped && std::find(distinct.begin(), distinct.end(), *mapped) == distinct.end()) distinct.push_back(*mapped);
  }
  add(nat_verdict_line(distinct));
  socket.socket.close(ec);
  co_return report;
}

std::string nat_report() {
  try {
    asio::io_context ctx(1);
    std::string report;
    // The handler writes to `report` by reference, which holds because ctx.run() below returns
    // only after the coroutine and this handler are done.
    asio::co_spawn(ctx, nat_probe(), [&](std::exception_ptr e, std::string text) {
      if (e) {
        try {
          // An exception from the coroutine arrives as a pointer and has to be rethrown to read
          // its text, which then replaces the report.
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          report = fmt::format("Bericht abgebrochen: {}\n", err.what());
        }
        return;
      }
      report = std::move(text);
    });
    ctx.run();
    return report;
  } catch (const std::exception& e) {
    // Reached when the runtime itself cannot be created or run, so callers get a text in this case
    // too.
    return fmt::format("keine Laufzeitumgebung: {}\n", e.what());
  }
}

}  // namespace qx
