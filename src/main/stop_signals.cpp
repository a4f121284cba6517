#include "main/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

namespace qx {

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

int signal_pipe_write = -1;
std::atomic<bool> ending{false};

// Async-signal-safe only: a flag, write(2), and for a second signal the default action.
extern "C" void on_stop_signal(int sig) {
  if (ending.exchange(true)) {
    std::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe_write, &number, 1);
  errno = saved;
}

[[noreturn]] void end_by_signal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of these signals ends the process
}

}  // namespace

bool install_stop_signals(std::function<void(int signal)> orderly_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  signal_pipe_write = fds[1];
  // Lives as long as the process, which ends from inside it (or elsewhere with _Exit).
  std::thread([read_end = fds[0], orderly_end = std::move(orderly_end)] {
    unsigned char number = 0;
    for (;;) {
      const ssize_t n = ::read(read_end, &number, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe is gone: nothing more to watch
    }
    const int sig = number;
    if (orderly_end) orderly_end(sig);
    end_by_signal(sig);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : STOP_SIGNALS) sigaddset(&action.sa_mask, sig);  // one handler at a time
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int sig : STOP_SIGNALS) {
    // A signal the process was started with ignored stays ignored (nohup, a background job
    // of a shell script).
    struct sigaction was {};
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
  }
  return ok;
}

void leave_to_default(std::initializer_list<int> signals) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : signals) ::sigaction(sig, &dfl, nullptr);
}

}  // namespace qx
