// The relay protocol both ends speak: JSON text messages to and from the relay, the binary
// handshake frames the relay forwards between host and viewer, and the small text rules
// around them. Pure: bytes and texts in, bytes, texts and records out; no sockets, no state.
//
//   Relay text messages:  host_register_message, connect_message, bye_message, digits_only,
//                         parse_relay_message, viewer_relay_error_text, host_relay_error_text
//   Handshake frames:     hello_frame, hello_key_frame, hello_reply_frame, auth_proof_frame,
//                         accepted_frame, rejected_frame, access_request_frame
//   Reading frames:       frame_kind_of, parse_hello, parse_hello_key, parse_hello_reply,
//                         auth_proof_matches, accepted_proof_matches
//   Names and labels:     clean_request_name, clean_password_label, parse_password_list
//   Relay link messages:  WsMessage (what a relay writer queue carries)
#ifndef QX_SESSION_PROTOCOL_H
#define QX_SESSION_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.h"

namespace qx {

// One WebSocket message of a relay link: a JSON text or a binary frame.
struct WsMessage {
  bool binary = false;
  Bytes data;
  // When set, holds this message's size until the relay writer has written it.
  std::shared_ptr<std::atomic<std::uint64_t>> backlog;

  static WsMessage text(std::string_view s) { return {false, Bytes(s.begin(), s.end()), nullptr}; }
  static WsMessage bin(Bytes b) { return {true, std::move(b), nullptr}; }
  std::string_view as_text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

// ---------------------------------------------------------------------------------------------
// Relay text messages

// {"t":"host_register","secret":"…","name":"…"}; values escaped as JSON strings.
std::string host_register_message(std::string_view secret, std::string_view name);

// {"t":"connect","id":"…"} with every character of the number that is no ASCII digit dropped.
std::string connect_message(std::string_view device_number);

// {"t":"bye"} (11 bytes).
std::string bye_message();

// The ASCII digits of a text, in order.
std::string digits_only(std::string_view text);

// A relay text message as read: "t" and the two optional string keys the ends use.
struct RelayMessage {
  std::string type;
  std::optional<std::string> id;   // "registered"
  std::optional<std::string> msg;  // "error"
};

// Nothing for invalid JSON, a non-object, or a missing / non-string "t". Keys whose value is
// not a string count as missing.
std::optional<RelayMessage> parse_relay_message(std::string_view text);

// Viewer's failure text for a relay "error": "busy", "offline", the text itself, or "?".
std::string viewer_relay_error_text(const RelayMessage& m);

// Host's status for a relay "error": "Relay meldet: {}" with the text or "?".
std::string host_relay_error_text(const RelayMessage& m);

// ---------------------------------------------------------------------------------------------
// Handshake frames (first byte a FrameKind)

inline constexpr std::size_t HELLO_LEN = 33;
inline constexpr std::size_t HELLO_KEY_LEN = 33;
inline constexpr std::size_t HELLO_REPLY_LEN = 49;
inline constexpr std::size_t AUTH_PROOF_LEN = 33;
inline constexpr std::size_t ACCEPTED_WITH_PROOF_LEN = 33;

// Hello carries the viewer's commitment to its key, not the key itself.
Bytes hello_frame(const Proof& commitment);
// HelloKey reveals the viewer's public key once the host has shown its own.
Bytes hello_key_frame(const Key32& viewer_public_key);
Bytes hello_reply_frame(const Key32& host_public_key, const Salt& salt);
Bytes auth_proof_frame(const Proof& proof);
// Accepted alone (access request) or with the host's password proof.
Bytes accepted_frame();
Bytes accepted_frame(const Proof& host_proof);
Bytes rejected_frame();
Bytes access_request_frame(std::string_view device_name);

// The kind byte of a binary frame; nothing for an empty frame.
std::optional<std::uint8_t> frame_kind_of(std::span<const std::uint8_t> frame);

// The 32 bytes after the kind byte of a frame of at least 33 bytes (Hello's commitment,
// HelloKey's key); later bytes ignored. Nothing when shorter.
std::optional<Proof> parse_hello(std::span<const std::uint8_t> frame);
std::optional<Key32> parse_hello_key(std::span<const std::uint8_t> frame);

struct HelloReply {
  Key32 host_public_key{};
  Salt salt{};
};
// Needs at least 49 bytes; later bytes ignored.
std::optional<HelloReply> parse_hello_reply(std::span<const std::uint8_t> frame);

// True only for a frame of exactly 33 bytes whose bytes 1..32 equal the proof (constant time).
bool auth_proof_matches(std::span<const std::uint8_t> frame, const Proof& expected);
// The same rule for an Accepted that carries the host's proof.
bool accepted_proof_matches(std::span<const std::uint8_t> frame, const Proof& expected);

// ---------------------------------------------------------------------------------------------
// Names and labels

// The name of an access request: lossy UTF-8, controls U+0000..U+001F and U+007F..U+009F
// dropped, at most 48 characters kept, white space trimmed; empty → "Unbekanntes Geraet".
std::string clean_request_name(std::span<const std::uint8_t> bytes);

// A permanent password's label: controls dropped, at most 40 characters kept.
std::string clean_password_label(std::string_view text);

// A permanent password as kept in "passwords.json".
struct PermanentPassword {
  std::string label;
  std::string password;
};

inline constexpr std::size_t PASSWORD_LIST_MAX = 10;

// Reads the file's text: leading U+FEFF skipped, a JSON array; of its first 10 elements
// those that are objects with a string "pw" (others count toward the 10). Anything else,
// text that is not UTF-8 included, gives the empty list.
std::vector<PermanentPassword> parse_password_list(std::string_view file_text);

}  // namespace qx

#endif
