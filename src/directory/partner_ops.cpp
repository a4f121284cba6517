/*
 * Edits and queries the address book and encrypts the passwords kept in it. Changes go through
 * upsert_partner, which finds or creates the entry, and the named edits then save the book.
 * Deleted entries stay in the vector with a flag that lookups and views skip. A password is stored
 * as hex text of nonce, ciphertext and tag under AES-256-GCM, with a key derived anew from the
 * installation's identity for each use. Sealing and opening must agree on that layout and on the
 * key label.
 */
#include "directory/partner_ops.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "core/config.h"
#include "core/crypto.h"
#include "core/text.h"

namespace qx {

namespace {

// Part of the key derivation: changing this text yields another key, and secrets already stored
// would no longer open.
constexpr std::string_view kPartnerKeyInfo = "quorvantel-v1 partners";
// 12 bytes is the default nonce length of GCM in OpenSSL, so neither direction sets it explicitly.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses an odd length or any non-hex character as a whole, never returning a partial result.
// "4f" gives 4 * 16 + 15 = 79.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

std::string format_partner_id(std::string_view id) {
  if (id.size() == 9)
    return std::string(id.substr(0, 3)) + " " + std::string(id.substr(3, 3)) + " " + std::string(id.substr(6, 3));
  if (id.size() == 10)
    return std::string(id.substr(0, 1)) + " " + std::string(id.substr(1, 3)) + " " + std::string(id.substr(4, 3)) +
           " " + std::string(id.substr(7, 3));
  return std::string(id);
}

// The pointer refers into `entries` and is invalid once that vector grows or loses entries.
const Partner* find_partner(const std::vector<Partner>& entries, std::string_view id) {
  for (const auto& p : entries)
    if (!p.deleted && p.id == id) return &p;
  return nullptr;
}

// Deleted entries match too, so an id that returns revives its old entry with name, group and
// secret intact instead of creating a duplicate. The reference holds until the vector changes.
Partner& upsert_partner_at(Book& book, std::string_view id, std::uint64_t now) {
  for (auto& p : book.entries) {
    if (p.id == id) {
      p.deleted = false;
      p.at = now;
      return p;
    }
  }
  Partner fresh;
  fresh.id = std::string(id);
  fresh.at = now;
  book.entries.push_back(std::move(fresh));
  return book.entries.back();
}

Partner& upsert_partner(Book& book, std::string_view id) { return upsert_partner_at(book, id, unix_now()); }

void rename_partner(Book& book, std::string_view id, std::string_view name) {
  upsert_partner(book, id).name = trim_unicode(name);
  save_partners(book);
}

void set_partner_group(Book& book, std::string_view id, std::string_view group) {
  upsert_partner(book, id).group = trim_unicode(group);
  save_partners(book);
}

void set_partner_password(Book& book, std::string_view id, const std::optional<std::string>& password) {
  std::optional<std::string> sealed;
  if (password) sealed = seal_partner_secret(*password);
  upsert_partner(book, id).secret = std::move(sealed);
  save_partners(book);
}

// What happens to the stored secret depends on `remember`: false erases it, true with a password
// replaces it, and true with an empty password or a failed sealing keeps the old one.
void record_connection(Book& book, std::string_view id, std::string_view password, bool remember) {
  std::optional<std::string> sealed;
  if (!password.empty() && remember) sealed = seal_partner_secret(password);
  Partner& p = upsert_partner(book, id);
  p.last = unix_now();
  p.count += 1;  // wraps at 32 bits
  if (!remember) p.secret.reset();
  else if (sealed) p.secret = std::move(sealed);
  // Pruning works on the whole book, so `p` must not be used from here on.
  prune_partners(book);
  save_partners(book);
}

void settle_connection(Book& book, std::optional<PendingConnection>& slot, AttemptOutcome outcome) {
  if (!slot || outcome == AttemptOutcome::Running) return;
  const PendingConnection attempt = std::move(*slot);
  // Moving out of the optional leaves it engaged; without the reset the next call would record the
  // same attempt again.
  slot.reset();
  if (outcome == AttemptOutcome::Connected) record_connection(book, attempt.id, attempt.password, attempt.remember);
}

std::vector<std::string> partner_groups(const std::vector<Partner>& entries) {
  std::vector<std::string> out;
  for (const auto& p : entries) {
    if (p.deleted) continue;
    auto g = trim_unicode(p.group);
    if (!g.empty()) out.push_back(std::move(g));
  }
  // unique removes only neighbouring duplicates, so it needs the sort. Names were trimmed before,
  // so "Team" and "Team " become one group. The order is by bytes: "Z" comes before "a".
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Partner> visible_partners(const std::vector<Partner>& entries) {
  std::vector<Partner> out;
  for (const auto& p : entries)
    if (!p.deleted) out.push_back(p);
  // Favorites first, then the latest use; ties keep their order in the book.
  std::stable_sort(out.begin(), out.end(), [](const Partner& a, const Partner& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return a.last > b.last;
  });
  return out;
}

std::vector<Partner> connected_partners(const std::vector<Partner>& visible) {
  std::vector<Partner> out;
  // Either sign is enough: a count that wrapped to 0 still leaves `last` set.
  for (const auto& p : visible)
    if (p.count > 0 || p.last != 0) out.push_back(p);
  return out;
}

// Depends on the identity alone, so a different identity cannot open earlier secrets. The caller
// receives its own copy of the key and has to wipe it.
std::array<std::uint8_t, 32> partner_key() {
  const std::string identity = load_identity();
  std::array<std::uint8_t, 32> key{};
  auto okm = hkdf_sha256({reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()}, {},
                         {reinterpret_cast<const std::uint8_t*>(kPartnerKeyInfo.data()), kPartnerKeyInfo.size()}, 32);
  if (okm && okm->size() == 32) std::copy(okm->begin(), okm->end(), key.begin());
  if (okm) wipe(*okm);
  return key;
}

// Layout is nonce, ciphertext, tag. An 8-byte password gives 12 + 8 + 16 = 36 bytes, or 72 hex
// digits. The nonce is random per call because GCM must not repeat one under the same key, so
// sealing the same password twice gives different texts.
std::optional<std::string> seal_partner_secret(std::string_view password) {
  auto key = partner_key();
  std::vector<std::uint8_t> out(kNonceLen + password.size() + kTagLen);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceLen)) != 1) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len,
                              reinterpret_cast<const unsigned char*>(password.data()),
                              static_cast<int>(password.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                out.data() + kNonceLen + password.size()) == 1;
  // Wiped before `ok` is tested, so a failed encryption passes here as well.
  wipe(key);
  if (!ok) return std::nullopt;
  return to_hex(out);
}

