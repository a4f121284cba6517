/*
 * Turns the command line into a ServerOptions and prints the matching usage text. Both jobs read
 * one static table, in which an entry carries the switch's name, value hint, help line and a
 * function that checks the value and writes it into the options, so a new entry is parsed and
 * listed at once. parse_server_args() starts from the struct defaults, applies the arguments from
 * left to right and gives up at the first error. The small parsers for counts, frame rules and
 * addresses report failure through Result, and the table's functions pass that on unchanged or put
 * their own range message in its place.
 */
#include "options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <utility>

#include "http_faults.h"

namespace qx::server {

namespace {

// Reads an unsigned decimal number that must fill the whole text. `flag` only goes in front of the
// error message, so callers pass the switch name or a word such as "Port".
Result<std::uint64_t> parse_count(std::string_view text, std::string_view flag) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and still reports success, hence the
  // check on `end`: "12x" yields 12 with `end` at the x and is refused. Signs and leading blanks
  // fail too, and 18446744073709551616 fails as out of range instead of wrapping to 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return fail(fmt::format("{}: keine Zahl: {}", flag, text));
  return value;
}

// "h2v:N" or "v2h:N".
Result<FrameRule> parse_rule(std::string_view text, std::string_view flag) {
  // Splits at the first colon, so "h2v:3" gives the direction "h2v" and the count "3". In
  // "h2v:3:4" the rest is "3:4", which parse_count() refuses.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail(fmt::format("{}: erwartet h2v:N oder v2h:N", flag));
  FrameRule rule;
  auto dir = text.substr(0, colon);
  if (dir == "h2v") rule.direction = Direction::HostToViewer;
  else if (dir == "v2h") rule.direction = Direction::ViewerToHost;
  else return fail(fmt::format("{}: erwartet h2v:N oder v2h:N", flag));
  auto n = parse_count(text.substr(colon + 1), flag);
  if (!n) return tl::unexpected(n.error());
  // Frames are counted from 1, so a rule with N = 0 could match no frame; an error tells the
  // tester instead of leaving a switch without effect.
  if (*n == 0) return fail(fmt::format("{}: N beginnt bei 1", flag));
  rule.nth = *n;
  return rule;
}

// One command-line switch: its name, whether a value follows, and what it sets.
struct Flag {
  // Compared with the whole argument, leading dashes included. The three views refer to string
  // literals and so stay valid for the life of the program.
  std::string_view name;
  std::string_view value_hint;  // empty: the switch takes no value
  std::string_view help;
  // Checks the value and stores it; a returned error ends the parsing. Switches without a value
  // are called with an empty view.
  std::function<Status(ServerOptions&, std::string_view)> apply;
};

// The table is built on the first call and stays unchanged, so references and pointers to its
// entries remain valid. Its order is the order of the usage text. Numeric entries check their
// range before they cast or multiply, and new ones should do the same.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--relay", "HOST:PORT", "Relay-WebSocket (Vorgabe 127.0.0.1:8765, Port 0 = frei waehlen)",
       [](ServerOptions& o, std::string_view v) -> Status {
         // The parsed address replaces host and port together, so when the switch is repeated the
         // last one counts.
         auto a = parse_listen_address(v);
         if (!a) return tl::unexpected(a.error());
         o.relay = *a;
         return {};
       }},
      {"--state", "DATEI", "Datei der Geraetenummern",
       [](ServerOptions& o, std::string_view v) -> Status {
         // The path owns a copy of the text, so the options don't depend on the argument strings.
         // An empty value ("--state=") leaves the path empty, which ServerOptions defines as the
         // default file.
         o.state_file = std::filesystem::path(std::string(v));
         return {};
       }},
      {"--threads", "N", "I/O-Threads (Vorgabe: einer je Kern)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--threads");
         if (!n) return tl::unexpected(n.error());
         // In RelayLimits 0 means one thread per core, but it can't be typed here: that default is
         // had by leaving the switch out. The upper bound also keeps the cast to unsigned exact.
         if (*n == 0 || *n > 256) return fail("--threads: 1 bis 256");
         o.limits.threads = static_cast<unsigned>(*n);
         return {};
       }},
      {"--login-timeout", "MS", "Verbindungen ohne Registrierung oder Verbindungsaufbau nach MS Millisekunden trennen (Vorgabe 10000)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--login-timeout");
         if (!n) return tl::unexpected(n.error());
         // Zero is an error here, not a way of turning the timeout off.
         if (*n == 0) return fail("--login-timeout: mindestens 1");
         o.limits.login_timeout = std::chrono::milliseconds(*n);
         return {};
       }},
      {"--max-connections-per-address", "N", "offene Verbindungen je Absenderadresse (Vorgabe 256)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--max-connections-per-address");
         if (!n) return tl::unexpected(n.error());
         if (*n == 0) return fail("--max-connections-per-address: mindestens 1");
         // The same number is kept in two structs, one for the relay and one for the listeners.
         // Both are written together, since setting only one would leave the two limits apart.
         o.limits.connections_per_address = *n;
         o.listener.connections_per_address = *n;
         return {};
       }},
      {"--max-registrations-per-second", "N", "Registrierungen je Absenderadresse und Sekunde (Vorgabe 20)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--max-registrations-per-second");
         if (!n) return tl::unexpected(n.error());
         if (*n == 0) return fail("--max-registrations-per-second: mindestens 1");
         o.limits.registrations_per_second = *n;
         return {};
       }},
      {"--queue-budget-mib", "N", "Speicher fuer wartende Rahmen aller Verbindungen in MiB (Vorgabe 256)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--queue-budget-mib");
         if (!n) return tl::unexpected(n.error());
         // The upper bound of 1048576 MiB is 2^40 bytes, so the multiplication below stays far
         // inside 64 bits. The default shows the conversion: 256 MiB becomes 268435456 bytes.
         if (*n == 0 || *n > 1024 * 1024) return fail("--queue-budget-mib: 1 bis 1048576");
         o.limits.queue_budget = *n * 1024 * 1024;
         return {};
       }},
      {"--expire-days", "N", "Geraetenummern, die N Tage nicht registriert wurden, verfallen (Vorgabe 180)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--expire-days");
         if (!n) return tl::unexpected(n.error());
         if (*n == 0 || *n > 100000) return fail("--expire-days: 1 bis 100000");
         // The product is formed in 64 bits: 180 days give 15552000 seconds, but the permitted
         // 100000 days give 8640000000, more than 32 bits can hold.
         o.limits.identity_expiry = std::chrono::seconds(*n * 24 * 3600);
         return {};
       }},
      {"--max-header-bytes", "N", "Kopfzeilen einer HTTP-Anfrage hoechstens N Bytes, sonst 431 (Vorgabe 16384)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--max-header-bytes");
         if (!n) return tl::unexpected(n.error());
         // The upper bound of 1 MiB fits in 32 bits, so the cast below loses nothing.
         if (*n < 1024 || *n > 1048576) return fail("--max-header-bytes: 1024 bis 1048576");
         o.listener.header_bytes = static_cast<std::uint32_t>(*n);
         return {};
       }},
      {"--max-body-bytes", "N", "Rumpf einer HTTP-Anfrage hoechstens N Bytes, sonst 413 (Vorgabe 1048576)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--max-body-bytes");
         if (!n) return tl::unexpected(n.error());
         // The largest accepted body is 1 GiB. The switch takes plain bytes, unlike the KiB and
         // MiB switches, so the number is stored unscaled.
         if (*n < 1 || *n > 1073741824) return fail("--max-body-bytes: 1 bis 1073741824");
         o.listener.body_bytes = *n;
         return {};
       }},
      {"--read-timeout-ms", "MS", "eine Anfrage muss in MS Millisekunden ganz ankommen, sonst Trennung (Vorgabe 10000)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--read-timeout-ms");
         if (!n) return tl::unexpected(n.error());
         // At most one hour. Zero is refused, so a read timeout given here is at least one
         // millisecond.
         if (*n < 1 || *n > 3600000) return fail("--read-timeout-ms: 1 bis 3600000");
         o.listener.read_timeout = std::chrono::milliseconds(*n);
         return {};
       }},
      {"--write-timeout-ms", "MS", "eine Antwort (oder ein Stueck davon) muss in MS Millisekunden hinaus, sonst Trennung (Vorgabe 30000)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--write-timeout-ms");
         if (!n) return tl::unexpected(n.error());
         // Same range as the read timeout, but kept in a field of its own, so changing one leaves
         // the other alone.
         if (*n < 1 || *n > 3600000) return fail("--write-timeout-ms: 1 bis 3600000");
         o.listener.write_timeout = std::chrono::milliseconds(*n);
         return {};
       }},
      {"--max-json-depth", "N", "JSON-Rumpf hoechstens N Ebenen tief, sonst 400 (Vorgabe 32)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--max-json-depth");
         if (!n) return tl::unexpected(n.error());
         // At least one level is needed for a body that is an object or an array.
         if (*n < 1 || *n > 1000) return fail("--max-json-depth: 1 bis 1000");
         o.listener.json_depth = *n;
         return {};
       }},
      {"--meet-send-budget-kib", "N", "Teilnehmer, fuer die mehr als N KiB warten, werden getrennt (Vorgabe 1024)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--meet-send-budget-kib");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 1048576) return fail("--meet-send-budget-kib: 1 bis 1048576");
         // Given in KiB and stored in bytes: 1024 becomes 1048576. With the bound above the result
         // is at most 1 GiB.
         o.service.meeting.send_budget = *n * 1024;
         return {};
       }},
      {"--meet-chat-history-kib", "N", "Chat-Verlauf eines Raums hoechstens N KiB wie gespeichert (Vorgabe 1024)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--meet-chat-history-kib");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 1048576) return fail("--meet-chat-history-kib: 1 bis 1048576");
         o.service.meeting.chat_history_bytes = *n * 1024;
         return {};
       }},
      {"--meet-chat-line-bytes", "N", "eine Chat-Zeile hoechstens N Bytes wie gespeichert (Vorgabe 65536)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--meet-chat-line-bytes");
         if (!n) return tl::unexpected(n.error());
         // This limit is in bytes although the two switches before it count KiB. The upper bound
         // is 16 MiB, and the line limit isn't compared with the limit for the whole history.
         if (*n < 64 || *n > 16777216) return fail("--meet-chat-line-bytes: 64 bis 16777216");
         o.service.meeting.chat_line_bytes = *n;
         return {};
       }},
      {"--meet-rooms-per-minute", "N", "Meetings, die eine Adresse je Minute anlegen darf (Vorgabe 10)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--meet-rooms-per-minute");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 1000000) return fail("--meet-rooms-per-minute: 1 bis 1000000");
         o.service.meeting.rooms_per_minute = *n;
         return {};
       }},
      {"--meet-room-expiry-min", "N", "angelegte Meetings ohne Beitritt verfallen nach N Minuten (Vorgabe 60)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--meet-room-expiry-min");
         if (!n) return tl::unexpected(n.error());
         // The upper bound is 3650 days in minutes (3650 * 1440).
         if (*n < 1 || *n > 5256000) return fail("--meet-room-expiry-min: 1 bis 5256000");
         o.service.meeting.room_expiry = std::chrono::minutes(*n);
         return {};
       }},
      {"--token-hours", "N", "Anmeldungen gelten N Stunden nach der letzten Nutzung (Vorgabe 24)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--token-hours");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 87600) return fail("--token-hours: 1 bis 87600");
         // The field counts seconds and chrono converts the hours without loss: 24 becomes 86400.
         // The upper bound of 87600 hours is again 3650 days.
         o.service.account.token_lifetime = std::chrono::hours(*n);
         return {};
       }},
      {"--login-failures-per-minute", "N", "Fehlanmeldungen je Konto und je Adresse und Minute (Vorgabe 5)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--login-failures-per-minute");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 1000000) return fail("--login-failures-per-minute: 1 bis 1000000");
         // The range check above makes this narrowing exact.
         o.service.account.failures_per_minute = static_cast<unsigned>(*n);
         return {};
       }},
      {"--account-book-kib", "N", "Adressbuch eines Kontos hoechstens N KiB (Vorgabe 4096)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--account-book-kib");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 1048576) return fail("--account-book-kib: 1 bis 1048576");
         // Stored in bytes, so the default of 4096 KiB corresponds to 4194304.
         o.service.account.book_bytes = *n * 1024;
         return {};
       }},
      {"--claims-per-code", "N", "Einloesungen, die ein Einrichtungscode sammeln darf (Vorgabe 100)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--claims-per-code");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 1000000) return fail("--claims-per-code: 1 bis 1000000");
         o.service.account.claims_per_code = *n;
         return {};
       }},
      {"--tls-cert", "DATEI", "Zertifikatskette (PEM): das Relay spricht dann wss://",
       [](ServerOptions& o, std::string_view v) -> Status {
         // Fills only one half of the pair. Whether the key was given too is checked after the
         // last argument, so the two switches may come in either order.
         o.tls.cert = std::filesystem::path(std::string(v));
         return {};
       }},
      {"--tls-key", "DATEI", "privater Schluessel zur Zertifikatskette (PEM)",
       [](ServerOptions& o, std::string_view v) -> Status {
         o.tls.key = std::filesystem::path(std::string(v));
         return {};
       }},
      {"--test-reject-upgrade", "", "Test: Relay-Upgrade mit 404 beantworten",
       [](ServerOptions& o, std::string_view) -> Status {
         // The empty value hint makes parse_server_args() refuse "--test-reject-upgrade=1" before
         // it gets here, so the value needs no look.
         o.switches.reject_upgrade = true;
         return {};
       }},
      {"--test-ignore-connect", "", "Test: \"connect\" nie beantworten",
       [](ServerOptions& o, std::string_view) -> Status {
         o.switches.ignore_connect = true;
         return {};
       }},
      {"--test-corrupt", "h2v:N|v2h:N", "Test: N-ten Binaerrahmen dieser Richtung verfaelschen",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto r = parse_rule(v, "--test-corrupt");
         if (!r) return tl::unexpected(r.error());
         // There is one rule per kind of fault, so a repeated switch replaces the earlier rule.
         // The corrupt, replay and drop rules sit in separate fields and can be set together.
         o.switches.corrupt = *r;
         return {};
       }},
      {"--test-replay", "h2v:N|v2h:N", "Test: N-ten Binaerrahmen dieser Richtung zweimal senden",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto r = parse_rule(v, "--test-replay");
         if (!r) return tl::unexpected(r.error());
         o.switches.replay = *r;
         return {};
       }},
      {"--test-drop", "h2v:N|v2h:N", "Test: Verbindung des Empfaengers nach dem N-ten Binaerrahmen trennen",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto r = parse_rule(v, "--test-drop");
         if (!r) return tl::unexpected(r.error());
         o.switches.drop = *r;
         return {};
       }},
      {"--test-limit-kbps", "K", "Test: weitergeleitete Rahmen je Richtung auf K kbit/s begrenzen",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--test-limit-kbps");
         if (!n) return tl::unexpected(n.error());
         // No range check: 0 is a valid value and means unlimited, as in RelaySwitches.
         o.switches.limit_kbps = *n;
         return {};
       }},
      {"--test-frame-log", "DATEI", "Test: Protokoll der weitergeleiteten Rahmen (Richtung, erstes Byte, Laenge)",
       [](ServerOptions& o, std::string_view v) -> Status {
         o.switches.frame_log = std::filesystem::path(std::string(v));
         return {};
       }},
      {"--meet", "HOST:PORT", "Meeting-Server starten (die Vorgabe von QX_MEET ist 127.0.0.1:8766, Port 0 = frei waehlen)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto a = parse_listen_address(v);
         if (!a) return tl::unexpected(a.error());
         // ServiceOptions already holds a default address, so the address alone says nothing about
         // whether the listener is wanted; the flag set next to it does.
         o.service.meet = *a;
         o.service.meet_enabled = true;
         return {};
       }},
      {"--meet-threads", "N", "Threads des Meeting-Servers (Vorgabe 2)",
       [](ServerOptions& o, std::string_view v) -> Status {
         auto n = parse_count(v, "--meet-threads");
         if (!n) return tl::unexpected(n.error());
         if (*n < 1 || *n > 64) return fail("--meet-threads: 1 bis 64");
         o.service.meet_threads = static_cast<unsigned>(*n);
         return {};
       }},
      {"--test-fault", "ROUTE:ART[=WERT]",
       "Test: Fehler einer API-Route (online, meetings, meeting, teilnehmer; status=N, body=TEXT, gzip, "
       "redirect=URL, oversize=N, bad-utf8, delay=MS)",
       [](ServerOptions& o, std::string_view v) -> Status {
         // Parsed only to find mistakes while the command line is being read. The result goes into
         // this scratch map and is dropped; what is kept is the text itself.
         std::map<std::string, RouteFault> check;
         if (auto st = parse_fault(v, check); !st) return st;
         // Appends, so the switch can be repeated, and the texts keep the order of the command
         // line.
         o.service.faults.emplace_back(v);
         return {};
       }},
      {"--test-request-log", "DATEI", "Test: Protokoll der API-Anfragen (ohne Geheimnisse)",
       [](ServerOptions& o, std::string_view v) -> Status {
         o.service.request_log = std::filesystem::path(std::string(v));
         return {};
       }},
      {"--test-online", "NUMMER[:NAME]", "Test: dieses Geraet als online melden",
       [](ServerOptions& o, std::string_view v) -> Status {
         // Without a colon find() returns npos and substr() takes the whole text, so "123" and
         // "123:Anna" both give the number "123". The name isn't checked.
         auto number = v.substr(0, v.find(':'));
         // One to 20 digits. The number is only checked as text and not converted, so leading
         // zeros survive and no overflow can occur.
         if (number.empty() || number.size() > 20 || number.find_first_not_of("0123456789") != std::string_view::npos)
           return fail(fmt::format("--test-online: keine Geraetenummer: {}", number));
         // Keeps the whole text including the name; each use of the switch adds one more device.
         o.service.online.emplace_back(v);
         return {};
       }},
  };
  return table;
}

}  // namespace

