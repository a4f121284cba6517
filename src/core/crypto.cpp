/*
 * Derives keys, proofs and a four-digit code from X25519 keys, a salt and a password, and seals
 * data into AES-256-GCM frames. Each frame carries the sender's id and a counter, which also form
 * the nonce, so a counter must not repeat under one key and id. FrameCipher accepts strictly
 * rising counters and keeps one context per direction. UdpFrameCipher draws counters atomically,
 * borrows contexts from a spare list and tolerates reordering through a replay window. Bad input
 * gives an error or nothing, while a library failure during hashing or sealing ends the process.
 */
#include "core/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx {

namespace {

// Fixed labels, the same in every copy of the program. Their lengths are part of the format.
constexpr std::string_view SESSION_KEY_LABEL = "quorvantel session v1";   // 21 bytes, HKDF info
// auth_proof() and host_password_proof() cover the same key, public keys and salt. Only this label
// and HOST_PROOF_LABEL make their results differ, so one proof cannot stand in for the other.
constexpr std::string_view PROOF_LABEL = "qx-auth";                       // 7 bytes
constexpr std::string_view CODE_LABEL = "quorvantel code v1";             // 18 bytes
constexpr std::string_view COMMIT_LABEL = "quorvantel hello commitment v1";
constexpr std::string_view HOST_PROOF_LABEL = "quorvantel host proof v1";
static_assert(SESSION_KEY_LABEL.size() == 21);
static_assert(PROOF_LABEL.size() == 7);
static_assert(CODE_LABEL.size() == 18);

// Argon2id parameters of the password key.
constexpr std::uint32_t ARGON_MEMORY_KIB = 19456;
// Memory, passes and lanes all enter the Argon2id result. Both ends must use the same three
// values, or the same password gives different keys.
constexpr std::uint32_t ARGON_PASSES = 2;
constexpr std::uint32_t ARGON_LANES = 1;

// Only a view: no bytes are copied and no terminating zero is included.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The crypto library failing on a fixed-size hash or MAC means it is out of memory; going on
// with a zero proof or an unsealed frame would be worse than stopping.
[[noreturn]] void crypto_library_failed(const char* what) {
  std::fprintf(stderr, "Kryptobibliothek versagt: %s\n", what);
  std::abort();
}

// These deleters let every early return release the OpenSSL object held by a Pkey or PkeyCtx.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Clamping as RFC 7748 describes it; OpenSSL clamps too, this keeps it explicit.
Key32 clamped(const Key32& secret) {
  Key32 k = secret;
  // Clears the lowest three bits of the scalar; the next two lines clear its top bit and set the
  // one below. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

// OpenSSL keeps its own copy of the key, so the clamped one is wiped at once. The result is null
// on failure, which callers check.
Pkey private_key(const Key32& secret) {
  Key32 k = clamped(secret);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
  wipe(k);
  return key;
}

// Hashes the parts as one string, without marking where one ends; fixed-length labels and keys
// keep that unambiguous. `out` must have room for 32 bytes.
void sha256_parts(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // Once a step has failed, `ok` skips the remaining ones, so a null context is never used.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  if (!ok) crypto_library_failed("SHA-256");
}

// The viewer key comes before the host key whichever side is computing. Swapping the two arguments
// on one side would make the proofs disagree.
Proof hmac_over(const Key32& key, std::string_view label, const Key32& viewer_public_key,
                const Key32& host_public_key, const Salt& salt) {
  // label || viewer key || host key || salt
  std::array<std::uint8_t, 64 + 32 + 32 + 16> message{};
  // n counts the bytes in use, and only those enter the MAC. With the 7-byte label that is 7 + 32
  // + 32 + 16 = 87 of the 144.
  std::size_t n = 0;
  std::memcpy(message.data(), label.data(), label.size());
  n += label.size();
  std::memcpy(message.data() + n, viewer_public_key.data(), 32);
  n += 32;
  std::memcpy(message.data() + n, host_public_key.data(), 32);
  n += 32;
  std::memcpy(message.data() + n, salt.data(), 16);
  n += 16;
  Proof out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), n, out.data(), &len) ||
      len != out.size())
    crypto_library_failed("HMAC-SHA256");
  return out;
}
// The label gets 64 bytes in hmac_over()'s buffer. The text is written out again here, so a
// changed HOST_PROOF_LABEL must be changed in this line too.
static_assert(std::string_view("quorvantel host proof v1").size() <= 64);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building blocks

