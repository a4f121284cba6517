/*
 * Turns messages and closes into actions over two maps: conns_ holds the state of a connection and
 * its peer, hosts_ leads from a number to the connection that registered it. A JSON text registers
 * a host, pairs a viewer with it or ends the pair; after pairing, binary frames go to the stored
 * peer. Registering, connecting, "bye" and closing tear down old pairs through end_session, which
 * keeps the peer fields of both ends in step. Nothing here locks, so the caller must let in one
 * call at a time.
 */
#include "relay_hub.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace qx::server {

namespace {

std::string message(std::string_view type) {
  nlohmann::json j;
  j["t"] = type;
  return j.dump();
}

// Bytes that are not valid UTF-8 are replaced on output; the default handler of dump would throw
// instead.
std::string message(std::string_view type, std::string_view key, std::string_view value) {
  nlohmann::json j;
  j["t"] = type;
  j[std::string(key)] = value;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Null when the field is missing or no string; otherwise a pointer into `j`, good only while that
// document lives.
const std::string* string_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// `nth` counts from 1 within a session, as on_binary raises the counter before it asks.
bool matches(const std::optional<FrameRule>& rule, Direction dir, std::uint64_t nth) {
  return rule && rule->direction == dir && rule->nth == nth;
}

}  // namespace

RelayHub::RelayHub(DeviceRegistry& registry, RelaySwitches switches, std::function<void(std::string)> frame_log)
    : registry_(registry), switches_(std::move(switches)), frame_log_(std::move(frame_log)) {}

// Parsing runs without exceptions: text that is no JSON object or has no string "t" gives no
// actions and leaves no entry in conns_.
std::vector<HubAction> RelayHub::on_text(ConnId conn, std::string_view text) {
  std::vector<HubAction> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  const std::string* type = string_field(j, "t");
  if (!type) return out;
  conns_.try_emplace(conn);
  if (*type == "host_register") {
    on_register(conn, string_field(j, "secret"), out);
  } else if (*type == "connect") {
    const std::string* id = string_field(j, "id");
    if (!switches_.ignore_connect) on_connect(conn, id ? *id : std::string(), out);
  } else if (*type == "bye") {
    end_session(conn, out);
  }
  return out;
}

void RelayHub::on_register(ConnId conn, const std::string* secret, std::vector<HubAction>& out) {
  if (!secret || !is_valid_secret(*secret)) {
    out.push_back(SendText{conn, message("error", "msg", kMsgBadSecret)});
    return;
  }
  // Asked after the secret check, so a malformed secret does not use up the sender's allowance.
  if (gate_ && !gate_(conn)) {
    out.push_back(SendText{conn, message("error", "msg", kMsgTooManyRegistrations)});
    out.push_back(DropConnection{conn});
    return;
  }
  // The file is written later, off the network threads.
  std::string number = registry_.note_registration(*secret, unix_now());

  auto& self = conns_[conn];
  if (self.host_number && *self.host_number != number) {
    // The connection registers another identity: its old number goes offline.
    end_session(conn, out);
    hosts_.erase(*self.host_number);
  }
  if (auto it = hosts_.find(number); it != hosts_.end() && it->second != conn) {
    ConnId older = it->second;
    // The session ends before host_number is cleared, because end_session reads the number for its
    // log line.
    end_session(older, out);
    conns_[older].host_number.reset();
    out.push_back(SendText{older, message("replaced")});
  }
  hosts_[number] = conn;
  self.host_number = number;
  self.logged_in = true;
  out.push_back(SendText{conn, message("registered", "id", number)});
  if (event_log_) event_log_(fmt::format("registriert: {} (Verbindung {})", number, conn));
}

void RelayHub::on_connect(ConnId conn, const std::string& number, std::vector<HubAction>& out) {
  auto& self = conns_[conn];
  auto it = hosts_.find(number);
  // A connection asking for its own number gets "offline" too, so it cannot become its own peer.
  if (it == hosts_.end() || it->second == conn) {
    out.push_back(SendText{conn, message("error", "msg", "offline")});
    return;
  }
  ConnId host = it->second;
  auto& h = conns_[host];
  // The same viewer asking again passes this test: both counters restart and both ends are told
  // again.
  if (h.peer && *h.peer != conn) {
    out.push_back(SendText{conn, message("error", "msg", "busy")});
    return;
  }
  if (self.peer && *self.peer != host) end_session(conn, out);  // a new pair replaces the old one
  self.peer = host;
  self.is_viewer = true;
  self.forwarded = 0;
  h.peer = conn;
  h.is_viewer = false;
  h.forwarded = 0;
  self.logged_in = true;
  if (event_log_) event_log_(fmt::format("Sitzung begonnen: {} (Verbindungen {} und {})", number, host, conn));
  // "incoming" is queued to the host before any binary frame of this viewer can be.
  out.push_back(SendText{host, message("incoming")});
  out.push_back(SendText{conn, message("paired")});
}

std::vector<HubAction> RelayHub::on_binary(ConnId conn, std::vector<std::uint8_t> data) {
  std::vector<HubAction> out;
  auto it = conns_.find(conn);
  if (it == conns_.end() || !it->second.peer) return out;  // not paired: dropped
  auto& self = it->second;
  ConnId to = *self.peer;
  Direction dir = self.is_viewer ? Direction::ViewerToHost : Direction::HostToViewer;
  std::uint64_t nth = ++self.forwarded;

  if (frame_log_) {
    frame_log_(fmt::format("{} {} {}", dir == Direction::HostToViewer ? "h2v" : "v2h",
                           data.empty() ? std::string("-") : fmt::format("0x{:02x}", data[0]), data.size()));
  }
  if (matches(switches_.corrupt, dir, nth) && !data.empty()) data.back() ^= 0xFF;
  // Copied here because the next line moves the bytes away. With corrupt and replay set for the
  // same frame, the altered frame goes out twice.
  if (matches(switches_.replay, dir, nth)) out.push_back(SendBinary{to, data});
  out.push_back(SendBinary{to, std::move(data)});
  // Queued behind the frame, so the frame's turn comes before the connection is dropped.
  if (matches(switches_.drop, dir, nth)) out.push_back(DropConnection{to});
  return out;
}

std::vector<HubAction> RelayHub::on_closed(ConnId conn) {
  std::vector<HubAction> out;
  auto it = conns_.find(conn);
  if (it == conns_.end()) return out;
  end_session(conn, out);
  if (it->second.host_number) {
    auto h = hosts_.find(*it->second.host_number);
    // Erased only while the entry still leads to this connection, so a takeover by another one is
    // left alone.
    if (h != hosts_.end() && h->second == conn) hosts_.erase(h);
  }
  conns_.erase(conn);
  return out;
}

bool RelayHub::logged_in(ConnId conn) const {
  auto it = conns_.find(conn);
  return it != conns_.end() && it->second.logged_in;
}

// Does nothing without a peer, so callers need not check first. Both peer fields are cleared, so a
// second call for either end finds no session and sends no second "peer_gone".
void RelayHub::end_session(ConnId conn, std::vector<HubAction>& out) {
  auto it = conns_.find(conn);
  if (it == conns_.end() || !it->second.peer) return;
  ConnId other = *it->second.peer;
  if (event_log_) {
    ConnId host = it->second.is_viewer ? other : conn;
    std::string number = "?";
    if (auto h = conns_.find(host); h != conns_.end() && h->second.host_number) number = *h->second.host_number;
    event_log_(fmt::format("Sitzung beendet: {} (Verbindungen {} und {})", number, host, it->second.is_viewer ? conn : other));
  }
  it->second.peer.reset();
  it->second.is_viewer = false;
  if (auto o = conns_.find(other); o != conns_.end() && o->second.peer == conn) {
    o->second.peer.reset();
    o->second.is_viewer = false;
    out.push_back(SendText{other, message("peer_gone")});
  }
}

}  // namespace qx::server
