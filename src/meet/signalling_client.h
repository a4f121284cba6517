// The meeting signalling client: one WebSocket to the meeting server's "/ws" per joined
// meeting, on a thread of its own ("meetsig") with a single-threaded runtime. Commands go
// in through `commands`, events come out through `events`; the room state is shared.
#ifndef QX_MEET_SIGNALLING_CLIENT_H
#define QX_MEET_SIGNALLING_CLIENT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue.h"
#include "core/result.h"
#include "meet/signalling_messages.h"

namespace qx::meet {

// The client's side of one signalling connection. Releasing it queues "leave" and lets go
// of both queues and the state; the thread then sends "leave" and a close frame and ends on
// its own. Nothing waits for it: the thread owns shares of everything it touches.
class SignalHandle {
 public:
  SignalHandle() = default;
  SignalHandle(Receiver<MeetEvent> events, Sender<MeetCommand> commands, ZustandPtr zustand)
      : events(std::move(events)), commands(std::move(commands)), zustand(std::move(zustand)) {}
  SignalHandle(SignalHandle&&) noexcept = default;
  SignalHandle& operator=(SignalHandle&& other) noexcept;
  SignalHandle(const SignalHandle&) = delete;
  SignalHandle& operator=(const SignalHandle&) = delete;
  ~SignalHandle() { drop(); }

  Receiver<MeetEvent> events;
  Sender<MeetCommand> commands;
  ZustandPtr zustand;

 private:
  void drop();
};

// Releases a handle (what its destructor does).
void drop_signal_handle(SignalHandle& handle);

// Builds the WebSocket URL from the meeting server's base URL and starts the thread.
Result<SignalHandle> start_signalling(std::string_view base_url, std::string room, std::string password,
                                      std::string name, std::string qxid);

// Every event waiting, in arrival order, without waiting for more.
std::vector<MeetEvent> drain_meet_events(Receiver<MeetEvent>& events);

// ---- pieces of the connection set-up, open for tests ---------------------------------------

// "https://h/" -> "wss://h/ws", "http://h:8080" -> "ws://h:8080/ws", "h:9000" -> "wss://h:9000/ws".
std::string signal_url(std::string_view base_url);

struct SignalTarget {
  bool secure = false;
  std::string host;      // as written in the URL
  std::uint16_t port = 0;
  std::string target;    // path, at least "/"
};
// Splits a "ws://" or "wss://" URL; the error "Adresse ohne Schema: {}" otherwise.
Result<SignalTarget> split_signal_url(std::string_view url);

// Orders addresses (text form, IPv6 without brackets): public IPv4 first, then everything
// else in the given order. Stable.
std::vector<std::string> order_signal_addresses(std::vector<std::string> addresses);

}  // namespace qx::meet

#endif
