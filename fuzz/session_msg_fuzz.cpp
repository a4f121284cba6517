// Session message decoder on arbitrary bytes; whatever decodes must survive a re-encode.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <type_traits>

#include "core/session_msg.h"

namespace {

// The decoder turns each invalid UTF-8 byte into a three-byte U+FFFD, so a decoded text can
// be longer than the encoder's cap; only then may a round trip cut it.
bool has_text_over_cap(const qx::SessionMsg& message) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, qx::msg::ClipboardText>) {
          return m.text.size() > qx::CLIPBOARD_MAX;
        } else if constexpr (std::is_same_v<T, qx::msg::MonitorList>) {
          for (const auto& e : m.monitors)
            if (e.name.size() > qx::NAME_MAX_BYTES) return true;
          return false;
        } else if constexpr (std::is_same_v<T, qx::msg::FileOffer>) {
          return m.name.size() > qx::NAME_MAX_BYTES;
        } else if constexpr (std::is_same_v<T, qx::msg::FileEnd>) {
          return m.reason.size() > qx::NAME_MAX_BYTES;
        } else if constexpr (std::is_same_v<T, qx::msg::P2pCandidates>) {
          for (const auto& c : m.candidates)
            if (c.size() > qx::CANDIDATE_MAX_BYTES) return true;
          return false;
        } else {
          return false;
        }
      },
      message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = qx::decode_session_msg(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;

  // What this program sends, its own decoder accepts.
  qx::Bytes wire = qx::encode_session_msg(*decoded);
  if (wire.empty() || wire[0] != data[0]) std::abort();
  auto again = qx::decode_session_msg(wire);
  if (!again) std::abort();
  if (!has_text_over_cap(*decoded) && !(*again == *decoded)) std::abort();

  // After at most one cut the message is stable.
  auto third = qx::decode_session_msg(qx::encode_session_msg(*again));
  if (!third || !(*third == *again)) std::abort();
  return 0;
}
