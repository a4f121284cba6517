/*
 * Carries text between the local clipboard and the session in both directions. Writing and polling
 * share the watcher's last text, so what was just written is not reported back as a local copy.
 * Nothing here locks a watcher, so each must stay with one thread.
 */
#include "session/clip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/config.h"
#include "core/owned_thread.h"
#include "platform/x11_clipboard.h"

namespace qx {

namespace {

std::chrono::steady_clock::time_point now_of(const ClipboardWatcher& w) {
  return w.clock ? w.clock() : std::chrono::steady_clock::now();
}

void report_write_failure(const std::string& error) {
  std::string line = fmt::format("Zwischenablage schreiben fehlgeschlagen: {}", error);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  auto path = config_dir() / "debug.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  line += '\n';
  // Newline and text go out in one call, so in append mode the line is not split by other writers.
  // Failures here are ignored.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

ClipboardWatcher clipboard_watcher_new() { return clipboard_watcher_new(x11_clipboard(), {}); }

ClipboardWatcher clipboard_watcher_new(std::shared_ptr<ClipboardService> pasteboard,
                                       std::function<std::chrono::steady_clock::time_point()> clock) {
  ClipboardWatcher w;
  w.pasteboard = std::move(pasteboard);
  w.clock = std::move(clock);
  // Due at once, so the first poll can report text that was already on the clipboard.
  w.next_check = now_of(w);
  return w;
}

void clipboard_write(ClipboardWatcher& watcher, const std::string& text) {
  if (text == watcher.last) return;
  // Remembered before writing, so a text that failed is not tried again when it arrives twice in a
  // row.
  watcher.last = text;
  if (!watcher.pasteboard) return;
  if (auto written = watcher.pasteboard->write_text(text); !written) report_write_failure(written.error());
}

std::optional<std::string> clipboard_poll(ClipboardWatcher& watcher) {
  auto now = now_of(watcher);
  if (now < watcher.next_check) return std::nullopt;
  // Set before reading, so a failed read also waits the full interval.
  watcher.next_check = now + CLIPBOARD_POLL_INTERVAL;
  if (!watcher.pasteboard) return std::nullopt;
  auto read = watcher.pasteboard->read_text(CLIPBOARD_MAX);
  if (!read || !*read) return std::nullopt;
  std::string& text = **read;
  if (text.empty() || text == watcher.last || text.size() > CLIPBOARD_MAX) return std::nullopt;
  watcher.last = text;
  return std::move(text);
}

void viewer_clipboard_thread(std::stop_token stop, SharedHandle shared,
                             std::function<ClipboardWatcher()> make_watcher) {
  ClipboardWatcher watcher = make_watcher ? make_watcher() : clipboard_watcher_new();
  if (!watcher.pasteboard) return;
  auto running = [&] { return shared->viewer_connected.load() && !stop.stop_requested(); };
  while (running()) {
    // Taken even while sharing is off, so old text is dropped instead of being written once
    // sharing is switched on.
    if (auto incoming = shared->clipboard_in.take()) {
      if (shared->clipboard_sharing) clipboard_write(watcher, *incoming);
    }
    // Polled even while sharing is off, so text seen meanwhile counts as known and is not sent
    // later.
    if (auto local = clipboard_poll(watcher)) {
      if (shared->clipboard_sharing) post_session_msg(*shared, msg::ClipboardText{std::move(*local)});
    }
    if (sleep_or_stop(stop, std::chrono::milliseconds(150))) return;
  }
}

}  // namespace qx
