// Meeting signalling: the messages the client exchanges with the meeting server, the room
// state it keeps from them, the commands the meeting client queues and the events it gets.
//
// Pure code: JSON in, state changes and events out; no sockets, no threads.
#ifndef QX_MEET_SIGNALLING_MESSAGES_H
#define QX_MEET_SIGNALLING_MESSAGES_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/queue.h"

namespace qx::meet {

// People of one room the client keeps track of (others and waiting people, each list): the
// server's cap on a room. A server that announces more is not followed beyond it.
inline constexpr std::size_t MEET_ROOM_PEOPLE_MAX = 100;

// One participant of the room.
struct Teilnehmer {
  std::uint64_t id = 0;
  std::string name;
  bool ton_aus = false;
  bool bild_aus = false;
  bool hand = false;
  std::string qxid;
  bool operator==(const Teilnehmer&) const = default;
};

// One person in the lobby (host view).
using Wartender = std::pair<std::uint64_t, std::string>;

// The room state of one signalling client.
struct Zustand {
  std::uint64_t ich = 0;
  std::string raum;
  std::string titel;
  std::uint64_t gastgeber = 0;
  std::vector<Teilnehmer> leute;
  std::vector<Wartender> wartende;
  bool warteraum_an = false;
  bool im_warteraum = false;
  bool verbunden = false;
  std::string letzter_fehler;
  bool operator==(const Zustand&) const = default;
};

// The room state shared between the signalling thread (writer) and the meeting client.
struct SharedZustand {
  explicit SharedZustand(Zustand z) : value(std::move(z)) {}
  std::mutex mutex;  // guards value
  Zustand value;
};
using ZustandPtr = std::shared_ptr<SharedZustand>;

ZustandPtr make_zustand(std::string raum);
// A copy of the whole state, taken under its lock.
Zustand zustand_snapshot(const ZustandPtr& zustand);
// The own id, and a participant's name (none when not in the room), without copying the state.
std::uint64_t zustand_ich(const ZustandPtr& zustand);
bool zustand_verbunden(const ZustandPtr& zustand);
// How many others are in the room with us.
std::size_t zustand_others(const ZustandPtr& zustand);
std::optional<std::string> zustand_name(const ZustandPtr& zustand, std::uint64_t id);

// ---- commands: meeting client -> signalling thread -------------------------------------

struct SendChat {
  std::string text;
};
struct SetTyping {
  bool on = false;
};
struct SetHand {
  bool on = false;
};
struct SetMute {
  std::string kind;  // "audio" or "video"
  bool on = false;
};
struct LobbyAction {
  std::string action;
  std::optional<std::uint64_t> peer;
};
struct HostAction {
  std::string action;
  std::optional<std::uint64_t> peer;
};
struct SetScreen {
  bool on = false;
};
struct SetRemote {
  bool on = false;
  std::string qxid;
};
struct Raw {
  nlohmann::json value;
};
struct Leave {};

using MeetCommand =
    std::variant<SendChat, SetTyping, SetHand, SetMute, LobbyAction, HostAction, SetScreen, SetRemote, Raw, Leave>;

// The JSON message of a command (before serialize_message adds "v").
nlohmann::json command_message(const MeetCommand& command);

// ---- events: signalling thread -> meeting client ----------------------------------------

namespace ev {
struct Willkommen {
  std::uint64_t ich = 0;
  std::string raum;
  std::string titel;
  std::uint64_t gastgeber = 0;
  std::vector<Teilnehmer> leute;
  std::string server;
  bool operator==(const Willkommen&) const = default;
};
struct Dazu {
  Teilnehmer teilnehmer;
  bool operator==(const Dazu&) const = default;
};
struct Weg {
  std::uint64_t id = 0;
  bool operator==(const Weg&) const = default;
};
struct Chat {
  std::uint64_t von = 0;
  std::string text;
  bool privat = false;
  bool operator==(const Chat&) const = default;
};
struct Tippt {
  std::uint64_t peer = 0;
  bool an = false;
  bool operator==(const Tippt&) const = default;
};
struct Hand {
  std::uint64_t peer = 0;
  bool an = false;
  bool operator==(const Hand&) const = default;
};
struct Stumm {
  std::uint64_t peer = 0;
  std::string art;
  bool an = false;
  bool operator==(const Stumm&) const = default;
};
struct ZwangStumm {
  std::string art;
  bool operator==(const ZwangStumm&) const = default;
};
struct Gastgeber {
  std::uint64_t id = 0;
  bool operator==(const Gastgeber&) const = default;
};
struct Sprecher {
  std::optional<std::uint64_t> id;
  bool operator==(const Sprecher&) const = default;
};
struct Fernsteuerung {
  std::uint64_t peer = 0;
  std::string qxid;
  bool operator==(const Fernsteuerung&) const = default;
};
struct Zeiger {
  std::uint64_t peer = 0;
  float x = 0, y = 0;
  bool operator==(const Zeiger&) const = default;
};
struct Bereichswunsch {
  std::uint64_t peer = 0;
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Bereichswunsch&) const = default;
};
struct Bereich {
  std::uint64_t peer = 0;
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Bereich&) const = default;
};
struct Wartet {
  std::string titel;
  std::string text;
  bool operator==(const Wartet&) const = default;
};
struct WarteDazu {
  std::uint64_t peer = 0;
  std::string name;
  bool operator==(const WarteDazu&) const = default;
};
struct WarteWeg {
  std::uint64_t peer = 0;
  bool operator==(const WarteWeg&) const = default;
};
struct WarteZustand {
  bool an = false;
  bool operator==(const WarteZustand&) const = default;
};
struct Abgewiesen {
  std::string text;
  bool operator==(const Abgewiesen&) const = default;
};
struct Rausgeworfen {
  std::string text;
  bool operator==(const Rausgeworfen&) const = default;
};
struct Beendet {
  std::string text;
  bool operator==(const Beendet&) const = default;
};
struct Spur {
  std::string mid;
  std::uint64_t peer = 0;
  std::string art;
  bool bildschirm = false;
  bool operator==(const Spur&) const = default;
};
struct Sdp {
  std::string art;  // "offer" or "answer"
  std::string sdp;
  bool operator==(const Sdp&) const = default;
};
struct Fehler {
  std::string code;
  std::string text;
  bool operator==(const Fehler&) const = default;
};
struct Getrennt {
  std::string text;  // empty after a normal end
  bool operator==(const Getrennt&) const = default;
};
}  // namespace ev

