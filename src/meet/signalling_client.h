// The meeting signalling client: one WebSocket to the meeting server's "/ws" per joined
// meeting, on a thread of its own ("meetsig") with a single-threaded runtime. Commands go
// in through `commands`, events come out through `events`; the room state is shared.
#ifndef QX_MEET_SIGNALLING_CLIENT_H
#define QX_MEET_SIGNALLING_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/owned_thread.h"
#include "core/queue.h"
#include "core/result.h"
#include "meet/signalling_messages.h"

namespace qx::meet {

struct SignalControl;  // how a handle reaches its thread's runtime

// The client's side of one signalling connection; it owns the thread. Releasing it queues
// "leave" and lets go of both queues and the state. A thread still connecting is stopped at
// once; a connected one gets a short grace to send "leave" and a close frame, then its
// runtime is stopped. The release joins the thread (at most the grace), or hands the join
// to a reaper (drop_signal_handle with a reaper), so the caller never waits.
class SignalHandle {
 public:
  SignalHandle() = default;
  SignalHandle(Receiver<MeetEvent> events, Sender<MeetCommand> commands, ZustandPtr zustand)
      : events(std::move(events)), commands(std::move(commands)), zustand(std::move(zustand)) {}
  SignalHandle(SignalHandle&&) noexcept = default;
  SignalHandle& operator=(SignalHandle&& other) noexcept;
  SignalHandle(const SignalHandle&) = delete;
  SignalHandle& operator=(const SignalHandle&) = delete;
  ~SignalHandle() { drop(nullptr); }

  Receiver<MeetEvent> events;
  Sender<MeetCommand> commands;
  ZustandPtr zustand;

 private:
  friend Result<SignalHandle> start_signalling(std::string_view, std::string, std::string, std::string,
                                               std::string);
  friend void drop_signal_handle(SignalHandle& handle);
  friend void drop_signal_handle(SignalHandle& handle, ThreadReaper& reaper);
  // Sends "leave", stops the runtime (at once or after the grace) and joins the thread,
  // here or on `reaper`.
  void drop(ThreadReaper* reaper);

  std::shared_ptr<SignalControl> control_;
  std::thread thread_;
};

// Releases a handle (what its destructor does).
void drop_signal_handle(SignalHandle& handle);
// The same, with the thread's join left to `reaper`: returns at once.
void drop_signal_handle(SignalHandle& handle, ThreadReaper& reaper);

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