void wipe(std::span<std::uint8_t> secret) {
  // OPENSSL_cleanse() is used because a compiler may drop a plain memset() on memory that is not
  // read again.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

// The time taken does not depend on where the contents differ. A difference in length returns at
// once, so the length itself must not be a secret.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t out_len) {
  // HKDF-SHA256 can give at most 255 blocks of 32 bytes, that is 8160.
  if (out_len == 0 || out_len > 255 * 32) return fail("HKDF: ungueltige Ausgabelaenge");
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  Bytes out(out_len);
  // OpenSSL refuses empty buffers for some inputs; an empty salt is the same as no salt
  // (RFC 5869 then uses a block of zeros), an empty info adds nothing.
  static const std::uint8_t zero_salt[32] = {};
  // Goes in as the room available and comes back as the bytes written, which must match the
  // request exactly.
  std::size_t len = out_len;
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? zero_salt : ikm.data(),
                                       static_cast<int>(ikm.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? zero_salt : salt.data(),
                                        static_cast<int>(salt.empty() ? sizeof zero_salt : salt.size())) == 1 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) == 1) &&
            EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out_len;
  if (!ok) {
    // A failed derivation may have left part of the key material in the buffer.
    wipe(out);
    return fail("HKDF fehlgeschlagen");
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Key agreement and password proof

KeyPair::~KeyPair() { wipe(secret); }

// The secret is stored as drawn, since private_key() clamps it at each use. If a later step fails,
// the KeyPair destructor wipes it.
Result<KeyPair> ephemeral_keypair() {
  KeyPair pair;
  if (RAND_bytes(pair.secret.data(), static_cast<int>(pair.secret.size())) != 1)
    return fail("Zufallsquelle nicht verfuegbar");
  auto pub = x25519_public_key(pair.secret);
  if (!pub) return fail(pub.error());
  pair.public_key = *pub;
  return pair;
}

Result<Salt> handshake_salt() {
  Salt salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail("Zufallsquelle nicht verfuegbar");
  return salt;
}

// Uses the same clamping as x25519(), so the public key belongs to the scalar used in the
// agreement.
Result<Key32> x25519_public_key(const Key32& secret) {
  Pkey key = private_key(secret);
  Key32 pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail("X25519-Schluessel fehlgeschlagen");
  return pub;
}

// Both sides reach the same value, each from its own secret and the other's public key. The result
// is raw key material; derive_session_key() passes it through HKDF before use.
Result<Key32> x25519(const Key32& secret, const Key32& peer_public_key) {
  Pkey own = private_key(secret);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!own || !peer) return fail("X25519-Schluessel fehlgeschlagen");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses a peer key whose shared secret is all zeros (a small-order point).
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
  static const Key32 zero{};
  // An all-zero result would not depend on the own secret at all. The explicit comparison keeps
  // that rule here as well as in the library.
  if (!ok || equal_ct(shared, zero)) {
    wipe(shared);
    return fail("ungueltiger Schluessel der Gegenseite");
  }
  return shared;
}

// Both ends get the same key when they use the same salt and each other's matching public keys.
Result<Key32> derive_session_key(const Key32& own_secret, const Key32& peer_public_key, const Salt& salt) {
  auto shared = x25519(own_secret, peer_public_key);
  if (!shared) return fail(shared.error());
  auto okm = hkdf_sha256(*shared, salt, as_bytes(SESSION_KEY_LABEL), KEY_LEN);
  // Wiped before the HKDF result is looked at, so the shared secret is cleared on failure too.
  wipe(*shared);
  if (!okm) return fail(okm.error());
  Key32 key{};
  std::memcpy(key.data(), okm->data(), key.size());
  wipe(*okm);
  return key;
}

// Deliberately costly: each call fills 19456 KiB (19 MiB) of memory in two passes. The password is
// taken byte for byte, so a stray space gives another key. The same password with another salt
// does as well.
Result<Key32> password_key(std::string_view password, const Salt& salt) {
  Key32 key{};
  // libargon2 wants a non-null pointer even for an empty password.
  static const char empty = 0;
  int rc = argon2id_hash_raw(ARGON_PASSES, ARGON_MEMORY_KIB, ARGON_LANES,
                             password.empty() ? &empty : password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    wipe(key);
    return fail("Argon2id", argon2_error_message(rc));
  }
  return key;
}

// Computed alike by the side that sends the proof and the side that checks it. Because both public
// keys and the salt are covered, a proof does not carry over to a handshake with other keys or
// another salt.
Proof auth_proof(const Key32& password_key, const Key32& viewer_public_key, const Key32& host_public_key,
                 const Salt& salt) {
  return hmac_over(password_key, PROOF_LABEL, viewer_public_key, host_public_key, salt);
}

