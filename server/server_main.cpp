// quorvantel-server: the local relay (and later the service API) on loopback.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/meet_options.h"
#include "lib/meet_server.h"
#include "lib/options.h"
#include "lib/relay_server.h"
#include "lib/stun_responder.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(qx::server::server_usage().c_str(), stdout);
    return 0;
  }
  auto stun = qx::server::take_stun_switches(args);
  if (!stun) {
    std::fprintf(stderr, "%s\n%s", stun.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }
  auto meet = qx::server::take_meet_switches(stun->rest);
  if (!meet) {
    std::fprintf(stderr, "%s\n%s", meet.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }
  auto options = qx::server::parse_server_args(meet->rest);
  if (!options) {
    std::fprintf(stderr, "%s\n%s", options.error().c_str(), qx::server::server_usage().c_str());
    return 2;
  }

  // Every thread started from here on inherits the blocked signals; main waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto relay = qx::server::RelayServer::start(*options);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().c_str());
    return 1;
  }
  fmt::print("relay: {}\n", (*relay)->url());
  std::vector<std::unique_ptr<qx::server::StunResponder>> responders;
  for (const auto& o : stun->responders) {
    auto responder = qx::server::StunResponder::start(o);
    if (!responder) {
      std::fprintf(stderr, "stun %s:%u: %s\n", o.host.c_str(), unsigned{o.port}, responder.error().c_str());
      return 1;
    }
    fmt::print("stun: {}\n", (*responder)->address());
    responders.push_back(std::move(*responder));
  }
  std::unique_ptr<qx::server::MeetServer> meet_server;
  if (meet->listen) {
    auto hub = std::make_shared<qx::server::SignalHub>();
    qx::server::configure_hub(*hub, *meet);
    auto started = qx::server::MeetServer::start(*meet->listen, nullptr, 2, hub);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
    meet_server = std::move(*started);
    fmt::print("meet: {}\n", meet_server->url());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  meet_server.reset();
  responders.clear();
  relay->reset();
  return 0;
}
