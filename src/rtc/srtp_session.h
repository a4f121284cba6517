// SRTP and SRTCP through libsrtp2, keyed from a DTLS-SRTP export.
#ifndef QX_RTC_SRTP_SESSION_H
#define QX_RTC_SRTP_SESSION_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"
#include "rtc/rtc_types.h"

namespace qx::rtc {

enum class SrtpProfile { AesCm128HmacSha1_80, AeadAes128Gcm };

// Key and salt lengths of a profile (bytes).
std::size_t srtp_key_length(SrtpProfile p);
std::size_t srtp_salt_length(SrtpProfile p);

// One direction pair: protect with the local key, unprotect with the remote one.
class SrtpSession {
 public:
  // `local` and `remote` are key || salt.
  static Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, std::span<const std::uint8_t> local,
                                                     std::span<const std::uint8_t> remote);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place; the buffer grows by the trailer.
  Status protect_rtp(Bytes& packet);
  Status unprotect_rtp(Bytes& packet);
  Status protect_rtcp(Bytes& packet);
  Status unprotect_rtcp(Bytes& packet);

 private:
  SrtpSession() = default;
  void* inbound_ = nullptr;   // srtp_t
  void* outbound_ = nullptr;  // srtp_t
};

}  // namespace qx::rtc

#endif