// No value can mean an unknown or deleted partner, no stored password, or a secret that does not
// open.
std::optional<std::string> partner_password(const std::vector<Partner>& entries, std::string_view id) {
  const Partner* p = find_partner(entries, id);
  if (!p || !p->secret) return std::nullopt;
  return open_partner_secret(*p->secret);
}

std::optional<std::string> open_partner_secret(std::string_view sealed) {
  auto bytes = from_hex(sealed);
  if (!bytes || bytes->size() <= kNonceLen) return std::nullopt;
  // The smallest valid text is 28 bytes, nonce and tag around an empty password; this check also
  // keeps the subtraction below from wrapping.
  if (bytes->size() < kNonceLen + kTagLen) return std::nullopt;
  const std::size_t ct_len = bytes->size() - kNonceLen - kTagLen;
  auto key = partner_key();
  std::string plain(ct_len, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // DecryptUpdate writes plaintext before anything is verified. The tag must be set before
  // DecryptFinal, which compares it, so `plain` may be used only once the whole chain has
  // succeeded.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              bytes->data() + kNonceLen, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                bytes->data() + kNonceLen + ct_len) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  wipe(key);
  if (!ok || !is_valid_utf8(plain)) return std::nullopt;
  return plain;
}

Partner clone_partner(const Partner& entry) { return entry; }

}  // namespace qx
