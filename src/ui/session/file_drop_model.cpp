/*
 * Hands files to the running session, turns transfer entries into display rows and runs an
 * external file chooser without blocking the caller. FilePanel::start spawns the chooser from a
 * worker thread, which reads its output through a pipe, splits it with panel_paths and leaves the
 * result in a shared slot. The caller collects that result with take, and the busy flag keeps a
 * second chooser from starting meanwhile.
 */
#include "ui/session/file_drop_model.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "session/xfer.h"

extern char** environ;

namespace qx {

FilesOutcome send_dropped_files(SharedState& shared, const std::vector<std::string>& paths, std::size_t& sent) {
  sent = 0;
  std::vector<std::string> usable;
  for (const auto& p : paths)
    if (!p.empty()) usable.push_back(p);
  if (usable.empty()) return FilesOutcome::NothingToSend;
  // The lock is held until the function returns, so the transfer state cannot be swapped out
  // between two files of the same drop.
  auto state = shared.transfer_state.lock();
  if (!*state) return FilesOutcome::NoSession;
  for (const auto& p : usable) send_file(**state, std::filesystem::path(p));
  sent = usable.size();
  return FilesOutcome::Sent;
}

TransferRowView transfer_row_view(const TransferEntry& entry) {
  TransferRowView view;
  view.arrow = entry.incoming ? "<-" : "->";
  view.name = entry.name;
  // A status text wins over the done flag, so an entry with both shows its text.
  if (!entry.status.empty()) {
    view.kind = TransferRowView::Kind::Status;
    view.status = entry.status;
  } else if (entry.done) {
    view.kind = TransferRowView::Kind::Done;
  } else {
    view.kind = TransferRowView::Kind::Progress;
    // A total of 0 would divide by zero, so it counts as no progress. With 1572864 of 4194304
    // bytes the fraction is 0.375, shown as "37%" because the cast cuts off the rest, and "1.5/4.0
    // MB". The clamp covers fraction and percent, while the megabytes show the raw numbers.
    double f = entry.total == 0 ? 0.0 : static_cast<double>(entry.progress) / static_cast<double>(entry.total);
    f = std::clamp(f, 0.0, 1.0);
    view.fraction = static_cast<float>(f);
    view.percent = fmt::format("{}%", static_cast<int>(f * 100.0));
    view.megabytes = fmt::format("{:.1f}/{:.1f} MB", static_cast<double>(entry.progress) / 1048576.0,
                                 static_cast<double>(entry.total) / 1048576.0);
  }
  return view;
}

void prune_transfer_list(std::vector<TransferEntry>& rows) {
  std::erase_if(rows, [](const TransferEntry& e) { return e.done || !e.status.empty(); });
}

void open_download_folder(SharedState& shared) {
  const std::filesystem::path dir = shared.download_dir.get();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
}

std::vector<std::string> panel_paths(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "a\n\nb" the passes yield "a", nothing and "b". Text after the last newline counts as a
  // path as well, and start moves past the size to end the loop.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) out.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> FilePanel::zenity_command(const std::string& title) {
  return {"zenity", "--file-selection", "--multiple", "--separator=\n", "--title=" + title};
}

FilePanel::~FilePanel() {
  const int pid = child_.load();
  // When the child ends, its side of the pipe closes and the worker's read loop can finish.
  // worker_ is the last member declared, so it is destroyed and joined first, while the members it
  // uses still exist.
  if (pid > 0) ::kill(pid, SIGTERM);
  // worker_ joins here
}

bool FilePanel::start(std::vector<std::string> program) {
  // The empty program is tested first, because the exchange sets the flag and only a worker clears
  // it again.
  if (program.empty() || busy_.exchange(true)) return false;
  if (worker_.joinable()) worker_.join();  // the previous panel's thread has ended (busy was clear)
  worker_ = std::jthread([this, program = std::move(program), slot = slot_] {
    std::vector<std::string> chosen;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Both pipe ends close on exec, but the copy made here does not, so the program writes to
      // the pipe as its standard output. The parent must close its own write end before reading,
      // or it would never see the end of the output.
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid = -1;
      const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[1]);
      if (rc == 0) {
        child_.store(pid);
        std::string output;
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(fds[0], buf, sizeof buf);
          if (n > 0) output.append(buf, static_cast<std::size_t>(n));
          else if (n < 0 && errno == EINTR) continue;
          else break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child_.store(-1);
        // A chooser that fails, is cancelled with a nonzero exit code or is ended by a signal
        // leaves the list empty.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) chosen = panel_paths(output);
      }
      ::close(fds[0]);
    }
    // The result is stored before busy is cleared, so whoever sees the panel idle finds it in the
    // slot. A failed pipe or spawn also stores an empty list.
    slot->set(std::move(chosen));
    busy_.store(false);
  });
  return true;
}

std::optional<std::vector<std::string>> FilePanel::take() { return slot_->take(); }

}  // namespace qx
