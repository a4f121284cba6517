// STUN reader on arbitrary bytes: a parsed message re-encodes to one that parses to the same
// attributes; the integrity and fingerprint checks and the lenient walk never read outside.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/stun.h"
#include "core/stun_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  static const uint8_t key[] = {'k', 'e', 'y'};
  (void)qx::stun_integrity_ok(in, key);
  (void)qx::stun_fingerprint_ok(in);
  (void)qx::stun_mapped_address(in);
  (void)qx::stun_request_id(in);
  auto m = qx::parse_stun(in);
  if (!m) return 0;
  (void)m->xor_mapped_address();
  (void)m->mapped_address();
  (void)m->username();
  (void)m->error_code();
  (void)m->priority();
  for (const auto& a : m->attributes)
    if (a.value.size() > 0xFFFF) std::abort();
  const auto bytes = qx::encode_stun(*m, key, true);
  auto back = qx::parse_stun(bytes);
  if (!back || back->attributes.size() != m->attributes.size() || !qx::stun_integrity_ok(bytes, key)) std::abort();
  for (std::size_t i = 0; i < m->attributes.size(); ++i)
    if (back->attributes[i].type != m->attributes[i].type || back->attributes[i].value != m->attributes[i].value)
      std::abort();
  return 0;
}
