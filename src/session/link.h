// One relay link of a running session: its FrameCipher under one lock, and the two things
// done with it. A sealer keeps the lock until the sealed frame is in the relay writer's
// queue, so frames enter the queue in counter order, which the other end requires.
#ifndef QX_SESSION_LINK_H
#define QX_SESSION_LINK_H

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/crypto.h"
#include "core/queue.h"
#include "core/session_msg.h"
#include "session/protocol.h"

namespace qx {

// The sealing side of one relay link. Its lock guards the link record: the cipher and whether
// the link still seals (after the last message nothing more is sealed).
struct LinkCipher {
  explicit LinkCipher(FrameCipher c) : cipher(std::move(c)) {}
  std::mutex mutex;
  FrameCipher cipher;
  bool ended = false;
};

// A fresh link cipher from the session key (host: own 1, peer 2; viewer: own 2, peer 1).
Result<std::shared_ptr<LinkCipher>> make_link_cipher(const Key32& key, std::uint8_t own_id, std::uint8_t peer_id);

// Seals one encoded message and queues it as a binary message, all under the link's lock.
// False when the relay writer's queue is closed or the link has ended.
bool seal_and_queue(LinkCipher& link, std::span<const std::uint8_t> plaintext, const Sender<WsMessage>& relay_queue,
                    const std::shared_ptr<std::atomic<std::uint64_t>>& backlog = nullptr);

// Queues the link's last message (the viewer's "bye") under the link's lock; every later
// seal_and_queue refuses, so nothing a task seals a moment later follows it.
bool end_link_with(LinkCipher& link, const Sender<WsMessage>& relay_queue, WsMessage last);

// Opens one received SealedFrame under the link's lock (checks in protocol order: length,
// kind, sender id, increasing counter, tag). Nothing when any check fails.
std::optional<Bytes> open_on_link(LinkCipher& link, std::span<const std::uint8_t> frame);

// The text of a relay writer queue that no longer takes messages.
inline const std::string RELAY_QUEUE_CLOSED = "Relay-Verbindung ist geschlossen";

}  // namespace qx

#endif
