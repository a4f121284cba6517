#include "core/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qx {
namespace {

TEST(Queue, DeliversInOrderThenClosesWithLastSender) {
  auto [tx, rx] = make_queue<int>();
  {
    auto tx2 = tx;
    tx.send(1);
    tx2.send(2);
  }
  EXPECT_FALSE(rx.finished());
  tx = Sender<int>();  // last sender gone
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.finished());
}

TEST(Queue, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(Queue, ManyProducersLoseNothing) {
  auto [tx, rx] = make_queue<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  tx = Sender<int>();
  long sum = 0, count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 8000);
  EXPECT_EQ(sum, 8000L * 7999 / 2);
}

TEST(Queue, WakerRunsOnPushAndClose) {
  auto [tx, rx] = make_queue<int>();
  int wakes = 0;
  rx.set_waker([&] { ++wakes; });
  tx.send(5);
  tx.close();
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace qx
