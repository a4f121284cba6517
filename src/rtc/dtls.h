// DTLS 1.2 for DTLS-SRTP on OpenSSL, sans-IO: records in, records out through a datagram BIO
// of our own (one BIO write is one datagram; a received datagram is read whole). Flights are
// resent on the caller's clock. The peer's certificate is checked against the SDP fingerprint.
#ifndef QX_RTC_DTLS_H
#define QX_RTC_DTLS_H

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "rtc/rtc_types.h"
#include "rtc/srtp_session.h"

namespace qx::rtc {

// A self-signed ECDSA P-256 certificate with its key; its sha-256 fingerprint as SDP text.
class DtlsCertificate {
 public:
  static Result<std::shared_ptr<DtlsCertificate>> generate();
  ~DtlsCertificate();
  const std::string& fingerprint() const { return fingerprint_; }
  void* x509() const { return x509_; }
  void* key() const { return key_; }

 private:
  void* x509_ = nullptr;
  void* key_ = nullptr;
  std::string fingerprint_;
};

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AesCm128HmacSha1_80;
  Bytes local;   // key || salt for what we send
  Bytes remote;  // key || salt for what we receive
};

class DtlsEndpoint {
 public:
  // `client`: we send the ClientHello (setup active). `remote_fingerprint`: "AB:CD:..." of sha-256.
  static Result<std::unique_ptr<DtlsEndpoint>> create(std::shared_ptr<DtlsCertificate> cert, bool client,
                                                      std::string remote_fingerprint);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // Starts the handshake (the client's first flight goes to the outbox).
  void start(Instant now);
  // One received DTLS datagram.
  void handle_datagram(std::span<const std::uint8_t> data, Instant now);
  void handle_timeout(Instant now);
  std::optional<Instant> deadline() const;

  // Datagrams to send, oldest first.
  std::optional<Bytes> take_datagram();

  bool connected() const { return connected_; }
  // The handshake failed (or the fingerprint did not match): the text, else nothing.
  const std::optional<std::string>& failure() const { return failure_; }
  // After connected(): the keys of the negotiated SRTP profile.
  const std::optional<SrtpKeys>& srtp_keys() const { return keys_; }
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  DtlsEndpoint() = default;
  void drive(Instant now);
  void finish_handshake();

  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  void* bio_ = nullptr;  // our datagram BIO (owned by ssl_)
  std::shared_ptr<DtlsCertificate> cert_;
  std::string remote_fingerprint_;
  bool client_ = false;
  bool started_ = false;
  bool connected_ = false;
  bool closed_by_peer_ = false;
  std::optional<std::string> failure_;
  std::optional<SrtpKeys> keys_;
  std::vector<Bytes> last_flight_;
  std::optional<Instant> resend_at_;
  std::optional<Instant> give_up_at_;
  Duration resend_interval_{};

 public:
  // Shared with the BIO callbacks.
  std::deque<Bytes> inbox_;
  std::deque<Bytes> outbox_;
  std::vector<Bytes> flight_;  // what the current drive() wrote
};

}  // namespace qx::rtc

#endif
