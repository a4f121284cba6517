// The host relay session task: keeps the registration alive for the life of the process and
// feeds each connection's messages and ticks to a HostLink.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <variant>

#include "core/task.h"
#include "core/config.h"
#include "session/hostside.h"
#include "session/relay_io.h"

namespace qx {

namespace {

// One queue of HostEvent carries both sources, so a single loop handles messages and ticks one
// after the other and the HostLink is not entered by both at once.
struct Tick {};
using HostEvent = std::variant<RelayIncoming, Tick>;

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Without a leave object in the hooks the host is not asked to stop, and this stays false.
bool leaving(const HostHooks& hooks) { return hooks.leave && hooks.leave->requested.load(); }

// A wait of the connection loop that ends early when the host is asked to stop.
boost::asio::awaitable<void> sleep_unless_leaving(std::chrono::milliseconds d, const HostHooks& hooks) {
  // A stop request is noticed between slices, so after about 200 ms at most. A wait of 500 ms runs
  // as 200, 200 and 100.
  constexpr std::chrono::milliseconds SLICE{200};
  while (d.count() > 0 && !leaving(hooks)) {
    co_await sleep_for(std::min(d, SLICE));
    d -= std::min(d, SLICE);
  }
}

// Waits before it sends, so the first tick comes one period after the start. A refused send means
// the events queue is closed and ends the task.
boost::asio::awaitable<void> ticker_task(std::chrono::milliseconds period, Sender<HostEvent> out) {
  for (;;) {
    co_await sleep_for(period);
    if (!out.send(Tick{})) co_return;
  }
}

boost::asio::awaitable<void> forward_task(Receiver<RelayIncoming> in, Sender<HostEvent> out) {
  while (auto item = co_await async_recv(in)) {
    if (!out.send(std::move(*item))) co_return;
  }
}

std::string lower_case(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holds for non-ASCII bytes where it is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One relay connection: register, then messages and ticks until it ends. An error text, or
// nothing when the relay closed the connection.
boost::asio::awaitable<std::optional<std::string>> serve_connection(const std::string& identity,
                                                                    const SharedHandle& shared,
                                                                    const HostHooks& hooks) {
  // A failed connect returns before any task is spawned, so there is nothing to stop here.
  auto connection = co_await relay_connect(shared->relay_url);
  if (!connection) co_return connection.error();
  auto [socket_tx, socket_rx] = std::move(*connection).split();

  auto [relay_tx, relay_rx] = make_queue<WsMessage>();
  auto [writer_done_tx, writer_done_rx] = make_queue<bool>();
  spawn_relay_task(relay_writer_task(std::move(relay_rx), socket_tx, std::move(writer_done_tx)));

  auto [incoming_tx, incoming_rx] = make_queue<RelayIncoming>();
  auto [events_tx, events_rx] = make_queue<HostEvent>();
  auto [reader_done_tx, reader_done_rx] = make_queue<bool>();
  spawn_relay_task(relay_reader_task(socket_rx, std::move(incoming_tx), std::move(reader_done_tx)));
  RelayTasksGuard guard{relay_tx, socket_rx};
  TaskHandle forward = spawn_task(forward_task(std::move(incoming_rx), events_tx));
  TaskHandle ticker = spawn_task(ticker_task(hooks.tick, events_tx));
  // Drops the local sender, leaving the forward and ticker tasks as the holders of this queue's
  // sending side.
  events_tx = Sender<HostEvent>();

  // Read anew for each connection, so a changed device name reaches the relay with the next
  // registration.
  std::string name = sanitize_device_name(shared->device_name.get());
  // The relay knows an installation by its secret in lower case.
  if (!relay_tx.send(WsMessage::text(host_register_message(lower_case(identity), name)))) {
    co_await stop_relay_tasks(RelayStop::Abort, relay_tx, writer_done_rx, socket_rx, reader_done_rx);
    co_return RELAY_QUEUE_CLOSED;
  }

  // Created after the registration is queued, so nothing the link sends can get ahead of it in
  // relay_tx.
  HostLink link(shared, relay_tx, hooks);
  std::optional<std::string> outcome;
  // Argon2id runs on the worker pool; the host handles no other message meanwhile. False
  // when the check was abandoned.
  auto check_proof = [&link](ProofJob job) -> boost::asio::awaitable<bool> {
    // The job moves into the closure, which the worker pool can then run without reaching into
    // this coroutine's frame.
    auto check = [proof_job = std::move(job)] { return check_password_proof(proof_job); };
    auto outcome_of_check = co_await run_cpu_job(std::move(check));
    if (!outcome_of_check) co_return false;
    // The clock is read again because the check takes time; the tick's or message's own time would
    // be too old. The key is wiped only after the link has had the outcome.
    link.on_proof_checked(*outcome_of_check, std::chrono::steady_clock::now());
    if (outcome_of_check->password_key) wipe(*outcome_of_check->password_key);
    co_return true;
  };
  while (auto event = co_await async_recv(events_rx)) {
    if (std::holds_alternative<Tick>(*event)) {
      // A stop request is looked at only on ticks, so hooks.tick bounds how soon an otherwise idle
      // connection reacts.
      if (leaving(hooks)) {
        // What the session queued last (the viewer's notice, "bye") still reaches the relay.
        link.leave(*hooks.leave);
        co_await stop_relay_tasks(RelayStop::Flush, relay_tx, writer_done_rx, socket_rx, reader_done_rx);
        co_return std::nullopt;
      }
      auto now = std::chrono::steady_clock::now();
      link.on_tick(now);
      if (auto job = link.due_proof(now)) {
        // The caller treats this text like any other connection error: it shows it in the status
        // and connects again after the wait.
        if (!co_await check_proof(std::move(*job))) co_return std::string("abgebrochen");
      }
      continue;
    }
    auto& incoming = std::get<RelayIncoming>(*event);
    if (auto* text = std::get_if<RelayText>(&incoming)) {
      if (auto handled = link.on_text(text->text); !handled) {
        outcome = handled.error();
        break;
      }
    } else if (auto* binary = std::get_if<RelayBinary>(&incoming)) {
      // A proof job can come straight from a binary message or later from due_proof on a tick;
      // both go through check_proof.
      auto job = link.on_binary(binary->data, std::chrono::steady_clock::now());
      if (job && !co_await check_proof(std::move(*job))) co_return std::string("abgebrochen");
    } else if (auto* closed = std::get_if<RelayClosed>(&incoming)) {
      // An empty reason leaves outcome unset, which the caller reports as an ended connection, not
      // as an error.
      if (!closed->reason.empty()) outcome = closed->reason;
      break;
    }
  }
  link.end_session();
  co_await stop_relay_tasks(RelayStop::Abort, relay_tx, writer_done_rx, socket_rx, reader_done_rx);
  co_return outcome;
}

// Takes its arguments by value because the coroutine outlives the call that starts it.
// serve_connection may borrow them, since it is awaited from this frame.
boost::asio::awaitable<void> host_relay_session(std::string identity, SharedHandle shared, bool agent,
                                                HostHooks hooks) {
  // Must come before the first use of the hooks: autoconfirm is called below without a check for
  // an empty function.
  hooks = complete_host_hooks(std::move(hooks));
  if (hooks.autoconfirm()) {
    append_capture_log("QX_AUTOCONFIRM gesetzt: Verbindungsanfragen werden ohne Rueckfrage angenommen");
  }
  while (!leaving(hooks)) {
    set_host_status(*shared, "Verbinde mit Relay...");
    auto error = co_await serve_connection(identity, shared, hooks);
    // Tested before the status is touched, so a requested stop is not shown as a relay error or an
    // ended connection.
    if (leaving(hooks)) break;
    bool replaced = false;
    if (error) {
      set_host_status(*shared, "Relay-Fehler: " + *error);
      // The wording of the error text decides: it has to contain this phrase for the longer-lived
      // replacement case to be recognised.
      replaced = error->find("neu registriert") != std::string::npos;
    } else {
      set_host_status(*shared, "Relay-Verbindung beendet");
    }
    // The id and session line belong to the connection that just ended, so both are reset before
    // the wait.
    shared->own_id.set("");
    shared->session_line.set("Keine aktive Sitzung");
    if (replaced && !agent) {
      // Twelve equal parts make up replaced_wait: 60 s becomes 12 waits of 5 s. Once a stop is
      // requested, the remaining parts return at once. An agent skips this branch and uses
      // reconnect_wait even when replaced.
      for (int i = 0; i < 12; ++i) co_await sleep_unless_leaving(hooks.replaced_wait / 12, hooks);
    } else {
      co_await sleep_unless_leaving(hooks.reconnect_wait, hooks);
    }
  }
}

}  // namespace

TaskHandle start_host_relay_session(std::string identity, SharedHandle shared, bool agent, HostHooks hooks) {
  return spawn_task(host_relay_session(std::move(identity), std::move(shared), agent, std::move(hooks)));
}

}  // namespace qx
