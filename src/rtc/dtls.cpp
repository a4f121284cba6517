#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "rtc/sdp.h"

namespace qx::rtc {

namespace {

constexpr int LINK_MTU = 1200;
constexpr auto FIRST_RESEND = milliseconds(200);
constexpr auto LAST_RESEND = milliseconds(3000);
constexpr auto GIVE_UP = std::chrono::seconds(30);

std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unbekannter Fehler";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

DtlsEndpoint* owner(BIO* b) { return static_cast<DtlsEndpoint*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* self = owner(b);
  if (!self || len < 0) return -1;
  Bytes d(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  self->flight_.push_back(d);
  self->outbox_.push_back(std::move(d));
  return len;
}

int bio_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* self = owner(b);
  if (!self || self->inbox_.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  Bytes d = std::move(self->inbox_.front());
  self->inbox_.pop_front();
  // A datagram is read whole or not at all: a short buffer truncates it like a socket would.
  const int n = std::min<int>(len, static_cast<int>(d.size()));
  std::memcpy(out, d.data(), static_cast<std::size_t>(n));
  return n;
}

long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return LINK_MTU;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO* b) { return b ? 1 : 0; }

BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qx-dtls-datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

int accept_any_certificate(int, X509_STORE_CTX*) {
  // The certificates are self-signed; the peer is checked against the SDP fingerprint once the
  // handshake is done.
  return 1;
}

std::string sha256_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return fingerprint_text(std::vector<std::uint8_t>(md, md + len));
}

}  // namespace

Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::generate() {
  auto cert = std::make_shared<DtlsCertificate>();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail("DTLS-Schluessel: " + ssl_error_text());
  cert->key_ = key;
  X509* x = X509_new();
  if (!x) return fail("DTLS-Zertifikat: " + ssl_error_text());
  cert->x509_ = x;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(random_u32() & 0x7FFFFFFF));
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  const std::string cn = "qx-" + random_token(8);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key, EVP_sha256()) <= 0) return fail("DTLS-Zertifikat: " + ssl_error_text());
  cert->fingerprint_ = sha256_fingerprint(x);
  return cert;
}