// Splits the text and checks the port's range; the host is taken as written and not looked up. An
// IPv6 address goes in brackets so that its own colons can't be taken for the one before the port.
Result<ListenAddress> parse_listen_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon, and the length is tested before that
    // character is read. In "[::1]:8765" the bracket closes at index 4, the host is "::1" and the
    // port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(fmt::format("Adresse ungueltig: {}", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("Adresse ungueltig (HOST:PORT): {}", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto n = parse_count(port, "Port");
  // A missing port fails here as well, because parse_count() refuses empty text. `n` is tested
  // before it is read, and its own error is replaced by one that shows the whole address. Port 0
  // passes, and the bound keeps the cast below exact.
  if (host.empty() || !n || *n > 65535) return fail(fmt::format("Adresse ungueltig (HOST:PORT): {}", text));
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(*n)};
}

// Accepts "--threads=4" and "--threads 4" alike. A repeated switch overwrites its earlier value,
// except where its function appends. On an error the caller gets only the message, never
// half-filled options.
Result<ServerOptions> parse_server_args(const std::vector<std::string_view>& args) {
  ServerOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view inline_value;
    bool has_inline = false;
    // Cuts at the first equals sign, so a value may hold more of them:
    // "--test-fault=online:status=500" gives the value "online:status=500". For the same reason a
    // switch name in the table can't contain one. Arguments without leading dashes stay whole and
    // end as unknown switches.
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline = true;
    }
    const Flag* flag = nullptr;
    // Runs through the whole table without stopping, so of two entries with the same name the
    // later would win; names must be unique.
    for (const auto& f : flags())
      if (f.name == arg) flag = &f;
    if (!flag) return fail(fmt::format("unbekannter Schalter: {}", args[i]));
    std::string_view value;
    if (!flag->value_hint.empty()) {
      // `has_inline` tells "--state=" (an empty value) from "--state" (no value yet). In the
      // second form the next argument is consumed whatever it looks like, so "--state --meet"
      // names a file "--meet".
      if (has_inline) value = inline_value;
      else if (i + 1 < args.size()) value = args[++i];
      else return fail(fmt::format("{} braucht einen Wert ({})", flag->name, flag->value_hint));
    } else if (has_inline) {
      // Refused rather than ignored, so that "=0" or "=false" isn't mistaken for a way to switch
      // the option off.
      return fail(fmt::format("{} nimmt keinen Wert", flag->name));
    }
    if (auto st = flag->apply(options, value); !st) return tl::unexpected(st.error());
  }
  // Checked after the loop because either switch may come first. Both empty or both set is fine.
  if (options.tls.cert.empty() != options.tls.key.empty())
    return fail("--tls-cert und --tls-key gehoeren zusammen");
  return options;
}

