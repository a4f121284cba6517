// A STUN Binding responder (RFC 5389, IPv4, XOR-MAPPED-ADDRESS) for tests and self-hosting,
// with switches for the faults a client must survive. Runs on a thread of its own, so unit
// tests can start it in-process; releasing the handle stops and joins it.
//
//   StunFault, parse_stun_fault, StunResponderOptions, StunResponder
//   Command line: take_stun_switches
#ifndef QX_SERVER_STUN_RESPONDER_H
#define QX_SERVER_STUN_RESPONDER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/stun.h"

namespace qx::server {

enum class StunFault {
  None,                // XOR-MAPPED-ADDRESS
  MappedOnly,          // only the plain MAPPED-ADDRESS
  ErrorResponse,       // a Binding error response
  WrongTransaction,    // a success response with another transaction id
  TruncatedAttribute,  // an address attribute that claims more bytes than the reply has
  OtherPort,           // the right reply, sent from another port
  Silent,              // no reply at all
};

// "none", "mapped-only", "error", "wrong-id", "truncated", "other-port", "silent".
Result<StunFault> parse_stun_fault(std::string_view text);

struct StunResponderOptions {
  std::string host = "127.0.0.1";  // an IPv4 address (or "localhost")
  std::uint16_t port = 0;          // 0: a free port
  StunFault fault = StunFault::None;
  // Reports this address to every client instead of its source; two responders with
  // different fixed addresses play a symmetric NAT.
  std::optional<Ipv4Endpoint> fixed_mapped;
  // Answers only the first N requests, then stays silent.
  std::optional<std::uint64_t> answer_limit;
};

class StunResponder {
 public:
  // Binds and starts answering. The system's text when the address cannot be bound.
  static Result<std::unique_ptr<StunResponder>> start(const StunResponderOptions& options);
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  // "host:port" as clients name it.
  std::string address() const;
  std::uint16_t port() const { return port_; }
  // Binding requests received so far (answered or not).
  std::uint64_t requests() const { return requests_.load(); }

 private:
  StunResponder() = default;
  void run(std::stop_token stop);

  StunResponderOptions options_;
  int fd_ = -1;
  int other_fd_ = -1;  // the "other port" of StunFault::OtherPort
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> requests_{0};
  std::jthread thread_;
};

// The responders the command line asks for, and the arguments that are not theirs, in order.
//   --stun HOST:PORT          one responder (repeatable; port 0 = a free port)
//   --stun-fault NAME         fault of the responder named just before (parse_stun_fault)
//   --stun-mapped IP:PORT     fixed mapped address of that responder
//   --stun-answers N          that responder answers only its first N requests
struct StunSwitches {
  std::vector<StunResponderOptions> responders;
  std::vector<std::string_view> rest;
};
Result<StunSwitches> take_stun_switches(const std::vector<std::string_view>& args);

}  // namespace qx::server

#endif