// The counterpart of auth_proof() over the same values, set apart by its label.
Proof host_password_proof(const Key32& password_key, const Key32& viewer_public_key,
                          const Key32& host_public_key, const Salt& salt) {
  return hmac_over(password_key, HOST_PROOF_LABEL, viewer_public_key, host_public_key, salt);
}

std::string confirmation_code_from_digest(std::span<const std::uint8_t, 4> first) {
  // Reads the four bytes with the highest first, so machines of either byte order show the same
  // code.
  std::uint32_t v = (std::uint32_t{first[0]} << 24) | (std::uint32_t{first[1]} << 16) |
                    (std::uint32_t{first[2]} << 8) | std::uint32_t{first[3]};
  v %= 10000;
  std::string code(4, '0');
  // Fills the digits from the right and keeps leading zeros. Bytes 00 01 E2 40 are 123456, which
  // leaves 3456; a remainder of 7 gives "0007".
  for (int i = 3; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return code;
}

// The code comes from a labelled hash, not from key bytes themselves, so showing it reveals no
// part of the key directly. Equal session keys give equal codes; with 10000 values, different keys
// can now and then match too.
std::string confirmation_code(const Key32& session_key) {
  std::array<std::uint8_t, 32> digest{};
  sha256_parts({as_bytes(CODE_LABEL), session_key}, digest.data());
  std::string code = confirmation_code_from_digest(std::span<const std::uint8_t, 4>(digest.data(), 4));
  wipe(digest);
  return code;
}

// Can be sent ahead of the key: once the key arrives, the receiver hashes it the same way and
// compares. Nothing random goes in, so the same key gives the same commitment.
Proof hello_commitment(const Key32& viewer_public_key) {
  Proof out{};
  sha256_parts({as_bytes(COMMIT_LABEL), viewer_public_key}, out.data());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Frames

void detail::CipherCtxFree::operator()(void* ctx) const { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx)); }

namespace {

// The context is kept behind a plain void pointer; this is the one place that turns it back into
// OpenSSL's type for use.
EVP_CIPHER_CTX* ctx_of(const detail::CipherCtx& ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx.get()); }

// Fetched once: an implicit fetch on every initialisation costs more than sealing a small frame.
const EVP_CIPHER* aes_256_gcm() {
  // Set up once even when several threads arrive together, and kept until the process ends. A
  // failed fetch stays null for later calls, which keyed_ctx() reports as an empty context.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A context holding the key schedule, ready for a new nonce.
detail::CipherCtx keyed_ctx(const Key32& key, bool seal) {
  // The key goes in without a nonce. seal_with() and open_with() later supply just the nonce,
  // which keeps the key schedule and the direction chosen here.
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !aes_256_gcm()) return {};
  int ok = seal ? EVP_EncryptInit_ex2(ctx_of(ctx), aes_256_gcm(), key.data(), nullptr, nullptr)
                : EVP_DecryptInit_ex2(ctx_of(ctx), aes_256_gcm(), key.data(), nullptr, nullptr);
  if (ok != 1) return {};
  return ctx;
}

// Working contexts of the direct path: a spare copy of the keyed context when one is free,
// else a new copy. Each context is used by one task at a time; the lock guards only the list.
constexpr std::size_t MAX_SPARE_CTX = 8;

// The list and the prototype must belong together, since a context carries its key and direction
// with it. The prototype is only copied from, never used on a frame itself.
detail::CipherCtx take_ctx(Locked<std::vector<detail::CipherCtx>>& spares, const detail::CipherCtx& proto) {
  {
    auto list = spares.lock();
    if (!list->empty()) {
      detail::CipherCtx ctx = std::move(list->back());
      list->pop_back();
      return ctx;
    }
  }
  // Made after the lock is released, so a slow copy does not hold up other tasks.
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx_of(ctx), ctx_of(proto)) != 1) crypto_library_failed("AES-GCM-Kontext");
  return ctx;
}

// When the list is full, the context is freed as the parameter goes out of scope. One whose frame
// failed can be returned too, because the next use starts with a new nonce.
void give_back(Locked<std::vector<detail::CipherCtx>>& spares, detail::CipherCtx ctx) {
  auto list = spares.lock();
  if (list->size() < MAX_SPARE_CTX) list->push_back(std::move(ctx));
}

// The reverse of the loop in seal_with(): eight bytes ending in 01 02 give 258.
std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// EVP takes int lengths; feed larger buffers in pieces.
constexpr std::size_t EVP_STEP = std::size_t{1} << 30;