using MeetEvent = std::variant<ev::Willkommen, ev::Dazu, ev::Weg, ev::Chat, ev::Tippt, ev::Hand, ev::Stumm,
                               ev::ZwangStumm, ev::Gastgeber, ev::Sprecher, ev::Fernsteuerung, ev::Zeiger,
                               ev::Bereichswunsch, ev::Bereich, ev::Wartet, ev::WarteDazu, ev::WarteWeg,
                               ev::WarteZustand, ev::Abgewiesen, ev::Rausgeworfen, ev::Beendet, ev::Spur, ev::Sdp,
                               ev::Fehler, ev::Getrennt>;

// ---- messages -----------------------------------------------------------------------------

// Sets "v" to 1 on an object and writes the value as compact JSON: keys sorted, integers in
// decimal, other numbers in their shortest round-trip form with a fractional part ("1.0",
// "1e-7"), strings with the escapes JSON requires and everything else as UTF-8.
std::string serialize_message(nlohmann::json value);
// The compact JSON text of any value (what serialize_message writes, without touching "v").
std::string write_compact_json(const nlohmann::json& value);

// Handles one incoming message: updates the state, sends at most one event. True for
// "denied", "kicked" and "ended" (the connection ends).
bool handle_signal_message(const nlohmann::json& message, const Sender<MeetEvent>& events,
                           const ZustandPtr& zustand);

Teilnehmer parse_teilnehmer(const nlohmann::json& value);

// The ASCII digits of a text, in order.
std::string digits_only(std::string_view text);

// ---- command senders ---------------------------------------------------------------------

void send_chat(const Sender<MeetCommand>& commands, std::string text);
void send_hand(const Sender<MeetCommand>& commands, bool on);
void send_remote(const Sender<MeetCommand>& commands, bool on, std::string qxid);
void send_raw(const Sender<MeetCommand>& commands, nlohmann::json value);
void send_leave(const Sender<MeetCommand>& commands);
void send_lobby(const Sender<MeetCommand>& commands, std::string action, std::optional<std::uint64_t> peer);

// ---- one-line debug texts ----------------------------------------------------------------

std::string debug_meet_event(const MeetEvent& event);
std::string debug_zustand(const Zustand& zustand);
std::string debug_teilnehmer(const Teilnehmer& teilnehmer);
std::string debug_teilnehmer_list(const std::vector<Teilnehmer>& leute);
// The pieces, for tests: a text in double quotes with escapes, a 32-bit float.
std::string debug_text(std::string_view text);
std::string debug_float(float value);

}  // namespace qx::meet

#endif
