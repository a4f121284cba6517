// Command line of the local server: listening addresses, state file and test switches.
#ifndef QX_SERVER_OPTIONS_H
#define QX_SERVER_OPTIONS_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "server/listener/listener_limits.h"

namespace qx::server {

// One way of a paired session.
enum class Direction { HostToViewer, ViewerToHost };

// "the Nth binary frame in a direction" (N counts from 1, per session).
struct FrameRule {
  Direction direction = Direction::HostToViewer;
  std::uint64_t nth = 0;
};

// Faults and observations that tests switch on from the command line.
struct RelaySwitches {
  bool reject_upgrade = false;           // answer the relay upgrade with 404
  bool ignore_connect = false;           // never answer "connect"
  std::optional<FrameRule> corrupt;      // flip the last byte of that forwarded frame
  std::optional<FrameRule> replay;       // forward that frame twice
  std::optional<FrameRule> drop;         // close the receiving end's connection right after that frame
  std::uint64_t limit_kbps = 0;          // forwarded frames per direction, 0 = unlimited
  std::filesystem::path frame_log;       // one line per forwarded frame: direction, first byte, length
};

// HOST:PORT as given on the command line (port 0 = any free port).
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// What one client may hold and how long the server waits. The defaults suit a busy
// self-hosted relay; tests and load runs change them by command line.
struct RelayLimits {
  unsigned threads = 0;                                  // I/O threads, 0 = one per core
  std::chrono::milliseconds login_timeout{10000};        // to register or connect after opening
  std::uint64_t connections_per_address = 256;           // open connections of one address
  std::uint64_t registrations_per_second = 20;           // registrations of one address per second
  std::uint64_t queue_budget = 256ull * 1024 * 1024;     // bytes queued for all receivers together
  std::chrono::seconds identity_expiry{180ll * 24 * 3600};  // identities not seen for this long go
};

// A certificate chain and its key (PEM files) turn the relay into wss://.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// What one stranger may take of the meetings.
struct MeetingLimits {
  std::uint64_t send_budget = 1024 * 1024;          // queued for one participant; beyond it is dropped
  std::uint64_t chat_history_bytes = 1024 * 1024;   // a room's chat history as stored (escaped)
  std::uint64_t chat_line_bytes = 64 * 1024;        // one chat line as stored (escaped)
  std::uint64_t rooms_per_minute = 10;              // meetings one address may create a minute
  std::chrono::minutes room_expiry{60};             // a created meeting nobody joined goes after this
};

// What one stranger may take of the accounts.
struct AccountLimits {
  std::chrono::seconds token_lifetime{24 * 3600};  // a sign-in lasts this long after its last use
  unsigned failures_per_minute = 5;                // failed sign-ins per account and per address
  std::uint64_t book_bytes = 4 * 1024 * 1024;      // an account's address book as stored
  std::uint64_t claims_per_code = 100;             // claims one setup code may collect
};

// The service API on the relay's port and the meeting listener, with their test switches.
struct ServiceOptions {
  bool meet_enabled = false;                // the meeting listener runs when --meet is given
  ListenAddress meet{"127.0.0.1", 8766};
  unsigned meet_threads = 2;
  std::vector<std::string> faults;          // "ROUTE:KIND[=VALUE]", checked when parsed
  std::filesystem::path request_log;        // one line per API request, secrets replaced
  std::vector<std::string> online;          // "NUMBER" or "NUMBER:NAME": reported online
  MeetingLimits meeting;
  AccountLimits account;
};

struct ServerOptions {
  ListenAddress relay{"127.0.0.1", 8765};
  std::filesystem::path state_file;  // empty: default_state_file()
  RelaySwitches switches;
  RelayLimits limits;
  ListenerLimits listener;  // every port; connections_per_address follows limits'
  TlsFiles tls;             // both empty: plain ws://
  bool log_events = false;  // one line per registration, pairing and session end on stderr
  ServiceOptions service;
};

// Parses the arguments after the program name.
Result<ServerOptions> parse_server_args(const std::vector<std::string_view>& args);

// The usage text printed on a bad command line.
std::string server_usage();

// HOST:PORT or [V6]:PORT.
Result<ListenAddress> parse_listen_address(std::string_view text);

// Where the device numbers are kept when --state is not given.
std::filesystem::path default_state_file();

}  // namespace qx::server

#endif