// The caller must pass a counter not yet used with this key and id, since repeating a GCM nonce
// breaks both secrecy and authentication. An empty plaintext is allowed and gives a frame of
// header and tag alone.
Bytes seal_with(EVP_CIPHER_CTX* ctx, std::uint8_t own_id, std::uint64_t counter,
                std::span<const std::uint8_t> plaintext) {
  Bytes frame(SEALED_OVERHEAD + plaintext.size());
  std::uint8_t* out = frame.data();
  out[0] = static_cast<std::uint8_t>(FrameKind::SealedFrame);
  out[1] = own_id;
  // Highest byte first, at offsets 5 to 12. Counter 258 puts 1 at offset 11 and 2 at offset 12.
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  // The 12-byte nonce is the stretch of header from offset 1: the sender id, bytes 2 to 4 and the
  // counter. The opener reads it from the same place. The id keeps the two directions apart when
  // they share a key.
  bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, out + 1, nullptr) == 1;
  std::size_t done = 0;
  while (ok && done < plaintext.size()) {
    std::size_t step = std::min(EVP_STEP, plaintext.size() - done);
    int len = 0;
    ok = EVP_EncryptUpdate(ctx, out + SEALED_HEADER_LEN + done, &len, plaintext.data() + done,
                           static_cast<int>(step)) == 1 &&
         static_cast<std::size_t>(len) == step;
    done += step;
  }
  int tail = 0;
  // GCM holds no bytes back, so the final call must add none. The tag can be read only after it
  // and goes directly behind the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx, out + SEALED_HEADER_LEN + done, &tail) == 1 && tail == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(SEALED_TAG_LEN),
                           out + SEALED_HEADER_LEN + done) == 1;
  if (!ok) crypto_library_failed("AES-GCM-Verschluesselung");
  return frame;
}

// The checks every opener makes before touching the ciphertext: kind, sender id, length.
// Gives the counter, or nothing.
std::optional<std::uint64_t> frame_counter(std::span<const std::uint8_t> frame, std::uint8_t peer_id) {
  if (frame.size() < SEALED_OVERHEAD) return std::nullopt;  // includes "shorter than 14"
  if (frame[0] != static_cast<std::uint8_t>(FrameKind::SealedFrame) || frame[1] != peer_id) return std::nullopt;
  // This counter is merely what the frame claims, as the tag has not been checked yet. Callers may
  // refuse a frame because of it but must not record it until open_with() succeeds.
  return read_be64(frame.data() + 5);
}

std::optional<Bytes> open_with(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> frame) {
  // The frame must be at least SEALED_OVERHEAD long, or this subtraction wraps round. Both callers
  // run frame_counter() first, which makes sure of it.
  const std::size_t n = frame.size() - SEALED_OVERHEAD;
  const std::uint8_t* body = frame.data() + SEALED_HEADER_LEN;
  std::array<std::uint8_t, SEALED_TAG_LEN> tag{};
  std::memcpy(tag.data(), body + n, tag.size());
  Bytes plain(n);
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, frame.data() + 1, nullptr) == 1;
  std::size_t done = 0;
  while (ok && done < n) {
    std::size_t step = std::min(EVP_STEP, n - done);
    int len = 0;
    ok = EVP_DecryptUpdate(ctx, plain.data() + done, &len, body + done, static_cast<int>(step)) == 1 &&
         static_cast<std::size_t>(len) == step;
    done += step;
  }
  int tail = 0;
  // The tag must be set before the final call, which compares it and fails on any mismatch.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain.data() + done, &tail) == 1 && tail == 0;
  if (!ok) {
    // Decryption writes plaintext before the tag is checked, so after a mismatch the buffer holds
    // unverified data that must not reach the caller.
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

}  // namespace

// The other end needs the same key with the two ids swapped. The ids must differ, or frames sealed
// by the two ends would share nonces.
Result<FrameCipher> FrameCipher::create(const Key32& key, std::uint8_t own_id, std::uint8_t peer_id) {
  FrameCipher cipher;
  cipher.seal_ctx_ = keyed_ctx(key, true);
  cipher.open_ctx_ = keyed_ctx(key, false);
  if (!cipher.seal_ctx_ || !cipher.open_ctx_) return fail("AES-GCM nicht verfuegbar");
  cipher.own_id_ = own_id;
  cipher.peer_id_ = peer_id;
  return cipher;
}

