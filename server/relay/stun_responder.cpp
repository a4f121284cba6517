/*
 * Answers STUN Binding requests on a UDP socket, can spoil the replies on demand, and reads the
 * switches that configure such responders. start() opens the sockets before it launches the
 * thread, so run() finds descriptors and options that no longer change; the request counter is the
 * one value both sides touch while it runs, and it is atomic. Each datagram is recognised,
 * counted, held against silence and the answer limit, and then answered once. take_stun_switches()
 * yields options that fit start().
 */
#include "stun_responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qx::server {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// A UDP socket bound to ip:port; the system's text on failure.
Result<int> bind_udp(const in_addr& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = ip;
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so the reason for the failed bind is saved first.
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  return fd;
}

// With port 0 the kernel picks the port at bind time, so it has to be read back from the socket.
// Returns 0 when that fails.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

Result<StunFault> parse_stun_fault(std::string_view text) {
  if (text == "none") return StunFault::None;
  if (text == "mapped-only") return StunFault::MappedOnly;
  if (text == "error") return StunFault::ErrorResponse;
  if (text == "wrong-id") return StunFault::WrongTransaction;
  if (text == "truncated") return StunFault::TruncatedAttribute;
  if (text == "other-port") return StunFault::OtherPort;
  if (text == "silent") return StunFault::Silent;
  return fail(fmt::format("unbekannter STUN-Fehlerfall: {}", text));
}

Result<std::unique_ptr<StunResponder>> StunResponder::start(const StunResponderOptions& options) {
  in_addr ip{};
  // inet_pton takes dotted addresses and no names, so "localhost" is translated by hand; another
  // host name or an IPv6 address fails on the next check.
  const std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
  if (inet_pton(AF_INET, host.c_str(), &ip) != 1) return fail(fmt::format("keine IPv4-Adresse: {}", options.host));

  std::unique_ptr<StunResponder> r(new StunResponder());
  r->options_ = options;
  auto fd = bind_udp(ip, options.port);
  if (!fd) return fail(fd.error());
  r->fd_ = *fd;
  r->port_ = bound_port(r->fd_);
  // The first socket is still bound here, so the kernel's choice for the second one is a different
  // port on the same address.
  if (options.fault == StunFault::OtherPort) {
    auto other = bind_udp(ip, 0);
    if (!other) return fail(other.error());  // the destructor closes fd_
    r->other_fd_ = *other;
  }
  // The object stays at its heap address when the unique_ptr is moved out, so the raw pointer
  // holds until the destructor has joined the thread. Starting the thread last lets run() read the
  // descriptors without a lock.
  StunResponder* self = r.get();
  r->thread_ = std::jthread([self](std::stop_token stop) { self->run(stop); });
  return r;
}

// The thread is joined before the descriptors are closed; otherwise run() could poll a closed or
// reused one. After a failed start() there is no thread, and only what was opened is closed.
StunResponder::~StunResponder() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
}

std::string StunResponder::address() const {
  const std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
  return fmt::format("{}:{}", host, port_);
}