// Lists the table first and then the switches that other functions take from the command line.
std::string server_usage() {
  std::string text = "Aufruf: quorvantel-server [Schalter]\n";
  for (const auto& f : flags()) {
    std::string left(f.name);
    // The same hint that marks a switch as taking a value is shown here, so usage and parsing
    // agree. The column width of 34 is a minimum: a longer left side pushes its help text to the
    // right and isn't cut.
    if (!f.value_hint.empty()) left += " " + std::string(f.value_hint);
    text += fmt::format("  {:<34} {}\n", left, f.help);
  }
  // The STUN responders are taken from the command line before the table above (take_stun_switches).
  static constexpr std::pair<std::string_view, std::string_view> stun_switches[] = {
      {"--stun HOST:PORT", "STUN-Antworter (mehrfach moeglich, Port 0 = frei waehlen)"},
      {"--stun-fault NAME", "Test: Fehler des davor genannten Antworters (none, mapped-only, error, wrong-id, "
                            "truncated, other-port, silent)"},
      {"--stun-mapped IP:PORT", "Test: diese Adresse statt der Absenderadresse melden"},
      {"--stun-answers N", "Test: nur die ersten N Anfragen beantworten"},
      // Accounts of the service API (take_account_switches).
      {"--account NAME:PASSWORT", "Konto fuer Anmeldung, Adressbuch-Abgleich und Einrichtungslinks (mehrfach)"},
      {"--accounts DATEI", "Konten aus einer Datei, eine Zeile NAME:PASSWORT je Konto"},
      // Releases and feedback (take_update_switches).
      {"--update-package DATEI", "Release-Paket anbieten (mit --update-version; Groesse und SHA-256 aus der Datei)"},
      {"--update-version TEXT", "Version des angebotenen Release"},
      {"--update-fault ART", "Test: Fehler des Release-Dokuments oder Pakets (no-url, wrong-size, wrong-digest, mz, short-digest, oversized, 404, stall)"},
      {"--update-stall-ms MS", "Test: Paket nach der Haelfte MS Millisekunden anhalten, dann trennen"},
      {"--feedback-log DATEI", "Rueckmeldungen an /qx-feedback in diese Datei schreiben"},
      {"--feedback-status N", "Test: /qx-feedback mit diesem Status beantworten"},
      {"--feedback-max-bytes N", "groessere Rueckmeldungen mit 413 ablehnen (Vorgabe 65536)"},
      {"--feedback-per-minute N", "Rueckmeldungen je Adresse und Minute (Vorgabe 10)"},
      {"--feedback-log-max-kib N", "Rueckmeldungsprotokoll ab N KiB nach DATEI.1 verschieben (Vorgabe 10240)"},
      {"--room ID:PASSWORT", "Meeting-Raum zum Beitreten (mehrfach moeglich, Passwort darf leer sein)"},
      {"--room-title ID:TITEL", "Titel eines mit --room genannten Raums"},
      {"--waiting-room", "Raeume beginnen mit eingeschaltetem Warteraum"},
      {"--meet-drop ART", "Test: Signalisierungs-Nachrichten dieser Art nie senden"},
  };
  // These lines are text only. Adding one doesn't make parse_server_args() accept the switch, so
  // they have to be kept in step by hand with the functions that do.
  for (const auto& [left, help] : stun_switches) text += fmt::format("  {:<34} {}\n", left, help);
  return text;
}

// Tries XDG_STATE_HOME, then HOME, then the temporary directory. It only builds the path and
// creates no directories.
std::filesystem::path default_state_file() {
  // A variable that is set but empty counts as unset; otherwise the path would become relative to
  // the working directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "quorvantel-server" / "devices.json";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "state" / "quorvantel-server" / "devices.json";
  // The user id in the name gives each user a separate directory in the shared temporary one.
  return std::filesystem::temp_directory_path() / fmt::format("quorvantel-server-{}", getuid()) / "devices.json";
}

}  // namespace qx::server