// Holds prototypes instead of working contexts; the contexts that handle frames are copied from
// them on demand.
Result<std::unique_ptr<UdpFrameCipher>> UdpFrameCipher::create(const Key32& key, std::uint8_t own_id,
                                                               std::uint8_t peer_id) {
  std::unique_ptr<UdpFrameCipher> cipher(new UdpFrameCipher());
  cipher->seal_proto_ = keyed_ctx(key, true);
  cipher->open_proto_ = keyed_ctx(key, false);
  if (!cipher->seal_proto_ || !cipher->open_proto_) return fail("AES-GCM nicht verfuegbar");
  cipher->own_id_ = own_id;
  cipher->peer_id_ = peer_id;
  return cipher;
}

Bytes seal_frame(FrameCipher& cipher, std::span<const std::uint8_t> plaintext) {
  if (!cipher.seal_ctx_) crypto_library_failed("FrameCipher ohne Schluessel");
  // The counter is raised before use, so each frame gets a new one. There is no lock here: calls
  // on one cipher must not overlap.
  return seal_with(ctx_of(cipher.seal_ctx_), cipher.own_id_, ++cipher.send_counter_, plaintext);
}

Bytes seal_frame(UdpFrameCipher& cipher, std::span<const std::uint8_t> plaintext) {
  // The atomic step hands each call its own counter, so several tasks may seal at once.
  // fetch_add() gives the value before the addition, hence the + 1. Frames may then go out in
  // another order than their counters.
  std::uint64_t counter = cipher.send_counter_.fetch_add(1) + 1;
  detail::CipherCtx ctx = take_ctx(cipher.seal_spares_, cipher.seal_proto_);
  Bytes frame = seal_with(ctx_of(ctx), cipher.own_id_, counter, plaintext);
  give_back(cipher.seal_spares_, std::move(ctx));
  return frame;
}

std::optional<Bytes> open_frame(FrameCipher& cipher, std::span<const std::uint8_t> frame) {
  auto counter = frame_counter(frame, cipher.peer_id_);
  // Counters must rise but may skip: after 5, a 7 is accepted and a later 6 is refused, as is a
  // second 7.
  if (!counter || *counter <= cipher.last_accepted_ || !cipher.open_ctx_) return std::nullopt;
  auto plain = open_with(ctx_of(cipher.open_ctx_), frame);
  // Moved forward only after the tag matched. Otherwise a damaged frame claiming a huge counter
  // would shut out the genuine ones that follow.
  if (plain) cipher.last_accepted_ = *counter;
  return plain;
}

namespace {
constexpr std::uint64_t WINDOW = 64;

// Bit k of the mask stands for the counter highest - k. With highest 100, counter 37 is 63 behind
// and is admitted if its bit is clear, while 36 is 64 behind and is refused unseen.
bool window_admits(const ReplayWindow& r, std::uint64_t c) {
  if (c > r.highest) return true;
  std::uint64_t behind = r.highest - c;
  return behind < WINDOW && ((r.mask >> behind) & 1) == 0;
}
}  // namespace

std::optional<Bytes> open_frame_windowed(UdpFrameCipher& cipher, std::span<const std::uint8_t> frame) {
  auto counter = frame_counter(frame, cipher.peer_id_);
  // seal_frame() adds one before use, so zero is no regular counter.
  if (!counter || *counter == 0) return std::nullopt;
  const std::uint64_t c = *counter;
  // An early look that saves decrypting repeats and frames that are too old. The binding check
  // follows below, under the lock.
  if (!window_admits(cipher.replay_.get(), c)) return std::nullopt;

  detail::CipherCtx ctx = take_ctx(cipher.open_spares_, cipher.open_proto_);
  auto plain = open_with(ctx_of(ctx), frame);
  give_back(cipher.open_spares_, std::move(ctx));
  if (!plain) return std::nullopt;

  // The lock is held from the second check to the update, so two calls with the same counter
  // cannot both succeed. Decryption has finished by now and does not hold it up.
  auto replay = cipher.replay_.lock();
  // Read afresh: only the receiving task opens, but stay correct if a second one ever does.
  if (!window_admits(*replay, c)) {
    wipe(*plain);
    return std::nullopt;
  }
  if (c > replay->highest) {
    std::uint64_t shift = c - replay->highest;
    // Old marks move up by the distance and bit 0 marks the new counter. From highest 10 with mask
    // 1, counter 13 gives 1 << 3 | 1 = 9. Shifting a 64-bit value by 64 or more is undefined, so a
    // larger jump starts afresh with 1.
    replay->mask = shift < WINDOW ? (replay->mask << shift) | 1 : 1;
    replay->highest = c;
  } else {
    // A late frame just marks its own bit. With highest 13 and mask 9, counter 11 sets bit 2 and
    // the mask becomes 13; the highest counter stays.
    replay->mask |= std::uint64_t{1} << (replay->highest - c);
  }
  return plain;
}

}  // namespace qx
