// Opening sealed frames from arbitrary bytes, with both replay rules; and sealing arbitrary
// plaintexts, which must open again exactly once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/crypto.h"

namespace {

// The key and ids of the seed frames that the wire tests write (sealed by a host).
qx::Key32 fuzz_key() {
  qx::Key32 k{};
  k.fill(0x42);
  return k;
}

std::uint64_t counter_of(std::span<const std::uint8_t> frame) {
  std::uint64_t c = 0;
  for (std::size_t i = 5; i < 13; ++i) c = (c << 8) | frame[i];
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  const qx::Key32 key = fuzz_key();

  // Relay rule: a frame that opens moves the last counter to its own; a second try fails.
  auto viewer = qx::FrameCipher::create(key, qx::VIEWER_SENDER_ID, qx::HOST_SENDER_ID);
  if (!viewer) std::abort();
  if (auto plain = qx::open_frame(*viewer, input)) {
    if (plain->size() + qx::SEALED_OVERHEAD != size || viewer->last_accepted() != counter_of(input)) std::abort();
    if (qx::open_frame(*viewer, input)) std::abort();
  } else if (viewer->last_accepted() != 0) {
    std::abort();
  }

  // Window rule: the same, and a refused frame leaves the window empty.
  auto udp = qx::UdpFrameCipher::create(key, qx::VIEWER_SENDER_ID, qx::HOST_SENDER_ID);
  if (!udp) std::abort();
  if (auto plain = qx::open_frame_windowed(**udp, input)) {
    auto w = (*udp)->replay_state();
    if (w.highest != counter_of(input) || w.mask != 1) std::abort();
    if (qx::open_frame_windowed(**udp, input)) std::abort();
  } else {
    auto w = (*udp)->replay_state();
    if (w.highest != 0 || w.mask != 0) std::abort();
  }

  // The input as a plaintext: sealed by the host it opens at the viewer, once, unchanged.
  auto host = qx::FrameCipher::create(key, qx::HOST_SENDER_ID, qx::VIEWER_SENDER_ID);
  auto receiver = qx::FrameCipher::create(key, qx::VIEWER_SENDER_ID, qx::HOST_SENDER_ID);
  if (!host || !receiver) std::abort();
  qx::Bytes frame = qx::seal_frame(*host, input);
  auto back = qx::open_frame(*receiver, frame);
  if (!back || back->size() != size || (size && !std::equal(back->begin(), back->end(), data))) std::abort();
  if (qx::open_frame(*receiver, frame)) std::abort();
  if (size > 0) {
    frame[13 + (data[0] % size)] ^= 0x80;  // one flipped ciphertext bit
    auto fresh = qx::FrameCipher::create(key, qx::VIEWER_SENDER_ID, qx::HOST_SENDER_ID);
    if (qx::open_frame(*fresh, frame)) std::abort();
  }
  return 0;
}
