#include "core/async_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/locked.h"
#include "core/runtime.h"
#include "core/task.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 10s;  // only a bound against a hanging test, never a speed check

struct Collected {
  Locked<std::vector<int>> items;
  std::atomic<bool> saw_close{false};
};

boost::asio::awaitable<void> collect(Receiver<int> rx, std::shared_ptr<Collected> out) {
  while (auto item = co_await async_recv(rx)) out->items.lock()->push_back(*item);
  out->saw_close = true;
}

TEST(AsyncRecv, ItemsFromPlainThreadsArriveInOrderThenTheClose) {
  start_runtime();
  auto [tx, rx] = make_queue<int>();
  auto out = std::make_shared<Collected>();
  TaskHandle task = spawn_task(collect(std::move(rx), out));
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 2000; ++i) {
      tx.send(i);
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // let the task run dry and wait
    }
  });  // the producer's sender is the last one: its release closes the queue
  producer.join();
  ASSERT_TRUE(task.join_for(kHang));
  EXPECT_TRUE(out->saw_close);
  auto items = out->items.get();
  ASSERT_EQ(items.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(items[i], i);
}

TEST(AsyncRecv, ManyProducersLoseNothing) {
  start_runtime();
  auto [tx, rx] = make_queue<int>();
  auto out = std::make_shared<Collected>();
  TaskHandle task = spawn_task(collect(std::move(rx), out));
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < 6; ++t)
      producers.emplace_back([tx = tx, t] {
        for (int i = 0; i < 5000; ++i) tx.send(t * 5000 + i);
      });
    tx = Sender<int>();
  }
  ASSERT_TRUE(task.join_for(kHang));
  auto items = out->items.get();
  ASSERT_EQ(items.size(), 30000u);
  // Per producer the order holds.
  std::vector<int> next(6, 0);
  for (int v : items) {
    int t = v / 5000;
    ASSERT_EQ(v % 5000, next[t]) << "producer " << t;
    ++next[t];
  }
}

TEST(AsyncRecv, WakesWithNothingWhenTheLastSenderGoesWhileWaiting) {
  start_runtime();
  auto [tx, rx] = make_queue<int>();
  auto out = std::make_shared<Collected>();
  TaskHandle task = spawn_task(collect(std::move(rx), out));
  std::this_thread::sleep_for(20ms);  // the task is (most likely) parked in the wait by now
  EXPECT_FALSE(task.done());
  tx = Sender<int>();
  ASSERT_TRUE(task.join_for(kHang));
  EXPECT_TRUE(out->saw_close);
  EXPECT_TRUE(out->items.get().empty());
}

struct Probe {
  std::atomic<bool> waiting{false};
  std::atomic<bool> cleaned_up{false};
  std::atomic<bool> got_item{false};
};

boost::asio::awaitable<void> wait_for_one(Receiver<int> rx, std::shared_ptr<Probe> probe) {
  struct CleanUp {
    Probe& p;
    ~CleanUp() { p.cleaned_up = true; }
  } clean{*probe};
  probe->waiting = true;
  auto item = co_await async_recv(rx);
  probe->got_item = item.has_value();
}

TEST(AsyncRecv, ReleasingTheTaskEndsItsWaitAndRunsItsCleanUp) {
  start_runtime();
  auto [tx, rx] = make_queue<int>();
  auto probe = std::make_shared<Probe>();
  TaskHandle task = spawn_task(wait_for_one(std::move(rx), probe));
  while (!probe->waiting) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);  // parked in the wait
  task.cancel();  // what releasing the handle does, but keeps it to join
  ASSERT_TRUE(task.join_for(kHang));
  EXPECT_TRUE(probe->cleaned_up);
  EXPECT_FALSE(probe->got_item);
  // The queue is still usable by the sender side; nobody listens any more.
  EXPECT_FALSE(tx.send(1));
}

TEST(AsyncRecv, CancelRacingWithPushesNeverHangs) {
  start_runtime();
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_queue<int>();
    auto probe = std::make_shared<Probe>();
    TaskHandle task = spawn_task(wait_for_one(std::move(rx), probe));
    std::jthread pusher([tx = tx, round] {
      if (round % 2) std::this_thread::yield();
      tx.send(round);
    });
    task.cancel();
    ASSERT_TRUE(task.join_for(kHang)) << "round " << round;
    EXPECT_TRUE(probe->cleaned_up);
  }
}

}  // namespace
}  // namespace qx
