/*
 * Keeps the rooms and participants of the meeting signalling and turns incoming JSON frames into
 * outgoing ones, without touching a socket. A call takes the hub's mutex, runs HubRules on the
 * shared State and returns the frames for the caller to send in order. A connection starts Fresh
 * with open(), becomes Waiting or Joined through a join, and leaves State through remove(), a
 * refusal or the end of its room. Media calls and observers collect in a Batch and run before the
 * unlock, so they must not wait for a thread that needs the hub.
 */
#include "meet_signal.h"
#include "server/listener/text_limits.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <deque>

namespace qx::server {

using nlohmann::json;

namespace {

// Fresh: connected but not in a room; Waiting: in a room's waiting list until the host decides;
// Joined: a participant.
enum class Stage { Fresh, Waiting, Joined };

constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxName = 200;
// Created rooms the hub remembers after they closed (ended, or left by everyone).
constexpr std::size_t kRemembered = 10000;

// Rejects deeper nesting than the reader should recurse into (a frame of a million "["
// would otherwise exhaust the stack).
bool nesting_ok(std::string_view text) { return json_nesting_within(text, kMaxDepth); }

// A missing key and a value of another type both read as an empty text, so callers need no check
// of their own.
std::string text_of(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike text_of(), this tells a missing or mistyped value apart from false.
std::optional<bool> bool_of(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> id_of(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  // The parser stores 5 as unsigned and -1 as signed. The signed branch below accepts values from
  // 0 up, so -1 is refused, and so is 5.0, which is a floating-point number.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Accepts 9 or 10 ASCII digits and nothing else: "123456789" passes, "12345678" and "123 456 789"
// do not.
bool device_number_ok(const std::string& s) {
  return s.size() >= 9 && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// For texts of equal length the time taken does not depend on where they first differ. Different
// lengths are told apart at once, and two empty texts match.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Cuts a text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // Steps back while the first byte to be cut off is a continuation byte. For "a" followed by a
  // two-byte character and a limit of 2, s[2] is such a byte, so n drops to 1 and "a" remains.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

// One connection as the rules see it. The number and the names are filled in by a join that gets
// past the password and the size limit.
struct SignalHub::Conn {
  Stage stage = Stage::Fresh;
  std::string address;  // the sender's, for the password throttle
  // The participant's number, as other participants see it; 0 until the join.
  std::uint64_t pid = 0;
  std::string room;
  std::string name;
  std::string identity;     // address, device number and name: who comes back as the same person
  std::string remote_qxid;  // offered for remote control; empty when not
  bool audio_muted = false;
  bool video_muted = false;
  bool hand = false;
};

// An open room. It is created by the first join, not by the configuration, and its lists hold
// connection ids that must have an entry in State::conns.
struct SignalHub::Room {
  RoomConfig config;
  // True for a room found through the source. Such a room is erased when it empties or ends; a
  // configured one stays.
  bool from_source = false;
  // The host's participant number; 0 when the room has none at the moment.
  std::uint64_t host = 0;
  // The person the room belongs to: its first host. Whenever they are in, they are host.
  std::string host_identity;
  std::vector<ConnId> joined;   // in joining order
  std::vector<ConnId> waiting;  // in arrival order
  bool warteraum_an = false;
  std::deque<std::string> chat;  // the frames as sent
  // The sum of the line sizes in `chat`, kept in step with every push and pop.
  std::size_t chat_bytes = 0;    // of chat
};

// Everything the hub's mutex guards. `rooms` holds opened rooms, while `configured` holds what
// add_room() announced, opened or not.
struct SignalHub::State {
  std::map<ConnId, Conn> conns;
  std::map<std::string, Room> rooms;
  std::map<std::string, RoomConfig> configured;
  RoomSource source;
  // Created rooms their host ended (id -> password): a late join hears "ended".
  std::map<std::string, std::string> ended;
  // The keys of the map above, oldest first; remember() and forget() keep the two in step.
  std::deque<std::string> ended_order;
  // Created rooms everyone left (id -> their host's identity), for the host's return.
  std::map<std::string, std::string> away_hosts;
  std::deque<std::string> away_order;
  // Values of "t" whose messages are suppressed on their way out.
  std::set<std::string> dropped;
  std::shared_ptr<MediaHooks> media;
  std::shared_ptr<GuessThrottle> guesses;
  std::function<void(const std::string&)> join_observer;
  std::function<void(const std::string&)> empty_observer;
  std::function<void(const std::string&)> end_observer;
  bool waiting_default = false;
  // Starts at 1, as 0 stands for "no connection" in the lookups and in to_others().
  ConnId next_conn = 1;
  // Starts at 1, as 0 stands for "no host".
  std::uint64_t next_pid = 1;
};

namespace {

// The work of one call: frames out and media calls to make after the unlock.
struct Batch {
  std::vector<SignalOut> out;
  // Closures that own copies of what they need, because the connection or room they concern may
  // already be erased when they run.
  std::vector<std::function<void()>> after;
};

}  // namespace

namespace {

// Keeps `value` under `key`; the oldest entries go beyond kRemembered.
void remember(std::map<std::string, std::string>& map, std::deque<std::string>& order, const std::string& key,
              std::string value) {
  // A new key joins the order; a known one gets the new value and keeps its old place. So each key
  // stands in `order` once, and dropping the front removes the right entry.
  if (map.insert_or_assign(key, std::move(value)).second) order.push_back(key);
  while (order.size() > kRemembered) {
    map.erase(order.front());
    order.pop_front();
  }
}

void forget(std::map<std::string, std::string>& map, std::deque<std::string>& order, const std::string& key) {
  if (map.erase(key)) std::erase(order, key);
}

}  // namespace

// The rules, run under the hub's lock.
class HubRules {
 public:
  // Made anew for each call, holding references only: the caller must keep the lock for as long as
  // the object is used.
  HubRules(SignalHub::State& s, const SignalLimits& limits, Batch& batch) : s_(s), limits_(limits), b_(batch) {}

  void send(ConnId to, json m, bool close = false) {
    std::string t = m.value("t", "");
    // A suppressed message must not suppress the close that goes with it, so the close travels
    // alone in an empty frame.
    if (s_.dropped.count(t)) {
      if (close) b_.out.push_back({to, "", true});
      return;
    }
    m["v"] = 1;
    // Invalid UTF-8, for instance in a title that did not come through the parser, is replaced;
    // the default handler would throw.
    b_.out.push_back({to, m.dump(-1, ' ', false, json::error_handler_t::replace), close});
  }
  // Sends a finished frame as it is. It adds no "v" and does not look at `dropped`, so the caller
  // takes care of both.
  void send_text(ConnId to, const std::string& text) { b_.out.push_back({to, text, false}); }
  void error(ConnId to, const char* code, const char* msg, bool close = false) {
    send(to, {{"t", "error"}, {"code", code}, {"msg", msg}}, close);
  }

  json peer_object(const SignalHub::Conn& c) {
    return {{"id", c.pid}, {"name", c.name}, {"audio_muted", c.audio_muted}, {"video_muted", c.video_muted},
            {"hand", c.hand}, {"qxid", c.remote_qxid}};
  }

  // Null when the connection's room is no longer open.
  SignalHub::Room* room_of(const SignalHub::Conn& c) {
    auto it = s_.rooms.find(c.room);
    return it == s_.rooms.end() ? nullptr : &it->second;
  }

  ConnId conn_of_pid(const SignalHub::Room& r, std::uint64_t pid, bool waiting) {
    // Both lists must be free of erased connections here: conns[id] would silently create an empty
    // entry for a missing one.
    for (ConnId id : waiting ? r.waiting : r.joined)
      if (s_.conns[id].pid == pid) return id;
    return 0;
  }

  void to_others(const SignalHub::Room& r, ConnId except, const json& m) {
    for (ConnId id : r.joined)
      if (id != except) send(id, m);
  }

  // Gives 0 both when the room has no host and when the noted host is not among the joined.
  ConnId host_conn(const SignalHub::Room& r) { return r.host ? conn_of_pid(r, r.host, false) : 0; }

  // Gives a new host the full picture, the switch and everyone waiting; later changes arrive as
  // single "lobby-add" and "lobby-del" messages.
  void lobby_view(ConnId host, const SignalHub::Room& r) {
    send(host, {{"t", "lobby-state"}, {"on", r.warteraum_an}});
    for (ConnId w : r.waiting) send(host, {{"t", "lobby-add"}, {"peer", s_.conns[w].pid}, {"name", s_.conns[w].name}});
  }

  // Makes a connection a participant, straight from a join or out of the waiting room. The host is
  // settled first, so that "welcome" names the right one. Example: participant 7 is host and the
  // room's own host returns as 12. 12 gets a welcome with host 12 and peer 7, then 7 hears
  // "peer-join" and "host" 12, and 12 gets the lobby view.
  void admit(ConnId id, SignalHub::Room& r) {
    auto& c = s_.conns[id];
    c.stage = Stage::Joined;
    std::erase(r.waiting, id);
    // The room's own host takes the role back on return; while they are away it stays with
    // whom it passed to, and a room reopened in their absence has no host.
    const bool owner = !r.host_identity.empty() && c.identity == r.host_identity;
    const bool taken_back = owner && !r.joined.empty();  // the others hear who is host now
    if (owner) {
      r.host = c.pid;
    } else if (r.host_identity.empty() && (r.host == 0 || host_conn(r) == 0)) {
      r.host = c.pid;
      r.host_identity = c.identity;
    }
    json peers = json::array();
    // The newcomer is not in r.joined yet, so the list holds just the others.
    for (ConnId other : r.joined) peers.push_back(peer_object(s_.conns[other]));
    send(id, {{"t", "welcome"},
              {"you", c.pid},
              {"room", r.config.id},
              {"titel", r.config.titel},
              {"host", r.host},
              {"peers", peers},
              {"server_version", "quorvantel-meet 1"}});
    // The stored lines follow the welcome, so the newcomer knows the room before its chat arrives.
    for (const auto& line : r.chat) send_text(id, line);
    to_others(r, id, {{"t", "peer-join"}, {"peer", peer_object(c)}});
    if (taken_back) to_others(r, id, {{"t", "host"}, {"peer", r.host}});
    // From here on messages to the room reach the newcomer too.
    r.joined.push_back(id);
    if (r.host == c.pid) lobby_view(id, r);
    if (s_.media) {
      auto media = s_.media;
      auto pid = c.pid;
      auto room = r.config.id;
      b_.after.push_back([media, id, pid, room] { media->joined(id, pid, room); });
    }
    if (s_.join_observer) b_.after.push_back([observer = s_.join_observer, room = r.config.id] { observer(room); });
  }

  void emptied(const std::string& room) {
    if (s_.empty_observer) b_.after.push_back([observer = s_.empty_observer, room] { observer(room); });
  }

  // Takes the connection out of every list; `close` also ends it.
  void remove(ConnId id, bool close) {
    auto it = s_.conns.find(id);
    if (it == s_.conns.end()) return;
    // A copy, as the entry goes on the next line while its room, stage and number are still
    // needed. An id that is already erased returns above, so closed() after a kick or a leave
    // reports nothing twice.
    SignalHub::Conn c = it->second;
    s_.conns.erase(it);
    // Goes behind messages queued for this connection earlier, so a "kicked" or "denied" is sent
    // before the close.
    if (close) b_.out.push_back({id, "", true});
    auto rit = s_.rooms.find(c.room);
    if (c.stage == Stage::Fresh || rit == s_.rooms.end()) return;
    auto& r = rit->second;
    if (c.stage == Stage::Waiting) {
      // The id leaves its list before host_conn() looks anything up.
      std::erase(r.waiting, id);
      if (ConnId h = host_conn(r)) send(h, {{"t", "lobby-del"}, {"peer", c.pid}});
    } else {
      std::erase(r.joined, id);
      if (s_.media) {
        auto media = s_.media;
        b_.after.push_back([media, id] { media->left(id); });
      }
      // Connection 0 does not exist, so this reaches everyone still joined.
      to_others(r, 0, {{"t", "peer-leave"}, {"id", c.pid}});
      if (r.host == c.pid) {
        r.host = 0;
        if (!r.joined.empty()) {
          // The role passes to whoever joined earliest: with A (host), B and C in the room, B
          // follows A. host_identity stays as it is, which lets A take the role back on return.
          r.host = s_.conns[r.joined.front()].pid;
          to_others(r, 0, {{"t", "host"}, {"peer", r.host}});
          lobby_view(r.joined.front(), r);
        }
      }
    }
    if (r.joined.empty() && r.waiting.empty()) {
      r.host = 0;
      if (r.from_source) {
        // Kept for the grace in which the meeting API still lists the room.
        if (!r.host_identity.empty()) remember(s_.away_hosts, s_.away_order, r.config.id, r.host_identity);
        emptied(r.config.id);
        s_.rooms.erase(rit);
      } else {
        // With no one remembered, the next participant to join a configured room becomes its host.
        r.host_identity.clear();
      }
    } else if (r.joined.empty()) {
      // Nobody left to admit the waiting: they come in, the first becomes host.
      auto waiting = r.waiting;
      for (ConnId w : waiting) admit(w, r);
    }
  }

  // A created room a refused join opened goes again, its absent host still remembered.
  void drop_if_unused(std::map<std::string, SignalHub::Room>::iterator rit) {
    // After the erase the iterator and references into the room are dead; both callers return at
    // once.
    auto& r = rit->second;
    if (!r.joined.empty() || !r.waiting.empty() || !r.from_source) return;
    if (!r.host_identity.empty()) remember(s_.away_hosts, s_.away_order, r.config.id, r.host_identity);
    s_.rooms.erase(rit);
  }

  // Checks in this order: the room exists, the server has space for it, the throttle, the
  // password, the room's size, the waiting room. A refusal sends its reason with the close and
  // erases the connection, so a second attempt needs a new one.
  void join(ConnId id, const json& m) {
    auto& c = s_.conns[id];
    std::string room_id = text_of(m, "room");
    std::string pass = text_of(m, "pass");
    auto rit = s_.rooms.find(room_id);
    if (rit == s_.rooms.end()) {
      std::optional<RoomConfig> config;
      // Configured rooms come first: an id known there never reaches the source.
      if (auto cit = s_.configured.find(room_id); cit != s_.configured.end()) config = cit->second;
      bool from_source = false;
      if (!config) {
        // Looked up under the lock: the source forgets an ended room under this lock too, so
        // no join can bring it back from an older look.
        if (s_.source && !room_id.empty()) config = s_.source(room_id);
        // A source that answers with another id is treated as not knowing the room.
        if (config && config->id != room_id) config.reset();
        from_source = config.has_value();
        // Once the source no longer lists the room, its absent host has nothing to return to.
        if (!config) forget(s_.away_hosts, s_.away_order, room_id);
        // Whoever knows the password of an ended room hears that it ended.
        if (auto eit = s_.ended.find(room_id); !config && eit != s_.ended.end() && same_secret(pass, eit->second)) {
          send(id, {{"t", "ended"}, {"msg", "Der Gastgeber hat das Meeting beendet"}}, true);
          s_.conns.erase(id);
          return;
        }
      }
      if (!config) {
        send(id, {{"t", "denied"}, {"msg", "Meeting nicht gefunden"}}, true);
        s_.conns.erase(id);
        return;
      }
      // Counts rooms from the source; configured ones neither count nor are refused. With a limit
      // of 2 and two such rooms open, the first join to a third is denied, while joins to the open
      // two do not come through here.
      const auto created = std::count_if(s_.rooms.begin(), s_.rooms.end(), [](const auto& kv) { return kv.second.from_source; });
      if (from_source && static_cast<std::size_t>(created) >= limits_.max_rooms) {
        send(id, {{"t", "denied"}, {"msg", "Der Server ist voll"}}, true);
        s_.conns.erase(id);
        return;
      }
      SignalHub::Room r;
      r.config = *config;
      r.from_source = from_source;
      r.warteraum_an = s_.waiting_default;
      if (auto hit = s_.away_hosts.find(room_id); from_source && hit != s_.away_hosts.end()) {
        // Copied before forget() erases the entry `hit` points to.
        r.host_identity = hit->second;
        forget(s_.away_hosts, s_.away_order, room_id);
      }
      rit = s_.rooms.emplace(room_id, std::move(r)).first;
    }
    auto& r = rit->second;
    const std::string guess_key = GuessThrottle::key(c.address, room_id);
    // A positive waiting time refuses the join before the password is compared, so even the right
    // one does not pass until it is over.
    if (s_.guesses && s_.guesses->admit(guess_key).count() > 0) {
      send(id, {{"t", "denied"}, {"msg", "Zu viele Fehlversuche - bitte spaeter erneut versuchen"}}, true);
      s_.conns.erase(id);
      drop_if_unused(rit);
      return;
    }
    if (!same_secret(pass, r.config.passwort)) {
      if (s_.guesses) s_.guesses->failed(guess_key);
      send(id, {{"t", "denied"}, {"msg", "Falsches Meeting-Passwort"}}, true);
      s_.conns.erase(id);
      // The room may have been opened a few lines above just for this attempt.
      drop_if_unused(rit);
      return;
    }
    if (s_.guesses) s_.guesses->succeeded(guess_key);
    // Waiting people take up places too, so admitting them cannot push the room over its limit.
    if (r.joined.size() + r.waiting.size() >= limits_.max_participants) {
      send(id, {{"t", "denied"}, {"msg", "Das Meeting ist voll"}}, true);
      s_.conns.erase(id);
      return;
    }
    c.pid = s_.next_pid++;
    c.room = room_id;
    c.name = cut(text_of(m, "name"), kMaxName);
    // Someone who comes back from the same address with the same device number but another name
    // counts as a new person.
    c.identity = c.address + '\n' + cut(text_of(m, "qxid"), kMaxName) + '\n' + c.name;
    // The waiting room needs a host to open it; the room's own host never waits.
    const bool owner = !r.host_identity.empty() && c.identity == r.host_identity;
    // People wait when the switch is on, a host is present to let them in and they are not the
    // room's own host. Without a host they come straight in.
    if (r.warteraum_an && !r.joined.empty() && host_conn(r) != 0 && !owner) {
      c.stage = Stage::Waiting;
      r.waiting.push_back(id);
      send(id, {{"t", "waiting"}, {"titel", r.config.titel}, {"msg", "Der Gastgeber laesst Sie gleich herein"}});
      if (ConnId h = host_conn(r)) send(h, {{"t", "lobby-add"}, {"peer", c.pid}, {"name", c.name}});
      return;
    }
    admit(id, r);
  }

  void lobby(ConnId id, SignalHub::Room& r, const json& m) {
    std::string action = text_of(m, "action");
    auto peer = id_of(m, "peer");
    ConnId host = id;
    auto admit_one = [&](ConnId w) {
      // Read before admit(). The host first hears "peer-join" through admit() and then
      // "lobby-del", so the person is in the room before leaving the host's waiting list.
      auto pid = s_.conns[w].pid;
      admit(w, r);
      send(host, {{"t", "lobby-del"}, {"peer", pid}});
    };
    if (action == "admit" || action == "deny") {
      ConnId w = peer ? conn_of_pid(r, *peer, true) : 0;
      // `peer` is looked up among the waiting only; someone who has joined or left meanwhile is
      // unknown here.
      if (!w) return error(id, "unknown-peer", "Niemand mit dieser Nummer wartet");
      if (action == "admit") return admit_one(w);
      send(w, {{"t", "denied"}, {"msg", "Der Gastgeber hat den Beitritt abgelehnt"}});
      remove(w, true);  // tells the host ("lobby-del")
    } else if (action == "admit-all") {
      // A copy, because admit() erases from r.waiting while the loop runs.
      auto waiting = r.waiting;
      for (ConnId w : waiting) admit_one(w);
    } else if (action == "on" || action == "off") {
      r.warteraum_an = action == "on";
      send(host, {{"t", "lobby-state"}, {"on", r.warteraum_an}});
      // Switching off lets in everyone who waits; switching on leaves those already in the room
      // where they are.
      if (!r.warteraum_an) {
        auto waiting = r.waiting;
        for (ConnId w : waiting) admit_one(w);
      }
    } else {
      error(id, "bad-action", "Unbekannte Aktion");
    }
  }

  void host_action(ConnId id, SignalHub::Room& r, const json& m) {
    std::string action = text_of(m, "action");
    auto peer = id_of(m, "peer");
    if (action == "end") {
      // Copied and told before anything is erased. The lists keep the erased ids until they are
      // cleared below, so no lookup through them may be added in between.
      auto everyone = r.joined;
      everyone.insert(everyone.end(), r.waiting.begin(), r.waiting.end());
      for (ConnId c : everyone) send(c, {{"t", "ended"}, {"msg", "Der Gastgeber hat das Meeting beendet"}});
      for (ConnId c : everyone) {
        s_.conns[c].stage = Stage::Fresh;  // leaves quietly: everyone is told already
        if (s_.media) {
          auto media = s_.media;
          b_.after.push_back([media, c] { media->left(c); });
        }
        s_.conns.erase(c);
        // A frame of its own, so the connection closes even when "ended" is a suppressed kind.
        b_.out.push_back({c, "", true});
      }
      // A configured room stays open but starts over: no host, no chat, and the next to join
      // becomes host.
      r.joined.clear();
      r.waiting.clear();
      r.host = 0;
      r.host_identity.clear();
      r.chat.clear();
      r.chat_bytes = 0;
      if (r.from_source) {
        // A copy, since the erase below destroys the room that r refers to; nothing may use r
        // after it.
        std::string room_id = r.config.id;
        remember(s_.ended, s_.ended_order, room_id, r.config.passwort);
        if (s_.end_observer) b_.after.push_back([observer = s_.end_observer, room_id] { observer(room_id); });
        s_.rooms.erase(room_id);
      }
    } else if (action == "mute-all") {
      // A request to the participants. The audio_muted flags change when they answer with a "mute"
      // message of their own.
      to_others(r, id, {{"t", "force-mute"}, {"kind", "audio"}});
    } else if (action == "mute" || action == "kick") {
      ConnId target = peer ? conn_of_pid(r, *peer, false) : 0;
      // The host cannot mute or remove itself this way; it gets the same error as for an unknown
      // number.
      if (!target || target == id) return error(id, "unknown-peer", "Kein anderer Teilnehmer mit dieser Nummer");
      if (action == "mute") return send(target, {{"t", "force-mute"}, {"kind", "audio"}});
      send(target, {{"t", "kicked"}, {"msg", "Sie wurden vom Gastgeber entfernt"}});
      remove(target, true);
    } else {
      error(id, "bad-action", "Unbekannte Aktion");
    }
  }

  // Copies the four values as they came. Null is accepted, a missing key is not: x, y, w and h all
  // null pass, the same message without "h" fails. On failure `out` may be partly filled, and both
  // callers discard it.
  bool region_numbers(const json& m, json& out) {
    for (const char* k : {"x", "y", "w", "h"}) {
      auto it = m.find(k);
      if (it == m.end() || !(it->is_number() || it->is_null())) return false;
      out[k] = *it;
    }
    return true;
  }

  // Handles what a participant sends. Changes to the participant are stored in its Conn before the
  // others are told, so that whoever joins later finds them in the peer list of the welcome.
  void joined_message(ConnId id, const std::string& t, const json& m, std::string_view raw) {
    auto& c = s_.conns[id];
    SignalHub::Room* rp = room_of(c);
    if (!rp) return;
    auto& r = *rp;
    bool is_host = r.host == c.pid;
    if (t == "ping") return;
    if (t == "leave") return remove(id, true);
    if (t == "chat") {
      auto it = m.find("text");
      if (it == m.end() || !it->is_string()) return error(id, "bad-message", "Chat ohne Text");
      if (it->get_ref<const std::string&>().size() > limits_.max_text) return error(id, "too-long", "Chat-Zeile zu lang");
      // Sets "v" itself, because the line goes out through send_text() and is stored in the same
      // form for those who join later.
      json out = {{"t", "chat"}, {"from", c.pid}, {"text", *it}, {"private", false}, {"v", 1}};
      std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
      // The bound holds for the line as stored and sent: escaping may make it six times longer.
      if (text.size() > limits_.max_text) return error(id, "too-long", "Chat-Zeile zu lang");
      // send_text() does not look at `dropped`, so the check stands here; a suppressed line is not
      // stored either.
      if (s_.dropped.count("chat")) return;
      for (ConnId other : r.joined)
        if (other != id) send_text(other, text);
      r.chat_bytes += text.size();
      r.chat.push_back(std::move(text));
      // Drops the oldest lines until both bounds hold: with at most 3 lines, a fourth pushes out
      // the first. One long line can push out several short ones.
      while (!r.chat.empty() && (r.chat.size() > limits_.max_chat_lines || r.chat_bytes > limits_.max_chat_bytes)) {
        r.chat_bytes -= r.chat.front().size();
        r.chat.pop_front();
      }
      return;
    }
    if (t == "typing" || t == "hand" || t == "screen") {
      auto on = bool_of(m, "on");
      if (!on) return error(id, "bad-message", "\"on\" fehlt");
      if (t == "hand") c.hand = *on;
      if (t == "screen") return;  // the shared screen shows up as a track
      return to_others(r, id, {{"t", t}, {"peer", c.pid}, {"on", *on}});
    }
    if (t == "mute") {
      auto on = bool_of(m, "on");
      std::string kind = text_of(m, "kind");
      if (!on || (kind != "audio" && kind != "video")) return error(id, "bad-message", "Stummschaltung unklar");
      (kind == "audio" ? c.audio_muted : c.video_muted) = *on;
      return to_others(r, id, {{"t", "mute"}, {"peer", c.pid}, {"kind", kind}, {"on", *on}});
    }
    if (t == "remote") {
      auto on = bool_of(m, "on");
      std::string qxid = text_of(m, "qxid");
      if (!on || (*on && !device_number_ok(qxid))) return error(id, "bad-message", "Geraetenummer ungueltig");
      // Switching off clears the number whatever the message contains; switching on needs a valid
      // one.
      c.remote_qxid = *on ? qxid : std::string();
      return to_others(r, id, {{"t", "remote"}, {"peer", c.pid}, {"qxid", c.remote_qxid}});
    }
    if (t == "region-req") {
      auto target_pid = id_of(m, "to");
      json out = {{"t", "region-req"}, {"peer", c.pid}};
      if (!target_pid || !region_numbers(m, out)) return error(id, "bad-message", "Bereich unklar");
      if (*target_pid == c.pid) return;  // one's own screen needs no request
      // A target that is not in the room is passed over without an error.
      if (ConnId target = conn_of_pid(r, *target_pid, false)) send(target, out);
      return;
    }
    if (t == "region-on") {
      json out = {{"t", "region-on"}, {"peer", c.pid}};
      if (!region_numbers(m, out)) return error(id, "bad-message", "Bereich unklar");
      return to_others(r, id, out);
    }
    if (t == "lobby" || t == "host-action") {
      if (!is_host) return error(id, "forbidden", "Nur der Gastgeber darf das");
      return t == "lobby" ? lobby(id, r, m) : host_action(id, r, m);
    }
    if (t == "offer" || t == "answer" || t == "publish" || t == "error") {
      // A participant's error (its refusal of our offer) is never answered with one.
      if (!s_.media && t == "error") return;
      if (!s_.media) return error(id, "no-media", "Medien sind auf diesem Server nicht verfuegbar");
      auto media = s_.media;
      // The media side gets the frame as received, not a rewritten one. The copy is needed because
      // `raw` points into the caller's buffer.
      std::string text(raw);
      b_.after.push_back([media, id, t, text] { media->message(id, t, text); });
      return;
    }
    error(id, "unknown", "Unbekannte Nachricht");
  }

  // `m` is the frame parsed outside the lock (discarded when it is not JSON).
  void receive(ConnId id, const json& m, std::string_view text, bool deep) {
    auto it = s_.conns.find(id);
    // Frames that were still on their way when the connection was erased end here without an
    // answer.
    if (it == s_.conns.end()) return;
    // Comes before the JSON check, because a frame that is too deep was never parsed and is marked
    // as discarded too.
    if (deep) return error(id, "bad-json", "Nachricht zu tief verschachtelt");
    if (m.is_discarded()) return error(id, "bad-json", "Nachricht ist kein JSON");
    if (!m.is_object() || !m.contains("t") || !m.at("t").is_string())
      return error(id, "bad-message", "Nachricht ohne \"t\"");
    std::string t = m.at("t").get<std::string>();
    switch (it->second.stage) {
      case Stage::Fresh:
        if (t != "join") {
          // A wrong first message ends the connection. The errors above leave it open, and a Fresh
          // one can still send its join.
          error(id, "no-join", "Zuerst beitreten", true);
          s_.conns.erase(id);
          return;
        }
        return join(id, m);
      case Stage::Waiting:
        if (t == "leave") return remove(id, true);
        if (t == "ping") return;
        return error(id, "waiting", "Noch im Warteraum");
      case Stage::Joined:
        return joined_message(id, t, m, text);
    }
  }

 private:
  SignalHub::State& s_;
  const SignalLimits& limits_;
  Batch& b_;
};

namespace {
// Runs in the order the rules queued the calls.
void run_after(Batch& b) {
  for (auto& f : b.after) f();
}
}  // namespace

SignalHub::SignalHub(SignalLimits limits) : limits_(limits), state_(std::make_unique<State>()) {}
SignalHub::~SignalHub() = default;

void SignalHub::add_room(RoomConfig room) {
  std::lock_guard lock(mutex_);
  auto id = room.id;
  // An open room takes the new title and password for later joins; those inside stay. Copied here
  // because the next line moves `room` away.
  if (auto it = state_->rooms.find(id); it != state_->rooms.end()) it->second.config = room;
  state_->configured[id] = std::move(room);
}

void SignalHub::set_room_source(RoomSource source) {
  std::lock_guard lock(mutex_);
  state_->source = std::move(source);
}

void SignalHub::set_waiting_room_default(bool on) {
  std::lock_guard lock(mutex_);
  // Holds for rooms opened from now on; an open room keeps its own switch.
  state_->waiting_default = on;
}

void SignalHub::drop_kind(const std::string& kind) {
  std::lock_guard lock(mutex_);
  state_->dropped.insert(kind);
}

void SignalHub::set_media(std::shared_ptr<MediaHooks> media) {
  std::lock_guard lock(mutex_);
  state_->media = std::move(media);
}

ConnId SignalHub::open() { return open(std::string()); }

ConnId SignalHub::open(std::string address) {
  std::lock_guard lock(mutex_);
  // Ids are not reused, so a late frame or timer cannot hit a newer connection.
  ConnId id = state_->next_conn++;
  Conn c;
  c.address = std::move(address);
  state_->conns[id] = std::move(c);
  return id;
}

void SignalHub::set_guess_throttle(std::shared_ptr<GuessThrottle> throttle) {
  std::lock_guard lock(mutex_);
  state_->guesses = std::move(throttle);
}

void SignalHub::set_join_observer(std::function<void(const std::string& room)> observer) {
  std::lock_guard lock(mutex_);
  state_->join_observer = std::move(observer);
}

void SignalHub::set_empty_observer(std::function<void(const std::string& room)> observer) {
  std::lock_guard lock(mutex_);
  state_->empty_observer = std::move(observer);
}

void SignalHub::set_end_observer(std::function<void(const std::string& room)> observer) {
  std::lock_guard lock(mutex_);
  state_->end_observer = std::move(observer);
}

std::vector<SignalOut> SignalHub::receive(ConnId conn, std::string_view text) {
  // Depth check and parsing run before the lock is taken, so a large frame does not hold up the
  // other connections. The depth is checked on the text, before the parser sees it.
  bool deep = !nesting_ok(text);
  json m = deep ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  Batch b;
  {
    std::lock_guard lock(mutex_);
    HubRules(*state_, limits_, b).receive(conn, m, text, deep);
    // Under the lock, so that joins, leaves and media messages reach the media side in the
    // order the rules saw them (a "left" never overtakes its "joined").
    run_after(b);
  }
  // Moved explicitly, as a member of a local object would otherwise be copied.
  return std::move(b.out);
}

std::vector<SignalOut> SignalHub::closed(ConnId conn) {
  Batch b;
  {
    std::lock_guard lock(mutex_);
    // No close frame is asked for, as the connection is already gone.
    HubRules(*state_, limits_, b).remove(conn, false);
    run_after(b);
  }
  return std::move(b.out);
}

std::vector<SignalOut> SignalHub::join_timeout(ConnId conn) {
  Batch b;
  {
    std::lock_guard lock(mutex_);
    auto it = state_->conns.find(conn);
    // Someone in the waiting room has sent a join and is not timed out.
    if (it != state_->conns.end() && it->second.stage == Stage::Fresh) {
      HubRules(*state_, limits_, b).error(conn, "timeout", "Kein Beitritt in der Zeit", true);
      // Erased here, so the closed() that follows finds nothing to report.
      state_->conns.erase(it);
    }
  }
  return std::move(b.out);
}

std::vector<SignalOut> SignalHub::broadcast(const std::string& room, const std::string& json_text, ConnId except) {
  Batch b;
  std::lock_guard lock(mutex_);
  auto it = state_->rooms.find(room);
  // An unknown room, like text that is not a JSON object, gives no frames and no error.
  if (it == state_->rooms.end()) return {};
  json m = json::parse(json_text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return {};
  HubRules rules(*state_, limits_, b);
  // Reaches the joined, not the waiting; `except` 0 leaves nobody out.
  rules.to_others(it->second, except, m);
  return std::move(b.out);
}

std::vector<SignalOut> SignalHub::to(ConnId conn, const std::string& json_text) {
  Batch b;
  std::lock_guard lock(mutex_);
  auto it = state_->conns.find(conn);
  // The media side works on its own thread and may still have messages for someone who has left;
  // they end here.
  if (it == state_->conns.end() || it->second.stage != Stage::Joined) return {};
  json m = json::parse(json_text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return {};
  HubRules(*state_, limits_, b).send(conn, std::move(m));
  return std::move(b.out);
}

std::size_t SignalHub::room_count() const {
  std::lock_guard lock(mutex_);
  // Counts opened rooms: a configured one counts from its first join on, and still does when
  // empty.
  return state_->rooms.size();
}

std::vector<std::uint64_t> SignalHub::participants(const std::string& room) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  auto it = state_->rooms.find(room);
  if (it == state_->rooms.end()) return out;
  // In joining order. at() fits the const method and relies on each listed id having an entry.
  for (ConnId c : it->second.joined) out.push_back(state_->conns.at(c).pid);
  return out;
}

std::optional<std::uint64_t> SignalHub::host(const std::string& room) const {
  std::lock_guard lock(mutex_);
  auto it = state_->rooms.find(room);
  // An unknown room and one without a host look the same to the caller.
  if (it == state_->rooms.end() || it->second.host == 0) return std::nullopt;
  return it->second.host;
}

std::optional<std::uint64_t> SignalHub::participant_of(ConnId conn) const {
  std::lock_guard lock(mutex_);
  auto it = state_->conns.find(conn);
  // Someone in the waiting room has a number already and is reported with it.
  if (it == state_->conns.end() || it->second.stage == Stage::Fresh) return std::nullopt;
  return it->second.pid;
}

}  // namespace qx::server
