/*
 * Seals, queues and opens the frames of one relay link, each step under the link's mutex, so a
 * check of the ended flag and the send that follows it cannot be split by another thread.
 */
#include "session/link.h"

namespace qx {

Result<std::shared_ptr<LinkCipher>> make_link_cipher(const Key32& key, std::uint8_t own_id, std::uint8_t peer_id) {
  auto cipher = FrameCipher::create(key, own_id, peer_id);
  if (!cipher) return tl::unexpected(cipher.error());
  return std::make_shared<LinkCipher>(std::move(*cipher));
}

bool seal_and_queue(LinkCipher& link, std::span<const std::uint8_t> plaintext, const Sender<WsMessage>& relay_queue,
                    const std::shared_ptr<std::atomic<std::uint64_t>>& backlog) {
  std::lock_guard lock(link.mutex);
  if (link.ended) return false;
  WsMessage frame = WsMessage::bin(seal_frame(link.cipher, plaintext));
  if (backlog) {
    // Counted before the send, at the sealed size, so a consumer cannot meet a frame whose bytes
    // are not yet in the backlog.
    backlog->fetch_add(frame.data.size());
    frame.backlog = backlog;
  }
  return relay_queue.send(std::move(frame));
}

bool end_link_with(LinkCipher& link, const Sender<WsMessage>& relay_queue, WsMessage last) {
  std::lock_guard lock(link.mutex);
  // Set even if the send then fails; open_on_link does not look at it.
  link.ended = true;
  return relay_queue.send(std::move(last));
}

std::optional<Bytes> open_on_link(LinkCipher& link, std::span<const std::uint8_t> frame) {
  std::lock_guard lock(link.mutex);
  return open_frame(link.cipher, frame);
}

}  // namespace qx
