// Opening and closing many sessions in one process: every thread a session starts belongs to
// it and is gone when the session is released.
#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/owned_thread.h"
#include "core/runtime.h"
#include "session/session_pair.h"
#include "session/temp_config.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Threads of this process right now.
std::size_t thread_count() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Names of this process's threads, for failure messages.
std::string thread_names() {
  std::string names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names += name + " ";
  }
  ::closedir(dir);
  return names;
}

// Waits (bounded) until the count is at most `limit`; the count last seen.
std::size_t settle_to(std::size_t limit) {
  std::size_t n = thread_count();
  for (int i = 0; i < 500 && n > limit; ++i) {
    std::this_thread::sleep_for(10ms);
    n = thread_count();
  }
  return n;
}

// One full session: handshake, both sides running with their threads, then the end the
// window takes (host session ended, both links released).
void one_session(std::size_t& most_threads) {
  HostHooks hooks;
  hooks.autoconfirm = [] { return true; };
  test::SessionPair p(std::nullopt, hooks);
  p.pair();
  p.pump();
  p.host->on_tick(p.t0 + 200ms);
  p.pump();
  ASSERT_EQ(p.host_state(), HostSessionState::Running);
  ASSERT_EQ(p.viewer->state(), ViewerSessionState::Connected);
  most_threads = std::max(most_threads, thread_count());
  p.host->end_session();
  p.viewer.reset();
  p.host.reset();
}

TEST(SessionCycle, FiftySessionsLeaveNoThreadBehind) {
  // Unlike the other session tests this one keeps the display: screen capture, pointer and
  // keyboard, the clipboard service and the display reader open and close their X
  // connections on threads of their own, 50 times over, beside sound and decoder threads.
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "no display (DISPLAY unset): run under scripts/testenv";
  const std::string display_name = display;
  test::TempConfig config;
  testing::EnvGuard env;
  env.set("DISPLAY", display_name);

  // The first session starts what lives as long as the process (runtime, worker pool,
  // clipboard service, the joiner): the baseline is taken after it.
  std::size_t most = 0;
  one_session(most);
  const std::size_t baseline = settle_to(0);
  for (int i = 1; i < 50; ++i) {
    std::size_t before = thread_count();
    one_session(most);
    ASSERT_FALSE(HasFatalFailure()) << "session " << i;
    EXPECT_GT(most, before) << "a running session starts threads of its own";
    // Released on this (non-runtime) thread: joined at once, nothing left to wait for.
    EXPECT_LE(thread_count(), baseline) << "session " << i << ": " << thread_names();
  }
  EXPECT_EQ(settle_to(baseline), baseline);
}

// A release on a runtime thread hands the join to the helper: the runtime thread goes on at
// once and the thread still ends.
TEST(SessionCycle, ReleaseOnARuntimeThreadDoesNotWait) {
  start_runtime(4);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto thread = std::make_shared<OwnedThread>([ended, gate](std::stop_token stop) {
    while (!stop.stop_requested() || !gate->load()) std::this_thread::sleep_for(1ms);
    ended->store(true);
  });
  boost::asio::post(runtime(), [thread, released] {
    thread->release();
    released->store(true);
  });
  for (int i = 0; i < 2000 && !released->load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(released->load()) << "the runtime thread waited for the thread to end";
  EXPECT_FALSE(ended->load());
  gate->store(true);
  for (int i = 0; i < 2000 && !ended->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace qx
