/*
 * Translates between the server's JSON messages and the client's typed commands, events and shared
 * room state. For incoming messages, handle_signal_message reads the fields, changes the Zustand
 * under its mutex and then emits the matching event; its result tells the caller whether the
 * session is over. For outgoing ones, command_message builds a JSON value, and serialize_message
 * adds the "v" field and writes it compactly. The field readers turn missing or wrongly typed
 * values into defaults instead of throwing, so odd input cannot break the session loop. The debug
 * functions at the end render state and events as one-line texts.
 */
#include "meet/signalling_messages.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace qx::meet {

using nlohmann::json;

// The requested room name stands in the state until a "welcome" replaces it with the server's own.
ZustandPtr make_zustand(std::string raum) {
  Zustand z;
  z.raum = std::move(raum);
  return std::make_shared<SharedZustand>(std::move(z));
}

// Returns a copy of the whole state from a single moment, so the caller can read it at leisure
// without holding the mutex. Separate calls to the getters below may each see a different moment.
Zustand zustand_snapshot(const ZustandPtr& zustand) {
  std::lock_guard lock(zustand->mutex);
  return zustand->value;
}

std::uint64_t zustand_ich(const ZustandPtr& zustand) {
  std::lock_guard lock(zustand->mutex);
  return zustand->value.ich;
}

bool zustand_verbunden(const ZustandPtr& zustand) {
  std::lock_guard lock(zustand->mutex);
  return zustand->value.verbunden;
}

// Counts the list as it was received; the own id is not filtered out here.
std::size_t zustand_others(const ZustandPtr& zustand) {
  std::lock_guard lock(zustand->mutex);
  return zustand->value.leute.size();
}

// Returns a copy, since a reference into the list would not be protected once the lock is
// released. An unknown id gives nullopt.
std::optional<std::string> zustand_name(const ZustandPtr& zustand, std::uint64_t id) {
  std::lock_guard lock(zustand->mutex);
  for (const auto& p : zustand->value.leute)
    if (p.id == id) return p.name;
  return std::nullopt;
}

// ---- JSON text form ----------------------------------------------------------------------

