#include "core/net.h"

namespace qx {

boost::asio::awaitable<RelayIncoming> RelayReceiver::read() { co_return RelayClosed{"nicht verbunden"}; }
void RelayReceiver::abort() {}
boost::asio::awaitable<Status> RelaySender::write_text(std::string) { co_return fail("nicht verbunden"); }
boost::asio::awaitable<Status> RelaySender::write_binary(std::vector<std::uint8_t>) { co_return fail("nicht verbunden"); }
boost::asio::awaitable<void> RelaySender::close() { co_return; }
void RelaySender::abort() {}
boost::asio::awaitable<Result<RelayConnection>> relay_connect(std::string) { co_return fail("IO error: not implemented"); }
Status relay_trust_test_ca(std::string_view) { return {}; }

}  // namespace qx
