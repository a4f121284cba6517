#include "core/shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qx {
namespace {

TEST(SharedState, InitialValues) {
  SharedState s;
  EXPECT_EQ(s.host_status.get(), "Starte...");
  EXPECT_EQ(s.session_line.get(), "Keine aktive Sitzung");
  EXPECT_EQ(s.remote_screen.get(), (std::pair<std::uint32_t, std::uint32_t>(1920, 1080)));
  EXPECT_TRUE(s.auto_update.load());
  EXPECT_TRUE(s.clipboard_sharing.load());
  EXPECT_FALSE(s.outgoing_queue.get().has_value());
  ASSERT_NE(s.audio_control, nullptr);
  EXPECT_FALSE(s.audio_control->mic_on.load());
}

TEST(SharedState, PostWithoutViewerSessionIsDropped) {
  SharedState s;
  post_session_msg(s, msg::Ping{1});  // no queue installed: returns at once
  auto [tx, rx] = make_queue<SessionMsg>();
  s.outgoing_queue.set(tx);
  tx = Sender<SessionMsg>();
  post_session_msg(s, msg::Ping{2});
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(std::get<msg::Ping>(*rx.try_recv()).millis, 2u);
  { auto gone = std::move(rx); }  // the send task has ended
  post_session_msg(s, msg::Ping{3});  // dropped, no error
  s.outgoing_queue.set(std::nullopt);
  post_session_msg(s, msg::Ping{4});
}

TEST(SharedState, RemovingTheQueueClosesItForTheSendTask) {
  SharedState s;
  auto [tx, rx] = make_queue<SessionMsg>();
  s.outgoing_queue.set(std::move(tx));
  s.outgoing_queue.set(std::nullopt);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(SharedState, StatusTextsAreNeverTorn) {
  SharedState s;
  const std::string a(1000, 'a'), b(1000, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) set_host_status(s, i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    std::string t = s.host_status.get();
    ASSERT_TRUE(t == a || t == b || t == "Starte...");
  }
  stop = true;
  writer.join();
}

TEST(SharedState, GlobalHandleIsSetOnce) {
  auto first = std::make_shared<SharedState>();
  auto second = std::make_shared<SharedState>();
  set_global_shared(first);
  set_global_shared(second);
  EXPECT_EQ(global_shared(), first);
}

}  // namespace
}  // namespace qx
