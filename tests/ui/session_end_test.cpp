// Ending a viewer session from the window: what goes out first, the orderly time, the abort,
// the partial file kept as incomplete and the status that stays.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>

#include "core/runtime.h"
#include "core/task.h"
#include "session/viewer.h"
#include "session/xfer.h"
#include "ui/session/session_end.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// A session task that ends when asked to (flag) or runs until cancelled.
TaskHandle fake_session(std::shared_ptr<std::atomic<bool>> end_asked) {
  // The flag is a parameter and not a capture because a coroutine copies its parameters into its
  // own frame, while captures stay in the lambda object, which is gone once this statement ends.
  return spawn_task([](std::shared_ptr<std::atomic<bool>> asked) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!asked->load()) {
      timer.expires_after(5ms);
      // The task is suspended here nearly all the time, so this is where a cancel takes hold.
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }(std::move(end_asked)));
}

// Sets up the shared state as a connected viewer leaves it, with the input grabbed and a picture
// on show, so that the tests can see each of these being cleared.
struct Fixture {
  SharedHandle shared = std::make_shared<SharedState>();
  Receiver<SessionMsg> outgoing;
  std::atomic<bool> grabbed{true};
  Fixture() {
    // The runtime has to be up before fake_session spawns its task.
    start_runtime(2);
    auto [tx, rx] = make_queue<SessionMsg>();
    // The window side gets the sending half; the test keeps the receiving half and reads what
    // would have gone to the peer.
    shared->outgoing_queue.set(tx);
    outgoing = std::move(rx);
    shared->viewer_connected = true;
    shared->viewer_running = true;
    shared->remote_frame.set(std::make_shared<const RemoteFrame>(RemoteFrame{{0, 0, 0, 255}, 3, 1, 1}));
  }
  std::vector<SessionMsg> sent() {
    // Takes what is queued without waiting, so a second call returns only what came since.
    std::vector<SessionMsg> out;
    while (auto m = outgoing.try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

TEST(SessionEnd, ReleasesGoOutFirstAndAnOrderlyEndIsAwaited) {
  Fixture f;
  auto asked = std::make_shared<std::atomic<bool>>(false);
  SessionEnding ending;
  const auto t0 = EndClock::now();
  // Time is passed in, so the test moves it without sleeping. The callback reports success but
  // leaves the flag alone, which keeps the task at work for the poll at 100 ms.
  begin_session_end(*f.shared, f.grabbed, fake_session(asked), ending, t0, [&] { return true; });

  // The grab's release comes first, then the releases of special keys 20, 21 and 22, which are
  // Shift, Control and Alt.
  EXPECT_EQ(f.sent(), (std::vector<SessionMsg>{msg::SpecialAction{6}, msg::KeyEvent{20, true, false},
                                               msg::KeyEvent{21, true, false}, msg::KeyEvent{22, true, false}}));
  EXPECT_FALSE(f.grabbed.load());
  EXPECT_FALSE(f.shared->viewer_connected.load());
  EXPECT_FALSE(f.shared->viewer_running.load());
  EXPECT_FALSE(f.shared->remote_frame.get());
  EXPECT_EQ(f.shared->viewer_status.get(), "Getrennt");

  // Within the orderly time nothing is aborted while the session is still at work.
  EXPECT_FALSE(poll_session_end(*f.shared, ending, t0 + 100ms));
  EXPECT_TRUE(ending.active);
  asked->store(true);
  ASSERT_TRUE(ending.task.join_for(10s));
  f.shared->viewer_status.set("Sitzung beendet");  // the session's own last words
  // The task has ended well before the time limit, so this poll finishes the ending: the status is
  // set again over the session's last words and the queue is taken away.
  EXPECT_TRUE(poll_session_end(*f.shared, ending, t0 + 200ms));
  EXPECT_FALSE(ending.active);
  EXPECT_EQ(f.shared->viewer_status.get(), "Getrennt");
  EXPECT_FALSE(f.shared->outgoing_queue.get().has_value());
}

TEST(SessionEnd, ASlowSessionIsAbortedAfterHalfASecondAndItsPartialFileKeptIncomplete) {
  Fixture f;
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id left behind.
  const auto dir = std::filesystem::temp_directory_path() / ("qx_end_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  f.shared->download_dir.set(dir);
  auto [sink_tx, sink_rx] = make_queue<SessionMsg>();
  auto sink = std::make_shared<const std::function<void(SessionMsg)>>([tx = sink_tx](SessionMsg m) { tx.send(std::move(m)); });
  auto transfers = new_transfer_state(f.shared, sink, TransferRole::Viewer, {});
  handle_transfer_msg(*transfers, msg::FileOffer{7, 100, "teil.txt"});
  // 10 of the 100 offered bytes arrive, so the file is still partial when the session ends.
  handle_transfer_msg(*transfers, msg::FileChunk{7, 0, Bytes(10, 'x')});
  f.shared->transfer_state.set(transfers);
  // Gives up the test's own reference, so it does not keep the transfer alive once the ending
  // clears it from the shared state.
  transfers.reset();

  auto never = std::make_shared<std::atomic<bool>>(false);
  SessionEnding ending;
  const auto t0 = EndClock::now();
  begin_session_end(*f.shared, f.grabbed, fake_session(never), ending, t0, [] { return true; });
  // The limit is 500 ms and inclusive: at 499 the session is still left to itself, at 500 it is
  // aborted.
  EXPECT_FALSE(poll_session_end(*f.shared, ending, t0 + 499ms));
  EXPECT_TRUE(f.shared->transfer_state.get());

  // Past the orderly time: aborted, the transfer ended towards the peer, the file kept incomplete.
  poll_session_end(*f.shared, ending, t0 + 500ms);
  // The abort need not be complete when the poll returns, so that poll's result is left open and
  // the task is joined before the next one, which must report the end.
  ASSERT_TRUE(ending.task.join_for(10s));
  EXPECT_TRUE(poll_session_end(*f.shared, ending, t0 + 600ms));
  EXPECT_FALSE(f.shared->transfer_state.get());
  bool file_end = false;
  // Other messages may lie in the sink too; what counts is a FileEnd for transfer 7 that is marked
  // as not completed.
  while (auto m = sink_rx.try_recv())
    if (auto* e = std::get_if<msg::FileEnd>(&*m)) file_end = e->id == 7 && !e->completed;
  EXPECT_TRUE(file_end);
  EXPECT_FALSE(std::filesystem::exists(dir / "teil.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "teil.txt.unvollstaendig"));
  EXPECT_EQ(f.shared->viewer_status.get(), "Getrennt");
  std::filesystem::remove_all(dir);
}

TEST(SessionEnd, WithoutARunningSessionEverythingIsHarmless) {
  Fixture f;
  f.grabbed = false;
  SessionEnding ending;
  const auto t0 = EndClock::now();
  EXPECT_FALSE(request_viewer_end());  // no session task registered in this process
  begin_session_end(*f.shared, f.grabbed, TaskHandle{}, ending, t0, [] { return false; });
  // No grab: no SpecialAction 6, only the three releases.
  EXPECT_EQ(f.sent().size(), 3u);
  // An empty handle leaves nothing to wait for, so the first poll, at the very start time, already
  // finishes.
  EXPECT_TRUE(poll_session_end(*f.shared, ending, t0));
  EXPECT_EQ(f.shared->viewer_status.get(), "Getrennt");
}

// Seconds are cut, not rounded (59.9 gives 59), and a clock running backwards gives 0. Own-number
// checks ignore spaces and dashes, and an empty own number matches nothing, not even an empty
// input.
TEST(SessionEnd, SessionSecondsAndOwnNumber) {
  const auto t = EndClock::time_point{} + 1000s;
  EXPECT_EQ(session_seconds(t, t + 59900ms), 59u);
  EXPECT_EQ(session_seconds(t, t - 5s), 0u);
  EXPECT_TRUE(is_own_id("123456789", "123 456 789"));
  EXPECT_TRUE(is_own_id("123456789", "123-456-789"));
  EXPECT_FALSE(is_own_id("123456789", "12345678"));
  EXPECT_FALSE(is_own_id("", ""));
  EXPECT_FALSE(is_own_id("", "123"));
  EXPECT_FALSE(is_own_id("123456789", "abc"));
}

}  // namespace
}  // namespace qx
