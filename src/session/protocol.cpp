/*
 * Turns values into relay JSON texts and kind-prefixed binary frames, and reads them back, keeping
 * nothing between calls. Frames with a body are built by kind_frame; the readers skip the kind
 * byte by position without checking it, so a caller must pick the reader by that byte first. Names
 * and labels are split into code points, filtered and cut, then joined again from the source
 * bytes, so a length limit does not split a character. Malformed JSON and frames that are too
 * short give nullopt, false or an empty list instead of an exception.
 */
#include "session/protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/session_msg.h"

namespace qx {

namespace {

using json = nlohmann::json;

// Dumping a JSON string value brings its own quotes and escapes, so callers paste the result in as
// it is. The replace handler puts U+FFFD where the text is not UTF-8; the default handler would
// throw there.
std::string json_string(std::string_view value) {
  return json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A 32-byte body gives the 33 bytes of HELLO_LEN; an empty body leaves the kind byte alone.
Bytes kind_frame(FrameKind kind, std::span<const std::uint8_t> body) {
  Bytes out;
  out.reserve(1 + body.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Walks valid UTF-8 (as utf8_lossy produces it) one code point at a time.
struct CodePoint {
  char32_t value;
  // Byte offset into the source text, not a character index; join cuts the source with it.
  std::size_t start;
  std::size_t length;
};

// The lead byte gives the length, and each following byte adds six bits. For C3 A4 the length is
// 2, the lead keeps 0x03, and (0x03 << 6) | 0x24 gives U+00E4.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    // A sequence cut off by the end of the text is shortened to the bytes that are left, which
    // keeps s[i + k] in range.
    len = std::min(len, s.size() - i);
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

// Tab and line feed lie in the first range, so they vanish instead of turning into spaces.
bool is_dropped_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space (the control members are dropped before trimming anyway).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Drops the controls and keeps at most `limit` of the remaining characters.
std::vector<CodePoint> keep_visible(const std::vector<CodePoint>& cps, std::size_t limit) {
  std::vector<CodePoint> kept;
  for (const auto& cp : cps) {
    if (is_dropped_control(cp.value)) continue;
    // Tested after the control check, so dropped controls do not use up the limit. With a limit of
    // 48, the 49th remaining character ends the walk.
    if (kept.size() == limit) break;
    kept.push_back(cp);
  }
  return kept;
}

// Takes the half-open range from..to of cps, which must have been built from this same source.
// Equal bounds give an empty text.
std::string join(std::string_view source, const std::vector<CodePoint>& cps, std::size_t from,
                 std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out.append(source.substr(cps[i].start, cps[i].length));
  return out;
}

std::optional<Key32> key_after_kind(std::span<const std::uint8_t> frame) {
  if (frame.size() < 33) return std::nullopt;
  Key32 key{};
  std::copy_n(frame.begin() + 1, 32, key.begin());
  return key;
}

bool exact_proof(std::span<const std::uint8_t> frame, const Proof& expected) {
  // The parse functions accept a longer frame, a proof does not: one extra byte fails here, before
  // the contents are compared.
  if (frame.size() != 1 + expected.size()) return false;
  return equal_ct(frame.subspan(1), expected);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Relay text messages

std::string host_register_message(std::string_view secret, std::string_view name) {
  return R"({"t":"host_register","secret":)" + json_string(secret) + R"(,"name":)" + json_string(name) + "}";
}

std::string connect_message(std::string_view device_number) {
  // "123 456-789" is sent as "123456789"; a text without digits is sent with an empty id.
  return R"({"t":"connect","id":)" + json_string(digits_only(device_number)) + "}";
}

std::string bye_message() { return R"({"t":"bye"})"; }

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::optional<RelayMessage> parse_relay_message(std::string_view text) {
  // The false turns exceptions off: bad text comes back as a discarded value, which the next line
  // tests.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto t = value.find("t");
  if (t == value.end() || !t->is_string()) return std::nullopt;
  RelayMessage out;
  out.type = t->get<std::string>();
  if (auto id = value.find("id"); id != value.end() && id->is_string()) out.id = id->get<std::string>();
  if (auto m = value.find("msg"); m != value.end() && m->is_string()) out.msg = m->get<std::string>();
  return out;
}

std::string viewer_relay_error_text(const RelayMessage& m) {
  if (!m.msg) return "?";
  if (*m.msg == "busy") return "Host hat bereits eine Sitzung";
  if (*m.msg == "offline") return "ID ist nicht online";
  return *m.msg;
}

std::string host_relay_error_text(const RelayMessage& m) { return "Relay meldet: " + m.msg.value_or("?"); }

// ---------------------------------------------------------------------------------------------
// Handshake frames

Bytes hello_frame(const Proof& commitment) { return kind_frame(FrameKind::Hello, commitment); }

Bytes hello_key_frame(const Key32& viewer_public_key) {
  return kind_frame(FrameKind::HelloKey, viewer_public_key);
}

// Layout: kind at 0, key at 1..32, salt at 33..48, together HELLO_REPLY_LEN. parse_hello_reply
// reads the same offsets, so both must change together.
Bytes hello_reply_frame(const Key32& host_public_key, const Salt& salt) {
  Bytes out = kind_frame(FrameKind::HelloReply, host_public_key);
  out.insert(out.end(), salt.begin(), salt.end());
  return out;
}

Bytes auth_proof_frame(const Proof& proof) { return kind_frame(FrameKind::AuthProof, proof); }

Bytes accepted_frame() { return {static_cast<std::uint8_t>(FrameKind::Accepted)}; }

Bytes accepted_frame(const Proof& host_proof) { return kind_frame(FrameKind::Accepted, host_proof); }

Bytes rejected_frame() { return {static_cast<std::uint8_t>(FrameKind::Rejected)}; }

Bytes access_request_frame(std::string_view device_name) {
  // No length is sent: the name runs to the end of the frame.
  return kind_frame(FrameKind::AccessRequest,
                    {reinterpret_cast<const std::uint8_t*>(device_name.data()), device_name.size()});
}

std::optional<std::uint8_t> frame_kind_of(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return std::nullopt;
  // Stays a raw byte, since a peer can send values that FrameKind does not have.
  return frame[0];
}

std::optional<Proof> parse_hello(std::span<const std::uint8_t> frame) { return key_after_kind(frame); }

std::optional<Key32> parse_hello_key(std::span<const std::uint8_t> frame) { return key_after_kind(frame); }

std::optional<HelloReply> parse_hello_reply(std::span<const std::uint8_t> frame) {
  if (frame.size() < HELLO_REPLY_LEN) return std::nullopt;
  HelloReply out;
  std::copy_n(frame.begin() + 1, 32, out.host_public_key.begin());
  std::copy_n(frame.begin() + 33, 16, out.salt.begin());
  return out;
}

bool auth_proof_matches(std::span<const std::uint8_t> frame, const Proof& expected) {
  return exact_proof(frame, expected);
}

bool accepted_proof_matches(std::span<const std::uint8_t> frame, const Proof& expected) {
  return exact_proof(frame, expected);
}

// ---------------------------------------------------------------------------------------------
// Names and labels

std::string clean_request_name(std::span<const std::uint8_t> bytes) {
  std::string text = utf8_lossy(bytes);
  // The cut comes before the trimming, so leading spaces count toward the 48.
  auto kept = keep_visible(code_points(text), 48);
  // Trims by moving two indices inward: two spaces, "Bob" and two more spaces give from 2 and to
  // 5. A name of nothing but white space ends with both equal and gets the fallback text.
  std::size_t from = 0, to = kept.size();
  while (from < to && is_white_space(kept[from].value)) ++from;
  while (to > from && is_white_space(kept[to - 1].value)) --to;
  std::string out = join(text, kept, from, to);
  return out.empty() ? std::string("Unbekanntes Geraet") : out;
}

// Unlike a request name, a label is not trimmed and may end up empty.
std::string clean_password_label(std::string_view text) {
  auto kept = keep_visible(code_points(text), 40);
  return join(text, kept, 0, kept.size());
}

std::vector<PermanentPassword> parse_password_list(std::string_view file_text) {
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(file_text.data()), file_text.size());
  // The lossy conversion leaves valid UTF-8 unchanged, so a difference shows that something had to
  // be replaced.
  if (utf8_lossy(raw) != file_text) return {};  // not UTF-8
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (file_text.starts_with(bom)) file_text.remove_prefix(bom.size());
  json value = json::parse(file_text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  std::vector<PermanentPassword> out;
  std::size_t seen = 0;
  for (const auto& element : value) {
    // Counts before the element is checked, so skipped ones use up places: three unusable elements
    // followed by nine good ones give seven entries.
    if (seen++ == PASSWORD_LIST_MAX) break;
    if (!element.is_object()) continue;
    auto pw = element.find("pw");
    if (pw == element.end() || !pw->is_string()) continue;
    PermanentPassword entry;
    // Taken over unchanged, while the label goes through the cleaning; a missing label stays
    // empty.
    entry.password = pw->get<std::string>();
    if (auto label = element.find("label"); label != element.end() && label->is_string())
      entry.label = clean_password_label(label->get<std::string>());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qx
