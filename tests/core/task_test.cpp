#include "core/task.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/runtime.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 10s;  // only a bound against a hanging test, never a speed check

struct Trace {
  std::atomic<bool> started{false};
  std::atomic<bool> finished_normally{false};
  std::atomic<bool> cleaned_up{false};
};

// Sleeps `d` on a timer; records whether it got past the sleep and that its clean-up ran.
boost::asio::awaitable<void> sleeper(std::chrono::milliseconds d, std::shared_ptr<Trace> trace) {
  struct CleanUp {
    Trace& t;
    ~CleanUp() { t.cleaned_up = true; }
  } clean{*trace};
  trace->started = true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  trace->finished_normally = true;
}

TEST(TaskHandle, RunsToTheEndAndReportsDone) {
  start_runtime();
  auto trace = std::make_shared<Trace>();
  TaskHandle task = spawn_task(sleeper(5ms, trace));
  ASSERT_TRUE(task.join_for(kHang));
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(trace->finished_normally);
  EXPECT_TRUE(trace->cleaned_up);
}

TEST(TaskHandle, ReleaseCancelsALongWaitAndCleanUpRuns) {
  start_runtime();
  auto trace = std::make_shared<Trace>();
  {
    TaskHandle task = spawn_task(sleeper(1h, trace));
    while (!trace->started) std::this_thread::sleep_for(1ms);
  }  // released here
  for (auto until = std::chrono::steady_clock::now() + kHang; !trace->cleaned_up;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "task did not end after its handle was released";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(trace->finished_normally);
}

TEST(TaskHandle, CancelBeforeTheTaskRanStillEndsIt) {
  start_runtime();
  for (int i = 0; i < 100; ++i) {
    auto trace = std::make_shared<Trace>();
    TaskHandle task = spawn_task(sleeper(1h, trace));
    task.cancel();
    ASSERT_TRUE(task.join_for(kHang));
    EXPECT_FALSE(trace->finished_normally);
  }
}

TEST(TaskHandle, MoveAssignmentCancelsTheTaskItReplaces) {
  start_runtime();
  auto first = std::make_shared<Trace>();
  auto second = std::make_shared<Trace>();
  TaskHandle task = spawn_task(sleeper(1h, first));
  TaskHandle keep_first_observable = std::move(task);
  TaskHandle other = spawn_task(sleeper(1ms, second));
  keep_first_observable = std::move(other);  // cancels the first task
  ASSERT_TRUE(keep_first_observable.join_for(kHang));
  for (auto until = std::chrono::steady_clock::now() + kHang; !first->cleaned_up;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(first->finished_normally);
  EXPECT_TRUE(second->finished_normally);
}

boost::asio::awaitable<void> thrower() {
  co_await boost::asio::this_coro::executor;
  throw std::runtime_error("absichtlich");
}

TEST(TaskHandle, AnExceptionEndsOnlyThatTask) {
  start_runtime();
  TaskHandle task = spawn_task(thrower());
  ASSERT_TRUE(task.join_for(kHang));
  EXPECT_TRUE(task.done());
  auto trace = std::make_shared<Trace>();
  TaskHandle next = spawn_task(sleeper(1ms, trace));
  ASSERT_TRUE(next.join_for(kHang));
  EXPECT_TRUE(trace->finished_normally);
}

TEST(TaskHandle, EmptyHandleIsDone) {
  TaskHandle none;
  EXPECT_TRUE(none.done());
  none.cancel();
  none.join();
}

}  // namespace
}  // namespace qx
