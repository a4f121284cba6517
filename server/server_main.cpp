// quorvantel-server: the local relay, the service API and the meeting server on loopback.
#include <csignal>
#include <map>
#include <memory>
#include <cstdio>
#include <pthread.h>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/services/account_api.h"
#include "server/listener/http_faults.h"
#include "server/meetings/meet_options.h"
#include "server/meetings/meet_server.h"
#include "server/listener/options.h"
#include "server/relay/relay_server.h"
#include "server/services/service_api.h"
#include "server/relay/stun_responder.h"
#include "server/releases/update_routes.h"

// Each take_*_switches call picks out its own switches and passes the remainder on as `rest`, so
// parse_server_args sees only what no earlier parser took. Exit status is 2 for a bad command
// line, 1 when a log or listener cannot be opened, and 0 after --help or a stop signal.
int main(int argc, char** argv) {
  // With line buffering each printed address reaches a pipe or file at its newline instead of when
  // a block fills, so a waiting parent process can read it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  // The whole command line is searched before any switch is parsed, so --help works even beside an
  // invalid switch.
  for (auto a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(qx::server::server_usage().c_str(), stdout);
      return 0;
    }
  }
  auto stun = qx::server::take_stun_switches(args);
  if (!stun) {
    std::fprintf(stderr, "%s\n%s", stun.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }
  auto accounts = qx::server::take_account_switches(stun->rest);
  if (!accounts) {
    std::fprintf(stderr, "%s\n%s", accounts.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }
  auto update = qx::server::take_update_switches(accounts->rest);
  if (!update) {
    std::fprintf(stderr, "%s\n%s", update.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }
  auto rooms = qx::server::take_meet_switches(update->rest);
  if (!rooms) {
    std::fprintf(stderr, "%s\n%s", rooms.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }
  auto options = qx::server::parse_server_args(rooms->rest);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", options.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }

  // Every thread started from here on inherits the blocked signals; main waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This has to stay ahead of the first start() call: a thread that had SIGTERM unblocked could
  // receive it, and the default action would end the process without the ordered shutdown below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, a write to a socket the peer has closed returns an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The service API and the meeting server share one fault table and request log.
  std::map<std::string, qx::server::RouteFault> faults;
  for (const auto& f : options->service.faults) (void)qx::server::parse_fault(f, faults);
  auto fault_board = std::make_shared<qx::server::FaultBoard>(std::move(faults));
  if (!options->service.request_log.empty()) {
    if (auto st = fault_board->log_to(options->service.request_log); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
  }
  auto service = std::make_shared<qx::server::ServiceApi>(fault_board);
  for (const auto& entry : options->service.online) {
    // Only the first colon splits: "123:Lab:2" gives number "123" and name "Lab:2". Without a
    // colon, find returns npos, so the whole entry becomes the number and the name stays empty.
    auto colon = entry.find(':');
    qx::server::DevicePresence presence{true, colon == std::string::npos ? std::string() : entry.substr(colon + 1), 0};
    service->set_presence(entry.substr(0, colon), presence);
  }

  auto releases = qx::server::UpdateServer::start(options->relay.host, update->options, options->listener);
  if (!releases) {
    std::fprintf(stderr, "%s\n", releases.error().c_str());
    return 1;
  }
  // The routes made from this object point back to it, so it is declared before the relay: locals
  // are destroyed in reverse order, which keeps it alive longer than the relay on the early
  // returns too.
  qx::server::AccountApi account_api(accounts->users, fault_board, options->service.account);
  // Release and feedback routes first: their paths are more specific than the service API's.
  auto routes = (*releases)->routes();
  for (auto& r : service->routes()) routes.push_back(std::move(r));
  for (auto& r : account_api.routes()) routes.push_back(std::move(r));
  options->log_events = true;
  auto relay = qx::server::RelayServer::start(*options, std::move(routes));
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().c_str());
    return 1;
  }
  // The lookup can only be set once the relay runs; until then, numbers outside the presence table
  // are reported offline. It holds a plain pointer and does not keep the relay alive, which is why
  // shutdown empties it first.
  service->set_host_lookup([raw = relay->get()](const std::string& n) { return raw->is_online(n); });
  // Bound to every interface: the addresses a client can use, one line each.
  for (const auto& url : (*relay)->client_urls()) fmt::print("relay: {}\n", url);
  if (!(*releases)->package_url().empty()) {
    fmt::print("update: {}\n", qx::server::release_document_address((*relay)->url()));
    fmt::print("package: {}\n", (*releases)->package_url());
  }
  std::unique_ptr<qx::server::MeetServer> meet;
  if (options->service.meet_enabled) {
    const auto& meeting = options->service.meeting;
    qx::server::SignalLimits signal_limits;
    signal_limits.max_text = meeting.chat_line_bytes;
    signal_limits.max_chat_bytes = meeting.chat_history_bytes;
    // The meeting API lists no more rooms than the signalling opens.
    qx::server::MeetApiLimits api_limits{meeting.rooms_per_minute, meeting.room_expiry};
    api_limits.max_rooms = signal_limits.max_rooms;
    auto hub = std::make_shared<qx::server::SignalHub>(signal_limits);
    qx::server::configure_hub(*hub, *rooms);
    auto api = std::make_shared<qx::server::MeetApi>(fault_board, api_limits);
    auto started = qx::server::MeetServer::start(options->service.meet, std::move(api), options->service.meet_threads,
                                                 hub, options->listener, meeting.send_budget);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
    meet = std::move(*started);
    fmt::print("meet: {}\n", meet->url());
  }
  std::vector<std::unique_ptr<qx::server::StunResponder>> responders;
  for (const auto& o : stun->responders) {
    auto responder = qx::server::StunResponder::start(o);
    if (!responder) {
      // One responder that cannot start ends the program, even if others are already running;
      // leaving main releases those.
      std::fprintf(stderr, "stun %s:%u: %s\n", o.host.c_str(), unsigned{o.port}, responder.error().c_str());
      return 1;
    }
    fmt::print("stun: {}\n", (*responder)->address());
    responders.push_back(std::move(*responder));
  }
  std::fflush(stdout);

  int sig = 0;
  // A signal that arrived during startup is still pending because it was blocked, so sigwait then
  // returns at once.
  sigwait(&stop_signals, &sig);
  // Shutdown runs against the start order. The host lookup must be emptied before the relay is
  // released, since it points into it.
  responders.clear();
  meet.reset();
  service->set_host_lookup({});
  relay->reset();
  releases->reset();
  return 0;
}
