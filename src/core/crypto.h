// Session cryptography: key agreement, password proof, confirmation code, and the sealed
// frames that carry everything after the handshake.
//
//   Handshake primitives (pure, stateless, any thread):
//     ephemeral_keypair, handshake_salt, derive_session_key, password_key, auth_proof,
//     confirmation_code, hello_commitment, host_password_proof
//   Building blocks: hkdf_sha256, equal_ct, wipe
//   Frames: FrameKind, FrameCipher (relay link), UdpFrameCipher (direct path),
//     seal_frame, open_frame, open_frame_windowed
#ifndef QX_CORE_CRYPTO_H
#define QX_CORE_CRYPTO_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/locked.h"
#include "core/result.h"

namespace qx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t SALT_LEN = 16;
inline constexpr std::size_t PROOF_LEN = 32;

using Key32 = std::array<std::uint8_t, KEY_LEN>;     // public keys, secrets, session and password keys
using Salt = std::array<std::uint8_t, SALT_LEN>;     // handshake salt
using Proof = std::array<std::uint8_t, PROOF_LEN>;   // password proofs, commitments

// ---------------------------------------------------------------------------------------------
// Building blocks

// Overwrites a buffer with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> secret);

// Compares two buffers in constant time (for a given length). Different lengths: false.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// HKDF-SHA256 (RFC 5869), extract and expand. out_len from 1 to 8160 bytes.
Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t out_len);

// ---------------------------------------------------------------------------------------------
// Key agreement and password proof

// An X25519 key pair for one handshake. The secret is kept unclamped, exactly as drawn;
// it is wiped when the pair is destroyed.
struct KeyPair {
  Key32 secret{};
  Key32 public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// A fresh key pair from the system's secure random source.
Result<KeyPair> ephemeral_keypair();

// 16 fresh random bytes: the host's salt for one incoming connection.
Result<Salt> handshake_salt();

// The X25519 public key of a (possibly unclamped) secret.
Result<Key32> x25519_public_key(const Key32& secret);

// Raw X25519 (RFC 7748): clamped scalar times the peer's u-coordinate. Refuses a peer key
// that gives the all-zero shared secret.
Result<Key32> x25519(const Key32& secret, const Key32& peer_public_key);

// Session key = HKDF-SHA256(salt, X25519(own secret, peer key), session-key label), 32 bytes.
// Both ends get the same key. A peer key giving the all-zero shared secret is refused:
// callers treat that as a failed handshake.
Result<Key32> derive_session_key(const Key32& own_secret, const Key32& peer_public_key,
                                 const Salt& salt);

// Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane, 32-byte tag) of the password's UTF-8 bytes
// with the handshake salt. Expensive: never call it on a runtime thread.
Result<Key32> password_key(std::string_view password, const Salt& salt);

// HMAC-SHA256(password key, proof label || viewer key || host key || salt).
Proof auth_proof(const Key32& password_key, const Key32& viewer_public_key,
                 const Key32& host_public_key, const Salt& salt);

// Four decimal digits from SHA-256(code label || session key), leading zeros kept.
std::string confirmation_code(const Key32& session_key);

// The same four digits from the first four bytes of a digest (big-endian, modulo 10000).
std::string confirmation_code_from_digest(std::span<const std::uint8_t, 4> first_bytes);

// SHA-256(commit label || viewer public key): commits the viewer to its key before the host
// shows its own.
Proof hello_commitment(const Key32& viewer_public_key);

// HMAC-SHA256(password key, host-proof label || viewer key || host key || salt): the host's
// proof that it knows the password too.
Proof host_password_proof(const Key32& password_key, const Key32& viewer_public_key,
                          const Key32& host_public_key, const Salt& salt);

// ---------------------------------------------------------------------------------------------
// Frames

// First byte of every binary relay message and every direct-path datagram.
enum class FrameKind : std::uint8_t {
  Hello = 0x01,
  HelloReply = 0x02,
  AuthProof = 0x03,
  Accepted = 0x04,
  Rejected = 0x05,
  AccessRequest = 0x06,
  HelloKey = 0x07,
  SealedFrame = 0x10,
};

inline constexpr std::uint8_t HOST_SENDER_ID = 1;
inline constexpr std::uint8_t VIEWER_SENDER_ID = 2;

// SealedFrame: kind (1), sender id (1), zeros (3), counter (8, big-endian), ciphertext, tag (16).
inline constexpr std::size_t SEALED_NONCE_LEN = 12;
inline constexpr std::size_t SEALED_HEADER_LEN = 13;
inline constexpr std::size_t SEALED_TAG_LEN = 16;
inline constexpr std::size_t SEALED_OVERHEAD = SEALED_HEADER_LEN + SEALED_TAG_LEN;  // 29

namespace detail {
struct CipherCtxFree {
  void operator()(void* ctx) const;
};
using CipherCtx = std::unique_ptr<void, CipherCtxFree>;
}  // namespace detail

// AES-256-GCM context of one relay link, both directions. Plain data: the link keeps it
// behind one lock, taken by every sealer and the receiver for each seal or open.
class FrameCipher {
 public:
  // Keyed with the session key; host: own 1, peer 2; viewer: own 2, peer 1.
  static Result<FrameCipher> create(const Key32& key, std::uint8_t own_id, std::uint8_t peer_id);

