/*
 * Encrypts and checks RTP and RTCP packets in place with two libsrtp contexts, one per direction.
 * create() starts the library, checks both key lengths, then builds the outbound context from the
 * local key and the inbound one from the remote key. The four packet methods go through run(),
 * which handles buffer size and errors; the destructor releases both contexts.
 */
#include "rtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <mutex>

#include <fmt/format.h>

namespace qx::rtc {

namespace {

Status init_once() {
  // call_once runs srtp_init a single time even when several threads create sessions at once. Its
  // result stays in the static, so after a failed start later calls report the same error.
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return fail(fmt::format("SRTP-Bibliothek: Fehler {}", static_cast<int>(status)));
  return {};
}

void set_policy(srtp_policy_t& p, SrtpProfile profile) {
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  }
}

Status run(srtp_err_status_t (*fn)(srtp_t, void*, int*), void* ctx, Bytes& packet, bool grow, const char* what) {
  const std::size_t original = packet.size();
  // libsrtp writes behind the payload without knowing the buffer's capacity, so the room must
  // exist beforehand. The extra 4 bytes are for the index word that SRTCP adds.
  if (grow) packet.resize(original + SRTP_MAX_TRAILER_LEN + 4);
  int len = static_cast<int>(original);
  const auto status = fn(static_cast<srtp_t>(ctx), packet.data(), &len);
  if (status != srtp_err_status_ok) {
    // Takes back the growth; the remaining bytes may already have been changed in place.
    packet.resize(original);
    return fail(fmt::format("{}: SRTP-Fehler {}", what, static_cast<int>(status)));
  }
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

}  // namespace

std::size_t srtp_key_length(SrtpProfile) { return 16; }
std::size_t srtp_salt_length(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, std::span<const std::uint8_t> local,
                                                         std::span<const std::uint8_t> remote) {
  if (auto s = init_once(); !s) return fail(s.error());
  // 16 + 14 = 30 bytes for AES-CM, 16 + 12 = 28 for GCM.
  const std::size_t need = srtp_key_length(profile) + srtp_salt_length(profile);
  if (local.size() != need || remote.size() != need) return fail("SRTP: Schluessellaenge falsch");
  std::unique_ptr<SrtpSession> session(new SrtpSession());
  auto make = [&](std::span<const std::uint8_t> key, srtp_ssrc_type_t type, void*& out) -> Status {
    srtp_policy_t policy{};
    set_policy(policy, profile);
    policy.ssrc.type = type;
    // policy.key is a pointer to non-const bytes, so the key is copied; the copy has to live until
    // srtp_create returns.
    Bytes copy(key.begin(), key.end());
    policy.key = copy.data();
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;  // NACK retransmissions send a packet again
    policy.next = nullptr;
    srtp_t ctx = nullptr;
    const auto status = srtp_create(&ctx, &policy);
    if (status != srtp_err_status_ok) return fail(fmt::format("SRTP: Sitzung nicht angelegt ({})", static_cast<int>(status)));
    out = ctx;
    return {};
  };
  if (auto s = make(local, ssrc_any_outbound, session->outbound_); !s) return fail(s.error());
  // If this second context fails, the session's destructor frees the outbound one.
  if (auto s = make(remote, ssrc_any_inbound, session->inbound_); !s) return fail(s.error());
  return session;
}

SrtpSession::~SrtpSession() {
  if (inbound_) srtp_dealloc(static_cast<srtp_t>(inbound_));
  if (outbound_) srtp_dealloc(static_cast<srtp_t>(outbound_));
}

Status SrtpSession::protect_rtp(Bytes& p) { return run(srtp_protect, outbound_, p, true, "RTP schuetzen"); }
Status SrtpSession::unprotect_rtp(Bytes& p) { return run(srtp_unprotect, inbound_, p, false, "RTP pruefen"); }
Status SrtpSession::protect_rtcp(Bytes& p) { return run(srtp_protect_rtcp, outbound_, p, true, "RTCP schuetzen"); }
Status SrtpSession::unprotect_rtcp(Bytes& p) { return run(srtp_unprotect_rtcp, inbound_, p, false, "RTCP pruefen"); }

}  // namespace qx::rtc