void StunResponder::run(std::stop_token stop) {
  std::array<std::uint8_t, 2048> buffer{};
  std::uint64_t answered = 0;
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request goes unnoticed on an idle socket. Timeouts
    // and interrupted polls both lead back to the stop check.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // poll() can report a datagram that is then discarded, so the read must not block, or the
    // destructor's join would hang.
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0 || from.sin_family != AF_INET) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    auto id = stun_request_id(datagram);
    if (!id) {
      // An old-style request (no magic cookie) gets the plain MAPPED-ADDRESS of its sender.
      Ipv4Endpoint sender;
      std::memcpy(sender.ip.data(), &from.sin_addr, 4);
      sender.port = ntohs(from.sin_port);
      // Of the faults only Silent affects these old-style replies. A datagram that neither parser
      // accepts is dropped without being counted.
      auto classic = stun_classic_binding_reply(datagram, options_.fixed_mapped.value_or(sender));
      if (!classic) continue;
      requests_.fetch_add(1);
      if (options_.fault == StunFault::Silent) continue;
      if (options_.answer_limit && answered >= *options_.answer_limit) continue;
      ++answered;
      (void)::sendto(fd_, classic->data(), classic->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&from), from_len);
      continue;
    }
    requests_.fetch_add(1);
    if (options_.fault == StunFault::Silent) continue;
    // Both request styles draw on the same limit. With a limit of 2 the third request finds
    // answered at 2 and gets nothing, while requests_ still rises to 3.
    if (options_.answer_limit && answered >= *options_.answer_limit) continue;
    ++answered;

    Ipv4Endpoint mapped;
    if (options_.fixed_mapped) {
      mapped = *options_.fixed_mapped;
    } else {
      // The address is copied as raw bytes in network order, while the port is kept as a
      // host-order number.
      std::memcpy(mapped.ip.data(), &from.sin_addr, 4);
      mapped.port = ntohs(from.sin_port);
    }
    StunReplyStyle style = StunReplyStyle::XorMapped;
    switch (options_.fault) {
      case StunFault::MappedOnly: style = StunReplyStyle::MappedOnly; break;
      case StunFault::ErrorResponse: style = StunReplyStyle::ErrorResponse; break;
      case StunFault::WrongTransaction: style = StunReplyStyle::WrongTransaction; break;
      case StunFault::TruncatedAttribute: style = StunReplyStyle::TruncatedAttribute; break;
      // None and OtherPort keep the well-formed reply; OtherPort differs just in the socket used
      // below.
      default: break;
    }
    const Bytes reply = stun_binding_reply(*id, mapped, style);
    const int out_fd = options_.fault == StunFault::OtherPort ? other_fd_ : fd_;
    (void)::sendto(out_fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// Walks the arguments once, with each modifier changing the latest --stun entry. The views in rest
// point into the caller's text, which must outlive the result.
Result<StunSwitches> take_stun_switches(const std::vector<std::string_view>& args) {
  StunSwitches out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    const bool ours = flag == "--stun" || flag == "--stun-fault" || flag == "--stun-mapped" || flag == "--stun-answers";
    if (!ours) {
      out.rest.push_back(flag);
      continue;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("{}: Wert fehlt", flag));
    // The next argument is taken as the value whatever it looks like, even if it starts with
    // dashes.
    const std::string_view value = args[++i];
    if (flag == "--stun") {
      auto colon = value.rfind(':');
      std::uint16_t port = 0;
      if (colon == std::string_view::npos) return fail(fmt::format("--stun: erwartet HOST:PORT: {}", value));
      auto digits = value.substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // The whole text after the last colon must be a 16-bit number: "3478" passes, while "34x"
      // stops early and "70000" is out of range. The host part is first checked by start().
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return fail(fmt::format("--stun: Port ungueltig: {}", value));
      StunResponderOptions o;
      o.host = std::string(value.substr(0, colon));
      o.port = port;
      out.responders.push_back(std::move(o));
      continue;
    }
    if (out.responders.empty()) return fail(fmt::format("{} gehoert hinter ein --stun", flag));
    StunResponderOptions& o = out.responders.back();
    if (flag == "--stun-fault") {
      auto fault = parse_stun_fault(value);
      if (!fault) return fail(fault.error());
      o.fault = *fault;
    } else if (flag == "--stun-mapped") {
      auto colon = value.rfind(':');
      in_addr ip{};
      std::uint16_t port = 0;
      const std::string host(value.substr(0, colon == std::string_view::npos ? 0 : colon));
      // Without a colon both parts are empty, and the check on digits rejects the value.
      auto digits = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          inet_pton(AF_INET, host.c_str(), &ip) != 1)
        return fail(fmt::format("--stun-mapped: erwartet IPv4:PORT: {}", value));
      Ipv4Endpoint mapped;
      std::memcpy(mapped.ip.data(), &ip, 4);
      mapped.port = port;
      o.fixed_mapped = mapped;
    } else {
      // 0 is accepted and gives a responder that counts requests but answers none.
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return fail(fmt::format("--stun-answers: keine Zahl: {}", value));
      o.answer_limit = n;
    }
  }
  return out;
}

}  // namespace qx::server
