// SIGTERM, SIGINT and SIGHUP run the orderly end, then end the process by the signal; a second
// signal ends it at once; a signal ignored at the start stays ignored. Each case runs in a
// child process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "main/stop_signals.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int report = -1;  // the signal numbers the orderly end saw, one byte each
};

// A child with the stop signals installed, once it has installed them. Its orderly end
// reports the signal, then returns or (`hangs`) never returns.
Child start_child(bool hangs, bool hup_ignored) {
  int report[2], ready[2];
  if (::pipe(report) != 0 || ::pipe(ready) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(ready[0]);
    if (hup_ignored) std::signal(SIGHUP, SIG_IGN);
    install_stop_signals([fd = report[1], hangs](int sig) {
      const unsigned char number = static_cast<unsigned char>(sig);
      (void)!::write(fd, &number, 1);
      while (hangs) ::pause();
    });
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  ::close(ready[1]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) ADD_FAILURE() << "the child did not start";
  ::close(ready[0]);
  return {pid, report[0]};
}

// The child's end: the signal that ended it, 0 for an exit, -1 when it still runs after 10 s.
int ending_signal(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

int next_report(int fd) {
  unsigned char number = 0;
  return ::read(fd, &number, 1) == 1 ? number : -1;
}

TEST(StopSignals, EachRunsTheOrderlyEndThenEndsTheProcessByItself) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Child child = start_child(false, false);
    ASSERT_GT(child.pid, 0);
    ::kill(child.pid, sig);
    EXPECT_EQ(next_report(child.report), sig) << strsignal(sig);
    EXPECT_EQ(ending_signal(child.pid), sig) << strsignal(sig);
    ::close(child.report);
  }
}

TEST(StopSignals, ASecondSignalEndsAHangingEndAtOnce) {
  Child child = start_child(true, false);
  ASSERT_GT(child.pid, 0);
  ::kill(child.pid, SIGTERM);
  ASSERT_EQ(next_report(child.report), SIGTERM);  // the orderly end runs (and hangs)
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(ending_signal(child.pid), SIGINT);
  ::close(child.report);
}

TEST(StopSignals, ASignalIgnoredAtTheStartStaysIgnored) {
  Child child = start_child(false, true);
  ASSERT_GT(child.pid, 0);
  ::kill(child.pid, SIGHUP);  // as under nohup: nothing happens
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(next_report(child.report), SIGTERM);
  EXPECT_EQ(ending_signal(child.pid), SIGTERM);
  ::close(child.report);
}

}  // namespace
}  // namespace qx