namespace {

// Shortest round-trip text of a double, exponent without "+" and leading zeros.
std::string shortest_double(double value) {
  // to_chars writes at least two exponent digits and a sign: 1e20 comes as "1e+20" and leaves as
  // "1e20", 1e-7 comes as "1e-07" and leaves as "1e-7". Text without an exponent is returned as it
  // is.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

void write_string(std::string& out, const std::string& s) {
  // The library's writer gives exactly the escapes JSON requires (lower-case \u00xx) and
  // replaces bytes that are not UTF-8.
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Appends one value and recurses into arrays and objects, without any spaces. Kinds that JSON text
// cannot express are written as null, so the output stays valid JSON.
void write_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no notation for NaN or infinity.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      std::string text = shortest_double(d);
      // Keeps a float recognisable as one: 2.0 prints as "2" and becomes "2.0", while "1e20"
      // already shows it by its exponent.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      out += text;
      return;
    }
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::binary:
      out += "null";
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // nlohmann::json keeps object keys in a std::map: ascending byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// ---- field rules -------------------------------------------------------------------------

const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Accepts whole numbers from 0 upwards. The parser stores those as unsigned, but a value built in
// code from a signed int has the signed type, hence the second test. -1, 3.0 and "7" all give
// nullopt.
std::optional<std::uint64_t> opt_id(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}
// Missing and invalid ids become 0, which callers cannot tell from a real 0; opt_id is there for
// fields where absence means something.
std::uint64_t read_id(const json& obj, const char* key) { return opt_id(obj, key).value_or(0); }

std::string read_text(const json& obj, const char* key) {
  const json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Strict about the type: 1 or "true" as text counts as false.
bool read_bool(const json& obj, const char* key) {
  const json* v = field(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The default of -1 lies outside the valid range, so the checks for "cursor" and the regions
// reject a missing field without a test of their own. Doubles beyond float's range become
// infinities first, because converting them directly is undefined.
float read_fraction(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (!v || !v->is_number()) return -1.0f;
  double d = v->get<double>();
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool region_ok(float x, float y, float w, float h) {
  // The sums get a little slack for float rounding and for senders that round their fractions: 0.5
  // + 0.5005 passes, 0.5 + 0.6 does not. NaN fails, as every comparison with it is false.
  const float limit = 1.001f;
  return x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f && w > 0.0f && h > 0.0f && x + w <= limit &&
         y + h <= limit;
}

// The pointer leads into z.leute: use it only under the state's lock and before the list changes.
Teilnehmer* find_person(Zustand& z, std::uint64_t id) {
  for (auto& p : z.leute)
    if (p.id == id) return &p;
  return nullptr;
}

template <class T, class Pred>
void remove_all(std::vector<T>& list, Pred pred) {
  std::erase_if(list, pred);
}

// An absent peer is sent as an explicit null, so the key is present in either case.
json opt_peer(const std::optional<std::uint64_t>& peer) { return peer ? json(*peer) : json(nullptr); }

}  // namespace

std::string write_compact_json(const json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Overwrites a "v" that is already there. Anything but an object, which a Raw command may hold, is
// written unchanged.
std::string serialize_message(json value) {
  if (value.is_object()) value["v"] = 1;
  return write_compact_json(value);
}

// Drops everything but ASCII digits, so "123 456-789" becomes "123456789".
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Anything but an object gives a default Teilnehmer; single bad fields fall back one by one and
// leave the others intact.
Teilnehmer parse_teilnehmer(const json& value) {
  Teilnehmer t;
  if (!value.is_object()) return t;
  t.id = read_id(value, "id");
  t.name = read_text(value, "name");
  t.ton_aus = read_bool(value, "audio_muted");
  t.bild_aus = read_bool(value, "video_muted");
  t.hand = read_bool(value, "hand");
  t.qxid = read_text(value, "qxid");
  return t;
}

// Builds the message without the "v" field, which serialize_message adds on the way out.
json command_message(const MeetCommand& command) {
  return std::visit(
      [](const auto& c) -> json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SendChat>) {
          return {{"t", "chat"}, {"text", c.text}};
        } else if constexpr (std::is_same_v<T, SetTyping>) {
          return {{"t", "typing"}, {"on", c.on}};
        } else if constexpr (std::is_same_v<T, SetHand>) {
          return {{"t", "hand"}, {"on", c.on}};
        } else if constexpr (std::is_same_v<T, SetMute>) {
          return {{"t", "mute"}, {"kind", c.kind}, {"on", c.on}};
        } else if constexpr (std::is_same_v<T, LobbyAction>) {
          return {{"t", "lobby"}, {"action", c.action}, {"peer", opt_peer(c.peer)}};
        } else if constexpr (std::is_same_v<T, HostAction>) {
          return {{"t", "host-action"}, {"action", c.action}, {"peer", opt_peer(c.peer)}};
        } else if constexpr (std::is_same_v<T, SetScreen>) {
          return {{"t", "screen"}, {"on", c.on}};
        } else if constexpr (std::is_same_v<T, SetRemote>) {
          // The number may have been typed with separators, so only its digits are sent. Switching
          // off sends an empty text, whatever number the command holds.
          return {{"t", "remote"}, {"on", c.on}, {"qxid", c.on ? digits_only(c.qxid) : std::string()}};
        } else if constexpr (std::is_same_v<T, Raw>) {
          // Passed on as it is; the caller answers for its "t" and its fields.
          return c.value;
        } else {
          // Leave has no branch of its own and lands here, as would any new command type. Give a
          // new one its branch above, or it would make the client leave the meeting.
          return {{"t", "leave"}};
        }
      },
      command);
}

// Returns true only for "denied", "kicked" and "ended", after which the caller closes the
// connection. False means carry on, also for messages that were ignored or rejected.
bool handle_signal_message(const json& m, const Sender<MeetEvent>& events, const ZustandPtr& zustand) {
  if (!m.is_object()) return false;
  const json* tv = field(m, "t");
  if (!tv || !tv->is_string()) return false;
  const std::string& t = tv->get_ref<const std::string&>();

  auto emit = [&](MeetEvent e) { events.send(std::move(e)); };
  // The lock is held just for the change. Events go out afterwards, so a receiver that looks at
  // the state finds the change in place and does not wait on this lock.
  auto change = [&](auto&& f) {
    std::lock_guard lock(zustand->mutex);
    f(zustand->value);
  };

  if (t == "welcome") {
    ev::Willkommen w;
    w.ich = read_id(m, "you");
    w.raum = read_text(m, "room");
    w.titel = read_text(m, "titel");
    w.gastgeber = read_id(m, "host");
    if (const json* peers = field(m, "peers"); peers && peers->is_array())
      for (const auto& p : *peers) {
        // Bounds what a server can make the client hold; people beyond the limit are left out of
        // both event and state.
        if (w.leute.size() >= MEET_ROOM_PEOPLE_MAX) break;
        w.leute.push_back(parse_teilnehmer(p));
      }
    w.server = read_text(m, "server_version");
    // Replaces the people list as a whole, so entries from before are gone. The values are copied
    // because w itself is moved into the event next.
    change([&](Zustand& z) {
      z.ich = w.ich;
      z.raum = w.raum;
      z.titel = w.titel;
      z.gastgeber = w.gastgeber;
      z.leute = w.leute;
      z.im_warteraum = false;
    });
    emit(std::move(w));
  } else if (t == "peer-join") {
    const json* pv = field(m, "peer");
    Teilnehmer p = pv ? parse_teilnehmer(*pv) : Teilnehmer{};
    bool taken = true;
    change([&](Zustand& z) {
      // Removing first makes a repeated join replace the old entry instead of doubling it, and
      // lets somebody already listed through when the room is full. The entry moves to the end of
      // the list.
      remove_all(z.leute, [&](const Teilnehmer& e) { return e.id == p.id; });
      if (z.leute.size() < MEET_ROOM_PEOPLE_MAX) z.leute.push_back(p);
      else taken = false;  // more than a room holds: not followed
    });
    // No event without a matching entry, so that the receiver's picture and the state stay alike.
    if (!taken) return false;
    emit(ev::Dazu{std::move(p)});
  } else if (t == "peer-leave") {
    auto id = read_id(m, "id");
    change([&](Zustand& z) { remove_all(z.leute, [&](const Teilnehmer& e) { return e.id == id; }); });
    // Sent even if the id was not in the list.
    emit(ev::Weg{id});
  } else if (t == "chat") {
    emit(ev::Chat{read_id(m, "from"), read_text(m, "text"), read_bool(m, "private")});
  } else if (t == "typing") {
    emit(ev::Tippt{read_id(m, "peer"), read_bool(m, "on")});
  } else if (t == "hand") {
    auto peer = read_id(m, "peer");
    bool on = read_bool(m, "on");
    change([&](Zustand& z) {
      // For an unknown peer the state stays as it is, but the event still goes out; "mute" and
      // "remote" work the same way.
      if (auto* p = find_person(z, peer)) p->hand = on;
    });
    emit(ev::Hand{peer, on});
  } else if (t == "mute") {
    auto peer = read_id(m, "peer");
    auto kind = read_text(m, "kind");
    bool on = read_bool(m, "on");
    change([&](Zustand& z) {
      // Any kind other than "audio" sets the video flag, a missing one included, while the event
      // carries the text as received.
      if (auto* p = find_person(z, peer)) (kind == "audio" ? p->ton_aus : p->bild_aus) = on;
    });
    emit(ev::Stumm{peer, std::move(kind), on});
  } else if (t == "force-mute") {
    // Only reported: neither the state nor the own microphone is touched here.
    emit(ev::ZwangStumm{read_text(m, "kind")});
  } else if (t == "host") {
    auto peer = read_id(m, "peer");
    change([&](Zustand& z) { z.gastgeber = peer; });
    emit(ev::Gastgeber{peer});
  } else if (t == "speaker") {
    // Keeps absence apart from id 0: a missing or null peer arrives as an empty optional.
    emit(ev::Sprecher{opt_id(m, "peer")});
  } else if (t == "remote") {
    auto peer = read_id(m, "peer");
    auto qxid = read_text(m, "qxid");
    // A device number to connect to is 9 or 10 digits; anything else is not taken.
    bool plausible = qxid.empty() || ((qxid.size() == 9 || qxid.size() == 10) && digits_only(qxid) == qxid);
    // Rejected before the state changes, so a stored qxid is either empty or made of 9 or 10
    // digits. Example: "12345678" has eight digits and is dropped. An empty one passes and clears
    // the entry.
    if (!plausible) return false;
    change([&](Zustand& z) {
      if (auto* p = find_person(z, peer)) p->qxid = qxid;
    });
    emit(ev::Fernsteuerung{peer, std::move(qxid)});
  } else if (t == "cursor") {
    float x = read_fraction(m, "x"), y = read_fraction(m, "y");
    // Written as a negated "inside" test so that NaN is rejected too. Both edges, 0 and 1, are
    // valid.
    if (!(x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f)) return false;
    emit(ev::Zeiger{read_id(m, "peer"), x, y});
  } else if (t == "region-req" || t == "region-on") {
    float x = read_fraction(m, "x"), y = read_fraction(m, "y");
    float w = read_fraction(m, "w"), h = read_fraction(m, "h");
    // One check serves both kinds of message, so a region event always carries a rectangle within
    // the unit square, apart from the slack.
    if (!region_ok(x, y, w, h)) return false;
    auto peer = read_id(m, "peer");
    if (t == "region-req")
      emit(ev::Bereichswunsch{peer, x, y, w, h});
    else
      emit(ev::Bereich{peer, x, y, w, h});
  } else if (t == "waiting") {
    // The flag stays set until a "welcome" clears it.
    change([&](Zustand& z) { z.im_warteraum = true; });
    emit(ev::Wartet{read_text(m, "titel"), read_text(m, "msg")});
  } else if (t == "lobby-add") {
    auto peer = read_id(m, "peer");
    auto name = read_text(m, "name");
    bool taken = true;
    change([&](Zustand& z) {
      // Same pattern as "peer-join": a repeated entry replaces the first, and a full list drops
      // the newcomer without an event.
      remove_all(z.wartende, [&](const Wartender& e) { return e.first == peer; });
      if (z.wartende.size() < MEET_ROOM_PEOPLE_MAX) z.wartende.emplace_back(peer, name);
      else taken = false;
    });
    if (!taken) return false;
    emit(ev::WarteDazu{peer, std::move(name)});
  } else if (t == "lobby-del") {
    auto peer = read_id(m, "peer");
    change([&](Zustand& z) { remove_all(z.wartende, [&](const Wartender& e) { return e.first == peer; }); });
    emit(ev::WarteWeg{peer});
  } else if (t == "lobby-state") {
    bool on = read_bool(m, "on");
    change([&](Zustand& z) { z.warteraum_an = on; });
    emit(ev::WarteZustand{on});
  } else if (t == "denied") {
    emit(ev::Abgewiesen{read_text(m, "msg")});
    // The event is sent before the caller closes, so the reason reaches the receiver ahead of the
    // final Getrennt.
    return true;
  } else if (t == "kicked") {
    emit(ev::Rausgeworfen{read_text(m, "msg")});
    return true;
  } else if (t == "ended") {
    emit(ev::Beendet{read_text(m, "msg")});
    return true;
  } else if (t == "track") {
    emit(ev::Spur{read_text(m, "mid"), read_id(m, "peer"), read_text(m, "kind"), read_bool(m, "screen")});
  } else if (t == "offer" || t == "answer") {
    // Offer and answer share one event; t tells them apart.
    emit(ev::Sdp{t, read_text(m, "sdp")});
  } else if (t == "error") {
    auto code = read_text(m, "code");
    auto msg = read_text(m, "msg");
    // Formats the text before code and msg are moved into the event below. An "error" does not end
    // the session.
    change([&](Zustand& z) { z.letzter_fehler = fmt::format("{}: {}", code, msg); });
    emit(ev::Fehler{std::move(code), std::move(msg)});
  }
  // Unknown message types end up here too and are skipped, so a server may send kinds this client
  // does not know.
  return false;
}

// ---- command senders ---------------------------------------------------------------------

void send_chat(const Sender<MeetCommand>& c, std::string text) { c.send(SendChat{std::move(text)}); }
void send_hand(const Sender<MeetCommand>& c, bool on) { c.send(SetHand{on}); }
// The number may contain separators; command_message strips them when the command is sent.
void send_remote(const Sender<MeetCommand>& c, bool on, std::string qxid) { c.send(SetRemote{on, std::move(qxid)}); }
// The value goes out unchanged except for the "v" field that an object gets.
void send_raw(const Sender<MeetCommand>& c, json value) { c.send(Raw{std::move(value)}); }
// Only queues the command; the session loop writes it, sends the close frame and ends.
void send_leave(const Sender<MeetCommand>& c) { c.send(Leave{}); }
// Without a peer the message carries "peer": null.
void send_lobby(const Sender<MeetCommand>& c, std::string action, std::optional<std::uint64_t> peer) {
  c.send(LobbyAction{std::move(action), peer});
}

// ---- debug texts -------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at s[i]; -1 for a broken one (one byte consumed).
long decode_utf8(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xE2 >> 4 is 14, so three bytes. A continuation byte
  // such as 0x80 matches no pattern and gives 0. A sequence cut off by the end of the text counts
  // as broken as well.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      // Skips just the lead byte, so the byte that broke the sequence is decoded on its own: 0xC3
      // followed by "A" gives one replacement and then "A".
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits. 0xC3 0xA9 starts as 3, and (3 << 6) | 0x29 is 0xE9.
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

std::string fmt_id(std::uint64_t v) { return std::to_string(v); }
std::string fmt_bool(bool v) { return v ? "true" : "false"; }
std::string fmt_opt(const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

// Quotes the text and escapes what would be invisible or misleading in a log line. Broken bytes
// show up as the replacement escape, so any input gives printable output on one line.
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // Remembered because a plain character is copied as its original bytes instead of being
    // encoded again from cp.
    std::size_t start = i;
    long cp = decode_utf8(s, i);
    if (cp < 0) {
      out += "\\u{fffd}";
      continue;
    }
    switch (cp) {
      // These `continue` statements belong to the while loop and go on to the next character, past
      // the control check below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
                   (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e);
    if (control)
      out += fmt::format("\\u{{{:x}}}", cp);
    else
      out.append(s.substr(start, i - start));
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same float, with ".0" added to whole numbers: 1 gives
// "1.0". Very small and very large values switch to an exponent: 0.00005 gives "5e-5".
std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  float mag = std::fabs(value);
  // Zero is excluded explicitly; by its size alone it would fall under the small values and get an
  // exponent.
  if (mag != 0.0f && (mag < 1e-4f || mag >= 1e16f)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, end);
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = exponent[0] == '-';
    // The scientific format always writes a sign, so the first character can be dropped without a
    // test, unlike in shortest_double.
    exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string debug_teilnehmer(const Teilnehmer& t) {
  return fmt::format("Teilnehmer {{ id: {}, name: {}, ton_aus: {}, bild_aus: {}, hand: {}, qxid: {} }}", t.id,
                     debug_text(t.name), fmt_bool(t.ton_aus), fmt_bool(t.bild_aus), fmt_bool(t.hand),
                     debug_text(t.qxid));
}

std::string debug_teilnehmer_list(const std::vector<Teilnehmer>& leute) {
  std::string out = "[";
  for (std::size_t i = 0; i < leute.size(); ++i) {
    if (i) out += ", ";
    out += debug_teilnehmer(leute[i]);
  }
  return out + "]";
}

// The waiting people are pairs and appear as (id, "name"). Ids, flags and quoted texts keep the
// same form as in the event texts.
std::string debug_zustand(const Zustand& z) {
  std::string wartende = "[";
  for (std::size_t i = 0; i < z.wartende.size(); ++i) {
    if (i) wartende += ", ";
    wartende += fmt::format("({}, {})", z.wartende[i].first, debug_text(z.wartende[i].second));
  }
  wartende += "]";
  return fmt::format(
      "Zustand {{ ich: {}, raum: {}, titel: {}, gastgeber: {}, leute: {}, wartende: {}, warteraum_an: {}, "
      "im_warteraum: {}, verbunden: {}, letzter_fehler: {} }}",
      z.ich, debug_text(z.raum), debug_text(z.titel), z.gastgeber, debug_teilnehmer_list(z.leute), wartende,
      fmt_bool(z.warteraum_an), fmt_bool(z.im_warteraum), fmt_bool(z.verbunden), debug_text(z.letzter_fehler));
}

// Picks the text by the event's type at compile time. Getrennt has no test of its own and takes
// the last branch, so a new event type needs its branch before that.
std::string debug_meet_event(const MeetEvent& event) {
  using namespace ev;
  auto f = [](float v) { return debug_float(v); };
  auto q = [](const std::string& s) { return debug_text(s); };
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Willkommen>)
          return fmt::format("Willkommen {{ ich: {}, raum: {}, titel: {}, gastgeber: {}, leute: {}, server: {} }}",
                             e.ich, q(e.raum), q(e.titel), e.gastgeber, debug_teilnehmer_list(e.leute), q(e.server));
        else if constexpr (std::is_same_v<T, Dazu>)
          return fmt::format("Dazu({})", debug_teilnehmer(e.teilnehmer));
        else if constexpr (std::is_same_v<T, Weg>)
          return fmt::format("Weg({})", fmt_id(e.id));
        else if constexpr (std::is_same_v<T, Chat>)
          return fmt::format("Chat {{ von: {}, text: {}, privat: {} }}", e.von, q(e.text), fmt_bool(e.privat));
        else if constexpr (std::is_same_v<T, Tippt>)
          return fmt::format("Tippt {{ peer: {}, an: {} }}", e.peer, fmt_bool(e.an));
        else if constexpr (std::is_same_v<T, Hand>)
          return fmt::format("Hand {{ peer: {}, an: {} }}", e.peer, fmt_bool(e.an));
        else if constexpr (std::is_same_v<T, Stumm>)
          return fmt::format("Stumm {{ peer: {}, art: {}, an: {} }}", e.peer, q(e.art), fmt_bool(e.an));
        else if constexpr (std::is_same_v<T, ZwangStumm>)
          return fmt::format("ZwangStumm {{ art: {} }}", q(e.art));
        else if constexpr (std::is_same_v<T, Gastgeber>)
          return fmt::format("Gastgeber({})", e.id);
        else if constexpr (std::is_same_v<T, Sprecher>)
          return fmt::format("Sprecher({})", fmt_opt(e.id));
        else if constexpr (std::is_same_v<T, Fernsteuerung>)
          return fmt::format("Fernsteuerung {{ peer: {}, qxid: {} }}", e.peer, q(e.qxid));
        else if constexpr (std::is_same_v<T, Zeiger>)
          return fmt::format("Zeiger {{ peer: {}, x: {}, y: {} }}", e.peer, f(e.x), f(e.y));
        else if constexpr (std::is_same_v<T, Bereichswunsch>)
          return fmt::format("Bereichswunsch {{ peer: {}, x: {}, y: {}, w: {}, h: {} }}", e.peer, f(e.x), f(e.y),
                             f(e.w), f(e.h));
        else if constexpr (std::is_same_v<T, Bereich>)
          return fmt::format("Bereich {{ peer: {}, x: {}, y: {}, w: {}, h: {} }}", e.peer, f(e.x), f(e.y), f(e.w),
                             f(e.h));
        else if constexpr (std::is_same_v<T, Wartet>)
          return fmt::format("Wartet {{ titel: {}, text: {} }}", q(e.titel), q(e.text));
        else if constexpr (std::is_same_v<T, WarteDazu>)
          return fmt::format("WarteDazu {{ peer: {}, name: {} }}", e.peer, q(e.name));
        else if constexpr (std::is_same_v<T, WarteWeg>)
          return fmt::format("WarteWeg {{ peer: {} }}", e.peer);
        else if constexpr (std::is_same_v<T, WarteZustand>)
          return fmt::format("WarteZustand {{ an: {} }}", fmt_bool(e.an));
        else if constexpr (std::is_same_v<T, Abgewiesen>)
          return fmt::format("Abgewiesen({})", q(e.text));
        else if constexpr (std::is_same_v<T, Rausgeworfen>)
          return fmt::format("Rausgeworfen({})", q(e.text));
        else if constexpr (std::is_same_v<T, Beendet>)
          return fmt::format("Beendet({})", q(e.text));
        else if constexpr (std::is_same_v<T, Spur>)
          return fmt::format("Spur {{ mid: {}, peer: {}, art: {}, bildschirm: {} }}", q(e.mid), e.peer, q(e.art),
                             fmt_bool(e.bildschirm));
        else if constexpr (std::is_same_v<T, Sdp>)
          return fmt::format("Sdp {{ art: {}, sdp: {} }}", q(e.art), q(e.sdp));
        else if constexpr (std::is_same_v<T, Fehler>)
          return fmt::format("Fehler {{ code: {}, text: {} }}", q(e.code), q(e.text));
        else
          return fmt::format("Getrennt({})", q(e.text));
      },
      event);
}

}  // namespace qx::meet
