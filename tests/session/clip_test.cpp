// Clipboard sync: the watcher's echo suppression, rate and size limit, failure report, and
// the viewer's clipboard thread; the size edge also against xclip on a real display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/x11_clipboard.h"
#include "session/clip.h"

extern char** environ;

namespace qx {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

struct MemoryClipboard : ClipboardService {
  std::mutex mutex;
  std::optional<std::string> text;
  int reads = 0;
  bool refuse_writes = false;
  Result<std::optional<std::string>> read_text(std::size_t) override {
    std::lock_guard lock(mutex);
    ++reads;
    return text;
  }
  Status write_text(std::string t) override {
    std::lock_guard lock(mutex);
    if (refuse_writes) return fail("kein Besitz");
    text = std::move(t);
    return {};
  }
  void copy(std::optional<std::string> t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

struct Fixture {
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  // How often the watcher asked the time: once per poll, so once per round of a thread.
  std::shared_ptr<std::atomic<std::int64_t>> clock_calls = std::make_shared<std::atomic<std::int64_t>>(0);
  ClipboardWatcher make() {
    return clipboard_watcher_new(board, [ms = ms, calls = clock_calls] {
      ++*calls;
      return Time{} + std::chrono::milliseconds(ms->load());
    });
  }
};

TEST(ClipWatcher, ReportsLocalCopiesOnceAndNeverEchoes) {
  // Each step: at this time, optionally copy locally or receive from the other side, then poll.
  struct Step {
    int at_ms;
    std::optional<std::string> copied;
    std::optional<std::string> received;
    std::optional<std::string> reported;
  };
  const std::string limit(CLIPBOARD_MAX, 'x'), over(CLIPBOARD_MAX + 1, 'y');
  const Step steps[] = {
      {0, std::nullopt, std::nullopt, std::nullopt},         // empty clipboard
      {100, std::nullopt, "abc", std::nullopt},              // written, not read back
      {700, std::nullopt, std::nullopt, std::nullopt},       // read: our own text
      {1400, "xyz", std::nullopt, "xyz"},
      {2100, "abc", std::nullopt, "abc"},                    // an earlier text copied again
      {2200, "one", std::nullopt, std::nullopt},             // within the 600 ms after a read
      {2300, "two", std::nullopt, std::nullopt},
      {2800, std::nullopt, std::nullopt, "two"},             // only what is there at the read
      {3500, "", std::nullopt, std::nullopt},
      {4200, over, std::nullopt, std::nullopt},              // too long, not remembered...
      {4900, std::nullopt, std::nullopt, std::nullopt},      // ...and looked at again
      {5600, limit, std::nullopt, limit},
      {6300, std::nullopt, "two", std::nullopt},             // received text equal to an old one
      {7000, std::nullopt, std::nullopt, std::nullopt},
  };
  Fixture f;
  ClipboardWatcher w = f.make();
  for (const auto& s : steps) {
    *f.ms = s.at_ms;
    if (s.copied) f.board->copy(*s.copied);
    if (s.received) clipboard_write(w, *s.received);
    EXPECT_EQ(clipboard_poll(w), s.reported) << "at " << s.at_ms;
  }
  EXPECT_EQ(f.board->get(), "two");
  EXPECT_EQ(f.board->reads, 11);  // 14 polls, three within 600 ms of a read
}

TEST(ClipWatcher, NoTextOrNoClipboardReportsNothing) {
  Fixture f;
  ClipboardWatcher w = f.make();
  f.board->copy(std::nullopt);  // e.g. only a picture
  EXPECT_EQ(clipboard_poll(w), std::nullopt);
  ClipboardWatcher none = clipboard_watcher_new(nullptr, {});
  clipboard_write(none, "x");
  EXPECT_EQ(none.last, "x");
  EXPECT_EQ(clipboard_poll(none), std::nullopt);
}

TEST(ClipWatcher, FailedWriteIsLoggedAndStillCountsAsLast) {
  char templ[] = "/tmp/qx-clip-XXXXXX";
  std::string dir = ::mkdtemp(templ);
  ::setenv("QX_CONFIG", dir.c_str(), 1);
  Fixture f;
  f.board->refuse_writes = true;
  f.board->copy("vorher");
  ClipboardWatcher w = f.make();
  *f.ms = 1;  // after creation: the first poll reads
  clipboard_write(w, "vom Host");
  f.board->copy("vom Host");  // the same text appears by other means: no echo
  EXPECT_EQ(clipboard_poll(w), std::nullopt);
  std::ifstream log(dir + "/debug.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "Zwischenablage schreiben fehlgeschlagen: kein Besitz");
  ::unsetenv("QX_CONFIG");
  std::filesystem::remove_all(dir);
}

// The viewer's thread ----------------------------------------------------------------------------

template <class F>
bool eventually(F cond) {
  const auto guard = std::chrono::steady_clock::now() + 60s;  // ends a hang, never a slow run
  while (std::chrono::steady_clock::now() < guard) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

struct ViewerClip {
  Fixture f;
  SharedHandle shared = std::make_shared<SharedState>();
  Receiver<SessionMsg> outgoing;
  std::jthread thread;
  // `already_there`: on the local clipboard before the thread starts.
  explicit ViewerClip(bool sharing, std::optional<std::string> already_there = std::nullopt) {
    f.board->copy(std::move(already_there));
    auto [tx, rx] = make_queue<SessionMsg>();
    shared->outgoing_queue.set(tx);
    outgoing = std::move(rx);
    shared->clipboard_sharing = sharing;
    shared->viewer_connected = true;
    thread = std::jthread(viewer_clipboard_thread, shared, std::function<ClipboardWatcher()>([this] { return f.make(); }));
  }
  ~ViewerClip() {
    shared->viewer_connected = false;
  }
  std::vector<SessionMsg> posted() {
    std::vector<SessionMsg> out;
    while (auto m = outgoing.try_recv()) out.push_back(*m);
    return out;
  }
  // Waits until the thread has begun two more polls: a round that began before this call has
  // ended, with whatever it took, wrote or posted.
  bool round_done() {
    const auto seen = f.clock_calls->load();
    return eventually([&] { return f.clock_calls->load() >= seen + 2; });
  }
};

TEST(ClipViewerThread, WritesTheHostsTextAndPostsLocalCopies) {
  ViewerClip v(true);
  v.shared->clipboard_in.set("erster");
  v.shared->clipboard_in.set("zweiter");  // replaces the one not yet taken
  ASSERT_TRUE(eventually([&] { return v.f.board->get() == "zweiter"; }));
  *v.f.ms = 700;
  ASSERT_TRUE(v.round_done());
  EXPECT_TRUE(v.posted().empty());
  v.f.board->copy("lokal");
  *v.f.ms = 1400;
  std::vector<SessionMsg> posted;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : v.posted()) posted.push_back(m);
    return !posted.empty();
  }));
  EXPECT_EQ(posted, std::vector<SessionMsg>{msg::ClipboardText{"lokal"}});
  v.shared->viewer_connected = false;
  v.thread.join();  // ends within one round
}

TEST(ClipViewerThread, SharingOffDropsBothWaysAndOnlyLaterCopiesGoOut) {
  ViewerClip v(false, "schon da");
  v.shared->clipboard_in.set("vom Host");
  ASSERT_TRUE(eventually([&] { return !v.shared->clipboard_in.get(); }));
  ASSERT_TRUE(v.round_done());
  EXPECT_EQ(v.f.board->get(), "schon da");
  v.shared->clipboard_sharing = true;
  *v.f.ms = 700;
  ASSERT_TRUE(v.round_done());
  EXPECT_TRUE(v.posted().empty());  // the text already there when sharing came on
  v.f.board->copy("neu");
  *v.f.ms = 1400;
  ASSERT_TRUE(eventually([&] { return v.posted() == std::vector<SessionMsg>{msg::ClipboardText{"neu"}}; }));
}

// Against a real display -------------------------------------------------------------------------

void xclip_copy(const std::string& text) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // xclip keeps serving the selection in the background; it must not hold our output open.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("xclip"), const_cast<char*>("-selection"), const_cast<char*>("clipboard"),
                  const_cast<char*>("-i"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "xclip", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  for (std::size_t done = 0; done < text.size();) {
    auto n = ::write(in[1], text.data() + done, text.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  int status;
  ::waitpid(pid, &status, 0);
}

TEST(ClipWatcher, SizeEdgeWithXclipAsTheOtherProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "kein DISPLAY (scripts/testenv)";
  auto board = open_x11_clipboard(nullptr, {});
  ASSERT_TRUE(board) << board.error();
  std::int64_t ms = 0;
  ClipboardWatcher w = clipboard_watcher_new(*board, [&] { return Time{} + std::chrono::milliseconds(ms); });
  for (std::size_t size : {CLIPBOARD_MAX + 1, CLIPBOARD_MAX}) {
    std::string text(size, 'k');
    xclip_copy(text);
    std::optional<std::string> got;
    for (int i = 0; i < 20 && !got; ++i) {  // xclip may take a moment to own the selection
      ms += 700;
      got = clipboard_poll(w);
      if (!got) std::this_thread::sleep_for(20ms);
    }
    if (size > CLIPBOARD_MAX) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), size);
    }
  }
  // Our own write is not reported, however often we look.
  clipboard_write(w, "eigen");
  ms += 700;
  EXPECT_EQ(clipboard_poll(w), std::nullopt);
  EXPECT_EQ((*board)->read_text(100).value(), std::optional<std::string>("eigen"));
}

}  // namespace
}  // namespace qx