  FrameCipher(FrameCipher&&) noexcept = default;
  FrameCipher& operator=(FrameCipher&&) noexcept = default;

  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t last_accepted() const { return last_accepted_; }
  std::uint8_t own_id() const { return own_id_; }
  std::uint8_t peer_id() const { return peer_id_; }

 private:
  FrameCipher() = default;
  friend Bytes seal_frame(FrameCipher& cipher, std::span<const std::uint8_t> plaintext);
  friend std::optional<Bytes> open_frame(FrameCipher& cipher, std::span<const std::uint8_t> frame);

  detail::CipherCtx seal_ctx_;
  detail::CipherCtx open_ctx_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t last_accepted_ = 0;
  std::uint8_t own_id_ = 0;
  std::uint8_t peer_id_ = 0;
};

// Replay state of the direct path: highest accepted counter and a 64-frame window in which
// bit i set means counter (highest - i) was accepted.
struct ReplayWindow {
  std::uint64_t highest = 0;
  std::uint64_t mask = 0;
};

// AES-256-GCM context of one direct path. Several tasks seal at once without an outer lock
// (atomic counter); one receiving task opens. Not movable: hold it by pointer.
class UdpFrameCipher {
 public:
  static Result<std::unique_ptr<UdpFrameCipher>> create(const Key32& key, std::uint8_t own_id,
                                                        std::uint8_t peer_id);
  UdpFrameCipher(const UdpFrameCipher&) = delete;
  UdpFrameCipher& operator=(const UdpFrameCipher&) = delete;

  std::uint64_t send_counter() const { return send_counter_.load(); }
  ReplayWindow replay_state() const { return replay_.get(); }
  std::uint8_t own_id() const { return own_id_; }
  std::uint8_t peer_id() const { return peer_id_; }

 private:
  UdpFrameCipher() = default;
  friend Bytes seal_frame(UdpFrameCipher& cipher, std::span<const std::uint8_t> plaintext);
  friend std::optional<Bytes> open_frame_windowed(UdpFrameCipher& cipher,
                                                  std::span<const std::uint8_t> frame);

  detail::CipherCtx seal_proto_;  // key schedules only; each seal and open works on a copy
  detail::CipherCtx open_proto_;
  Locked<std::vector<detail::CipherCtx>> seal_spares_;  // copies handed back after use
  Locked<std::vector<detail::CipherCtx>> open_spares_;
  std::atomic<std::uint64_t> send_counter_{0};
  mutable Locked<ReplayWindow> replay_;
  std::uint8_t own_id_ = 0;
  std::uint8_t peer_id_ = 0;
};

// Seals one plaintext into a SealedFrame (29 bytes longer). Relay form: with the link's lock
// held. Never fails for a valid cipher (a failing crypto library ends the process rather than
// let an unsealed frame out).
Bytes seal_frame(FrameCipher& cipher, std::span<const std::uint8_t> plaintext);
Bytes seal_frame(UdpFrameCipher& cipher, std::span<const std::uint8_t> plaintext);

// Opens a frame on the relay link: strictly increasing counters. Nothing for a wrong kind, a
// wrong sender id, a stale counter or a failed tag; a refused frame changes nothing.
std::optional<Bytes> open_frame(FrameCipher& cipher, std::span<const std::uint8_t> frame);

// Opens a datagram of the direct path: 64-frame sliding window. One receiving task per cipher.
std::optional<Bytes> open_frame_windowed(UdpFrameCipher& cipher, std::span<const std::uint8_t> frame);

}  // namespace qx

#endif
