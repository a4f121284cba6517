// The meeting server's signalling rules without any I/O: rooms, participants, the waiting
// room, host rules and relays. A connection feeds its text frames in and gets back the
// frames to send to which connection, and which connections to close.
//
// Rules: the first joiner of a room is its host, and holds the role whenever they are in it
// (the same address, device number and name count as the same person): when the host leaves,
// the role passes to the longest present participant and comes back with the host; a created
// room reopened in its host's absence (within the meeting API's grace) has no host until
// they return, and lets joiners in without the waiting room. "welcome" lists the others, never the
// joiner; chat, typing, hand, mute, remote and region announcements go to the others only;
// a region request goes to its target only; lobby and host actions are taken from the host
// only. Safe from any thread (one lock over the rooms).
#ifndef QX_SERVER_MEET_SIGNAL_H
#define QX_SERVER_MEET_SIGNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/listener/guess_throttle.h"

namespace qx::server {

using ConnId = std::uint64_t;

// One frame for one connection; `close` ends that connection after the frame (or at once
// when the text is empty).
struct SignalOut {
  ConnId to = 0;
  std::string text;
  bool close = false;
};

struct SignalLimits {
  std::size_t max_rooms = 1000;        // open rooms of the meeting API (configured rooms never count)
  std::size_t max_participants = 100;  // per room, the waiting room included
  std::size_t max_chat_lines = 500;    // kept per room, replayed to newcomers
  std::size_t max_text = 64 * 1024;    // one chat line as stored (escaped)
  std::size_t max_chat_bytes = 1024 * 1024;  // a room's chat history as stored
};

// A room as configured (flags or the meeting API).
struct RoomConfig {
  std::string id;
  std::string titel;
  std::string passwort;
};

// What the media side needs from signalling, and gives back. The hub calls these under its
// lock, in the order its rules saw the events, so they only queue the work and never call back
// into the hub; the media side sends its own frames through the deliver callback.
class MediaHooks {
 public:
  virtual ~MediaHooks() = default;
  virtual void joined(ConnId conn, std::uint64_t participant, const std::string& room) = 0;
  virtual void left(ConnId conn) = 0;
  // "offer", "answer", "publish" and "error" of a joined participant.
  virtual void message(ConnId conn, const std::string& type, const std::string& json_text) = 0;
};

class SignalHub {
 public:
  // Looks rooms up that the hub does not know yet (the meeting API's created rooms). Called
  // under the hub's lock: it must not call back into the hub.
  using RoomSource = std::function<std::optional<RoomConfig>(const std::string& id)>;

  explicit SignalHub(SignalLimits limits = {});
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  void add_room(RoomConfig room);
  void set_room_source(RoomSource source);
  // Rooms created from now on start with the waiting room on.
  void set_waiting_room_default(bool on);
  // Outgoing frames whose "t" is this kind are dropped (a test switch).
  void drop_kind(const std::string& kind);
  void set_media(std::shared_ptr<MediaHooks> media);
  // Wrong passwords of a join count here per sender address and room; after the free ones
  // a join that comes too soon is denied unchecked. None: no throttle.
  void set_guess_throttle(std::shared_ptr<GuessThrottle> throttle);
  // Called with the room id whenever someone is let into a room.
  void set_join_observer(std::function<void(const std::string& room)> observer);
  // Called with the room id after a created room's last participant left.
  void set_empty_observer(std::function<void(const std::string& room)> observer);
  // Called with the room id when its host ended a created room: the room's source forgets
  // it, so neither its id nor its password joins again (a later join with the password hears
  // "ended"). Observers run under the hub's lock, in the order of the events, and must not
  // call back into the hub.
  void set_end_observer(std::function<void(const std::string& room)> observer);
  std::string server_version() const { return "quorvantel-meet 1"; }

  ConnId open();
  // A connection from this address (its password guesses count for it).
  ConnId open(std::string address);
  std::vector<SignalOut> receive(ConnId conn, std::string_view text);
  // The connection is gone: removed from every list.
  std::vector<SignalOut> closed(ConnId conn);
  // The join did not arrive in time: an error, then the close.
  std::vector<SignalOut> join_timeout(ConnId conn);
  // A message the server itself sends to every joined participant of a room ("cursor",
  // "speaker", "track", ...); `except` is left out.
  std::vector<SignalOut> broadcast(const std::string& room, const std::string& json_text, ConnId except = 0);
  // One frame to one participant by connection (the media side's "offer" and "track").
  std::vector<SignalOut> to(ConnId conn, const std::string& json_text);

  // Inspection for tests.
  std::size_t room_count() const;
  std::vector<std::uint64_t> participants(const std::string& room) const;
  std::optional<std::uint64_t> host(const std::string& room) const;
  std::optional<std::uint64_t> participant_of(ConnId conn) const;

  struct Room;
  struct Conn;
  struct State;

 private:
  SignalLimits limits_;
  mutable std::mutex mutex_;  // guards state_
  std::unique_ptr<State> state_;
};

}  // namespace qx::server

#endif
