// The relay's bookkeeping without any I/O: registered hosts, pairs, and what to send where.
//
// The connection layer feeds it every text and binary message and every closed connection
// and carries out the actions it returns, in order, on the connections' ordered writer
// queues. Binary frames of paired connections are forwarded unchanged (test switches
// aside); text frames are never forwarded; binary frames of unpaired connections are dropped.
#ifndef QX_SERVER_RELAY_HUB_H
#define QX_SERVER_RELAY_HUB_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device_ids.h"
#include "server/listener/options.h"

namespace qx::server {

using ConnId = std::uint64_t;

// Queue a text message for a connection.
struct SendText {
  ConnId to = 0;
  std::string text;
};

// Queue a forwarded binary frame for a connection (paced by the bandwidth switch).
struct SendBinary {
  ConnId to = 0;
  std::vector<std::uint8_t> data;
};

// Drop a connection once everything queued before has been written (no close frame).
struct DropConnection {
  ConnId conn = 0;
};

using HubAction = std::variant<SendText, SendBinary, DropConnection>;

class RelayHub {
 public:
  // `frame_log`, when set, gets one line per forwarded frame: "h2v 0x10 1234".
  RelayHub(DeviceRegistry& registry, RelaySwitches switches, std::function<void(std::string)> frame_log = {});

  std::vector<HubAction> on_text(ConnId conn, std::string_view text);
  std::vector<HubAction> on_binary(ConnId conn, std::vector<std::uint8_t> data);
  std::vector<HubAction> on_closed(ConnId conn);

  // For tests and status: whether a number has a registered host.
  bool is_online(const std::string& number) const { return hosts_.count(number) != 0; }

  // True once the connection registered or was paired (the server closes connections that
  // stay without either for too long).
  bool logged_in(ConnId conn) const;

  // Asked before each registration; false refuses it with "zu viele Registrierungen" and
  // drops the connection (a host reconnects a few seconds later).
  void set_registration_gate(std::function<bool(ConnId)> gate) { gate_ = std::move(gate); }

  // One line per registration, pairing and session end: device numbers, never secrets.
  void set_event_log(std::function<void(std::string)> log) { event_log_ = std::move(log); }

 private:
  struct Conn {
    std::optional<std::string> host_number;  // registered host of this number
    std::optional<ConnId> peer;              // the other end of its session
    bool is_viewer = false;                  // the viewer side of the session
    std::uint64_t forwarded = 0;             // binary frames forwarded from this end in this session
    bool logged_in = false;                  // registered or paired at least once
  };

  void on_register(ConnId conn, const std::string* secret, std::vector<HubAction>& out);
  void on_connect(ConnId conn, const std::string& number, std::vector<HubAction>& out);
  // Ends the session of `conn`, if any: "peer_gone" to the other end.
  void end_session(ConnId conn, std::vector<HubAction>& out);

  DeviceRegistry& registry_;
  RelaySwitches switches_;
  std::function<void(std::string)> frame_log_;
  std::function<bool(ConnId)> gate_;
  std::function<void(std::string)> event_log_;
  std::map<ConnId, Conn> conns_;
  std::map<std::string, ConnId> hosts_;  // number -> registered connection
};

// The fixed texts of the relay.
inline constexpr std::string_view kMsgBadSecret = "ungueltiges secret";
inline constexpr std::string_view kMsgTooManyRegistrations = "zu viele Registrierungen - bitte spaeter erneut versuchen";

}  // namespace qx::server

#endif