DtlsCertificate::~DtlsCertificate() {
  if (x509_) X509_free(static_cast<X509*>(x509_));
  if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Result<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(std::shared_ptr<DtlsCertificate> cert, bool client,
                                                           std::string remote_fingerprint) {
  std::unique_ptr<DtlsEndpoint> self(new DtlsEndpoint());
  self->cert_ = std::move(cert);
  self->client_ = client;
  self->remote_fingerprint_ = std::move(remote_fingerprint);
  for (auto& c : self->remote_fingerprint_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SSL_CTX* ctx = SSL_CTX_new(client ? DTLS_client_method() : DTLS_server_method());
  if (!ctx) return fail("DTLS: " + ssl_error_text());
  self->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(self->cert_->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(self->cert_->key())) != 1)
    return fail("DTLS-Zertifikat: " + ssl_error_text());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return fail("DTLS-SRTP: " + ssl_error_text());
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return fail("DTLS: " + ssl_error_text());
  self->ssl_ = ssl;
  BIO* bio = BIO_new(datagram_method());
  if (!bio) return fail("DTLS: " + ssl_error_text());
  BIO_set_data(bio, self.get());
  self->bio_ = bio;
  SSL_set_bio(ssl, bio, bio);  // one reference, owned by the SSL
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, LINK_MTU);
  if (client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  return self;
}

DtlsEndpoint::~DtlsEndpoint() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void DtlsEndpoint::start(Instant now) {
  if (started_) return;
  started_ = true;
  resend_interval_ = FIRST_RESEND;
  give_up_at_ = now + GIVE_UP;
  drive(now);
}

void DtlsEndpoint::handle_datagram(std::span<const std::uint8_t> data, Instant now) {
  if (failure_) return;
  inbox_.emplace_back(data.begin(), data.end());
  if (!started_) {
    // A server learns of the handshake from the first ClientHello.
    if (client_) return;
    started_ = true;
    resend_interval_ = FIRST_RESEND;
    give_up_at_ = now + GIVE_UP;
  }
  drive(now);
}

void DtlsEndpoint::handle_timeout(Instant now) {
  if (!started_ || connected_ || failure_) return;
  if (give_up_at_ && now >= *give_up_at_) {
    failure_ = "DTLS: Handshake ohne Antwort";
    resend_at_.reset();
    return;
  }
  if (resend_at_ && now >= *resend_at_) {
    for (const auto& d : last_flight_) outbox_.push_back(d);
    resend_interval_ = std::min<Duration>(resend_interval_ * 2, LAST_RESEND);
    resend_at_ = now + resend_interval_;
  }
}

std::optional<Instant> DtlsEndpoint::deadline() const {
  if (!started_ || connected_ || failure_) return std::nullopt;
  if (resend_at_ && give_up_at_) return std::min(*resend_at_, *give_up_at_);
  return give_up_at_;
}

std::optional<Bytes> DtlsEndpoint::take_datagram() {
  if (outbox_.empty()) return std::nullopt;
  Bytes d = std::move(outbox_.front());
  outbox_.pop_front();
  return d;
}

void DtlsEndpoint::drive(Instant now) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  flight_.clear();
  ERR_clear_error();
  if (!connected_) {
    const int r = SSL_do_handshake(ssl);
    if (r == 1) {
      finish_handshake();
    } else {
      const int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        failure_ = "DTLS-Handshake: " + ssl_error_text();
        return;
      }
    }
  }
  if (connected_) {
    // Application data is not used; reading lets the library answer a repeated Finished and
    // notice a close alert.
    std::uint8_t buf[2048];
    while (true) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) continue;
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN) closed_by_peer_ = true;
      ERR_clear_error();
      break;
    }
  }
  inbox_.clear();
  if (!flight_.empty() && !connected_) {
    last_flight_ = flight_;
    resend_at_ = now + resend_interval_;
  }
  if (connected_) resend_at_.reset();
}

void DtlsEndpoint::finish_handshake() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) {
    failure_ = "DTLS: Gegenstelle ohne Zertifikat";
    return;
  }
  const std::string got = sha256_fingerprint(peer);
  X509_free(peer);
  if (got.empty() || got != remote_fingerprint_) {
    failure_ = "DTLS: Fingerabdruck des Zertifikats passt nicht";
    return;
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  if (!profile) {
    failure_ = "DTLS: kein SRTP-Profil vereinbart";
    return;
  }
  SrtpKeys keys;
  if (profile->id == SRTP_AEAD_AES_128_GCM) keys.profile = SrtpProfile::AeadAes128Gcm;
  else if (profile->id == SRTP_AES128_CM_SHA1_80) keys.profile = SrtpProfile::AesCm128HmacSha1_80;
  else {
    failure_ = "DTLS: SRTP-Profil nicht unterstuetzt";
    return;
  }
  const std::size_t k = srtp_key_length(keys.profile);
  const std::size_t s = srtp_salt_length(keys.profile);
  Bytes material(2 * (k + s));
  static const char LABEL[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl, material.data(), material.size(), LABEL, sizeof LABEL - 1, nullptr, 0, 0) != 1) {
    failure_ = "DTLS: Schluessel nicht ableitbar";
    return;
  }
  auto part = [&](std::size_t at, std::size_t n) { return Bytes(material.begin() + at, material.begin() + at + n); };
  Bytes client_key = part(0, k), server_key = part(k, k), client_salt = part(2 * k, s), server_salt = part(2 * k + s, s);
  keys.local = client_ ? client_key : server_key;
  keys.local.insert(keys.local.end(), (client_ ? client_salt : server_salt).begin(),
                    (client_ ? client_salt : server_salt).end());
  keys.remote = client_ ? server_key : client_key;
  keys.remote.insert(keys.remote.end(), (client_ ? server_salt : client_salt).begin(),
                     (client_ ? server_salt : client_salt).end());
  keys_ = std::move(keys);
  connected_ = true;
}

}  // namespace qx::rtc
