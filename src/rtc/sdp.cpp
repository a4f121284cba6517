/*
 * Reads SDP text into a SessionDescription and writes one back. The parser goes line by line: m
 * points at the section being filled, while transport attributes seen before the first m-line
 * collect in session_level and are handed to sections without their own once all lines are read.
 * Intermediate pieces are string_views into the input, and what outlives the parse is copied into
 * strings. The renderer writes its lines in a fixed order and treats port 0 as a rejected section.
 */
#include "rtc/sdp.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

namespace qx::rtc {

namespace {

// Empty pieces are kept, and an empty text gives one empty piece, so callers may index element 0
// without a check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  // Dropping empty pieces makes a run of spaces count as one separator.
  for (auto w : split(s, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

template <class T>
bool to_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: 96x is refused although from_chars reads 96. An empty text
  // and a value too large for T fail as well.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The returned pointer goes stale as soon as m.codecs grows.
Codec* codec_of(MediaSection& m, int pt) {
  for (auto& c : m.codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

}  // namespace

std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  for (auto part : split(fmtp, ';')) {
    part = trim(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // The first match wins, and the key is compared with its case.
    if (trim(part.substr(0, eq)) == key) return std::string(trim(part.substr(eq + 1)));
  }
  return std::nullopt;
}

std::string fingerprint_text(const std::vector<std::uint8_t>& digest) {
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

Result<SessionDescription> parse_sdp(std::string_view text) {
  if (text.size() > SDP_TEXT_MAX)
    return fail(fmt::format("SDP zu gross ({} Bytes, hoechstens {})", text.size(), SDP_TEXT_MAX));
  SessionDescription sdp;
  MediaSection session_level;  // ICE/DTLS attributes given before the first m-line
  MediaSection* m = nullptr;
  int line_no = 0;
  bool saw_version = false;
  for (auto raw : split(text, '\n')) {
    ++line_no;
    // Trimming also drops the CR of a CRLF ending, so texts with bare LF read the same.
    auto line = trim(raw);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return fail(fmt::format("SDP Zeile {}: kein Typ=Wert", line_no));
    const char type = line[0];
    const auto value = line.substr(2);
    auto bad = [&](std::string_view what) { return fail(fmt::format("SDP Zeile {}: {} unlesbar", line_no, what)); };
    if (type == 'v') {
      if (value != "0") return bad("Version");
      saw_version = true;
    } else if (type == 'o') {
      auto w = words(value);
      if (w.size() < 6) return bad("o=");
      // A session id or version that is no number does not refuse the description, since the
      // results are not checked.
      to_num(w[1], sdp.session_id);
      to_num(w[2], sdp.session_version);
    } else if (type == 'm') {
      auto w = words(value);
      if (w.size() < 3) return bad("m=");
      if (sdp.media.size() >= SDP_MEDIA_LINES_MAX)
        return fail(fmt::format("SDP Zeile {}: mehr als {} Medienzeilen", line_no, SDP_MEDIA_LINES_MAX));
      MediaSection s;
      s.kind_text = std::string(w[0]);
      s.kind = w[0] == "audio" ? MediaKind::Audio : w[0] == "video" ? MediaKind::Video : MediaKind::Other;
      // The port may carry a count, as in 5004/2; the part before the slash is used.
      auto port_part = split(w[1], '/')[0];
      if (!to_num(port_part, s.port)) return bad("Port");
      s.protocol = std::string(w[2]);
      for (std::size_t i = 3; i < w.size(); ++i) s.formats.emplace_back(w[i]);
      sdp.media.push_back(std::move(s));
      // Growing sdp.media can move its elements, so m is taken afresh after each push_back.
      m = &sdp.media.back();
    } else if (type == 'a') {
      auto colon = value.find(':');
      auto name = value.substr(0, colon);
      auto arg = colon == std::string_view::npos ? std::string_view{} : trim(value.substr(colon + 1));
      MediaSection& target = m ? *m : session_level;
      if (name == "group") {
        auto w = words(arg);
        if (!w.empty() && w[0] == "BUNDLE") {
          // A later BUNDLE line replaces an earlier one instead of adding to it.
          sdp.bundle.clear();
          for (std::size_t i = 1; i < w.size(); ++i) sdp.bundle.emplace_back(w[i]);
        }
      } else if (name == "ice-lite") {
        sdp.ice_lite = true;
      } else if (name == "ice-ufrag") {
        target.ice_ufrag = std::string(arg);
      } else if (name == "ice-pwd") {
        target.ice_pwd = std::string(arg);
      } else if (name == "fingerprint") {
        auto w = words(arg);
        if (w.size() != 2) return bad("fingerprint");
        // Several algorithms may be listed: keep sha-256 when it is there.
        std::string algorithm(w[0]);
        for (auto& ch : algorithm) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The first line is taken whatever its algorithm; after that only sha-256 may replace it,
        // wherever it stands in the list.
        if (target.fingerprint.empty() || algorithm == "sha-256") {
          target.fingerprint_algorithm = algorithm;
          target.fingerprint = std::string(w[1]);
          // Upper case is also what fingerprint_text produces, so equal digests give equal texts.
          for (auto& ch : target.fingerprint) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
      } else if (name == "setup") {
        target.setup = std::string(arg);
      } else if (name == "candidate") {
        auto w = words(arg);
        // The order is foundation, component, transport, priority, address, port, the word typ and
        // the type. Anything after these eight words is ignored.
        if (w.size() < 8 || w[6] != "typ") return bad("candidate");
        Candidate c;
        c.foundation = std::string(w[0]);
        c.transport = std::string(w[2]);
        for (auto& ch : c.transport) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        c.address = std::string(w[4]);
        c.type = std::string(w[7]);
        // The ranges of the target types count too: port 70000 does not fit into 16 bits and
        // refuses the whole description.
        if (!to_num(w[1], c.component) || !to_num(w[3], c.priority) || !to_num(w[5], c.port)) return bad("candidate");
        if (target.candidates.size() < SDP_CANDIDATES_MAX) target.candidates.push_back(std::move(c));
      } else if (name == "end-of-candidates") {
        target.end_of_candidates = true;
      } else if (!m) {
        continue;  // other session-level attributes do not concern us
      } else if (name == "mid") {
        m->mid = std::string(arg);
      } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
        m->direction = std::string(name);
      } else if (name == "rtcp-mux") {
        m->rtcp_mux = true;
      } else if (name == "rtpmap") {
        auto w = words(arg);
        if (w.size() != 2) return bad("rtpmap");
        Codec c;
        if (!to_num(w[0], c.pt)) return bad("rtpmap");
        auto parts = split(w[1], '/');
        c.name = std::string(parts[0]);
        if (parts.size() < 2 || !to_num(parts[1], c.clock)) return bad("rtpmap");
        // For opus/48000/2 the parts are name, clock and channels. Without a third part channels
        // stays 0, which makes render_sdp leave it out again.
        if (parts.size() > 2 && !to_num(parts[2], c.channels)) return bad("rtpmap");
        // An fmtp or rtcp-fb line may have come first and created the entry, so the rtpmap values
        // are filled in and the parameters already read stay.
        if (Codec* old = codec_of(*m, c.pt)) {
          old->name = c.name;
          old->clock = c.clock;
          old->channels = c.channels;
        } else {
          m->codecs.push_back(std::move(c));
        }
      } else if (name == "fmtp" || name == "rtcp-fb") {
        auto space = arg.find(' ');
        if (space == std::string_view::npos) return bad(name);
        auto pt_text = arg.substr(0, space);
        // The wildcard means all payload types of the section; such lines are passed over and
        // recorded on no codec.
        if (pt_text == "*") continue;
        int pt = 0;
        if (!to_num(pt_text, pt)) return bad(name);
        Codec* c = codec_of(*m, pt);
        if (!c) {
          // Creates a nameless entry that a later rtpmap line can complete. The pointer is taken
          // after the push_back, which may have moved the list.
          m->codecs.push_back(Codec{pt});
          c = &m->codecs.back();
        }
        if (name == "fmtp") c->fmtp = std::string(trim(arg.substr(space + 1)));
        else c->rtcp_fb.emplace_back(trim(arg.substr(space + 1)));
      } else if (name == "ssrc") {
        auto space = arg.find(' ');
        std::uint32_t ssrc = 0;
        if (!to_num(arg.substr(0, space), ssrc)) return bad("ssrc");
        bool known = false;
        for (auto s : m->ssrcs) known |= s == ssrc;
        // A source may have several ssrc lines, one for each attribute, so its number is stored
        // once.
        if (!known) m->ssrcs.push_back(ssrc);
        if (space != std::string_view::npos) {
          auto attr = arg.substr(space + 1);
          // A section holds one cname, the last one read.
          if (attr.starts_with("cname:")) m->cname = std::string(attr.substr(6));
        }
      }
    }
  }
  if (!saw_version) return fail("SDP: Zeile v=0 fehlt");
  std::set<std::string_view> mids;
  for (const auto& s : sdp.media)
    if (!s.mid.empty() && !mids.insert(s.mid).second) return fail(fmt::format("SDP: Medien-ID {} doppelt", s.mid));
  for (auto& s : sdp.media) {
    // Runs after the last line, when it is known which sections have values of their own. The
    // fingerprint is inherited together with its algorithm, so that a digest is never paired with
    // the wrong name.
    if (s.ice_ufrag.empty()) s.ice_ufrag = session_level.ice_ufrag;
    if (s.ice_pwd.empty()) s.ice_pwd = session_level.ice_pwd;
    if (s.fingerprint.empty()) {
      s.fingerprint = session_level.fingerprint;
      s.fingerprint_algorithm = session_level.fingerprint_algorithm;
    }
    if (s.setup.empty()) s.setup = session_level.setup;
    if (s.candidates.empty()) s.candidates = session_level.candidates;
    // Codecs that were only named in fmtp/rtcp-fb lines without rtpmap (static types) stay
    // without a name; they are never chosen.
  }
  return sdp;
}

std::string render_sdp(const SessionDescription& sdp) {
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} {} IN IP4 0.0.0.0", sdp.session_id, sdp.session_version));
  line("s=-");
  line("t=0 0");
  if (!sdp.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (const auto& mid : sdp.bundle) g += " " + mid;
    line(g);
  }
  if (sdp.ice_lite) line("a=ice-lite");
  line("a=msid-semantic:WMS *");
  for (const auto& m : sdp.media) {
    const bool rejected = m.port == 0;
    std::string formats;
    if (rejected && !m.formats.empty()) {
      // A rejected section repeats the format list it was given, including formats for which no
      // codec entry exists.
      for (const auto& f : m.formats) formats += " " + f;
    } else {
      for (const auto& c : m.codecs) formats += fmt::format(" {}", c.pt);
    }
    const Candidate* first = rejected || m.candidates.empty() ? nullptr : &m.candidates.front();
    const std::uint16_t port = rejected ? 0 : first ? first->port : 9;
    line(fmt::format("m={} {} {}{}", m.kind_text, port, m.protocol, formats));
    line(fmt::format("c=IN IP4 {}", first ? first->address : "0.0.0.0"));
    // A rejected line has no transport of its own (no candidates, no RTCP port), but keeps
    // whatever else the section carries: the attributes a peer checks on every section.
    if (!rejected) {
      line("a=rtcp:9 IN IP4 0.0.0.0");
      for (const auto& c : m.candidates)
        line(fmt::format("a=candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport, c.priority,
                         c.address, c.port, c.type));
      if (m.end_of_candidates) line("a=end-of-candidates");
    }
    if (!rejected || !m.ice_ufrag.empty()) {
      line("a=ice-ufrag:" + m.ice_ufrag);
      line("a=ice-pwd:" + m.ice_pwd);
    }
    if (!rejected || !m.fingerprint.empty())
      line(fmt::format("a=fingerprint:{} {}", m.fingerprint_algorithm.empty() ? "sha-256" : m.fingerprint_algorithm,
                       m.fingerprint));
    if (!rejected || !m.setup.empty()) line("a=setup:" + m.setup);
    if (!rejected || !m.mid.empty()) line("a=mid:" + m.mid);
    // No line of ours is bundle-only: port 0 always means rejected, and a rejected line
    // neither sends nor receives.
    line("a=" + (rejected ? std::string("inactive") : m.direction));
    if (m.rtcp_mux) line("a=rtcp-mux");
    for (const auto& c : m.codecs) {
      if (c.name.empty()) continue;  // a static type named only in fmtp or rtcp-fb lines
      if (c.channels > 0) line(fmt::format("a=rtpmap:{} {}/{}/{}", c.pt, c.name, c.clock, c.channels));
      else line(fmt::format("a=rtpmap:{} {}/{}", c.pt, c.name, c.clock));
      for (const auto& fb : c.rtcp_fb) line(fmt::format("a=rtcp-fb:{} {}", c.pt, fb));
      if (!c.fmtp.empty()) line(fmt::format("a=fmtp:{} {}", c.pt, c.fmtp));
    }
    if (!rejected)
      for (auto ssrc : m.ssrcs) line(fmt::format("a=ssrc:{} cname:{}", ssrc, m.cname));
  }
  return out;
}

}  // namespace qx::rtc
