// Remote-control paths on the host:
//  - a PointerAbs message handed to the input thread until another X client sees the motion
//    (baseline in the same run: one X round trip, XSync on a second connection);
//  - a 100 MB file through two transfer states wired back to back in process, pacing and
//    acknowledgements included (baseline: copying the same file with 64 KiB reads and writes).
// The pointer benchmark needs DISPLAY (scripts/testenv).
#include <benchmark/benchmark.h>

#include "session/input.h"
#include "session/xfer.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A full-screen window of another client that reports pointer motion.
struct MotionWatcher {
  Display* dpy = XOpenDisplay(nullptr);
  Window win = 0;
  MotionWatcher() {
    if (!dpy) return;
    // Placed at the root origin with the size the benchmark assumes for the screen, so it covers
    // every position the pointer is sent to.
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, 0, 0, 0);
    // Selected before mapping: StructureNotifyMask is what delivers the MapNotify the constructor
    // waits for, PointerMotionMask what wait_for reads.
    XSelectInput(dpy, win, PointerMotionMask | StructureNotifyMask);
    XMapRaised(dpy, win);
    XEvent ev;
    // Blocks until the window is mapped; a pointer move before that would not reach it.
    do XNextEvent(dpy, &ev);
    while (ev.type != MapNotify);
  }
  ~MotionWatcher() {
    if (dpy) XCloseDisplay(dpy);
  }
  // Waits for the motion to (x, y); false after 1 s.
  bool wait_for(int x, int y) {
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Drains Xlib's own queue before polling. Events already read from the socket sit there, and
      // poll() would not report them.
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        // Compared in root coordinates; motions to other places and other events are dropped.
        if (ev.type == MotionNotify && ev.xmotion.x_root == x && ev.xmotion.y_root == y) return true;
      }
      // Sleeps at most 5 ms per round, so the deadline is checked again even if nothing arrives.
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
    return false;
  }
};

void BM_XRoundTripBaseline(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("kein DISPLAY");
  Display* dpy = XOpenDisplay(nullptr);
  // False keeps queued events instead of discarding them; the call returns once the server has
  // handled all requests.
  for (auto _ : state) XSync(dpy, False);
  XCloseDisplay(dpy);
}
// The time goes into waiting for another process, which CPU time would miss, so wall time is used.
BENCHMARK(BM_XRoundTripBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PointerMessageToXEvent(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("kein DISPLAY");
  MotionWatcher watcher;
  auto shared = std::make_shared<qx::SharedState>();
  auto [in_tx, in_rx] = qx::make_queue<qx::SessionMsg>();
  auto [out_tx, out_rx] = qx::make_queue<qx::Bytes>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  qx::HostInputOptions options;
  options.make_watcher = [] { return qx::clipboard_watcher_new(nullptr, {}); };
  // Declared after the queues and the watcher, so it is destroyed, and thereby joined, before
  // them.
  std::jthread thread(qx::host_input_thread, std::move(in_rx), qx::new_capture_geometry(), out_tx, stop, shared, options);
  std::uint32_t step = 0;
  for (auto _ : state) {
    // Cycles through 1000 to 8000. Repeating a position would move nothing, and the server would
    // send no motion event.
    std::uint32_t px = 1000 + (step++ % 8) * 1000;  // a different place each time
    in_tx.send(qx::msg::PointerAbs{px, 5000});
    // Positions are in ten-thousandths of the screen: 1000 becomes pixel 192, 8000 becomes 1536,
    // and 5000 of 1080 rows becomes 540. The steps divide without remainder, which the exact match
    // in wait_for relies on.
    if (!watcher.wait_for(static_cast<int>(1920 * px / 10000), 540)) return state.SkipWithError("keine Bewegung gesehen");
  }
  *stop = true;
}
BENCHMARK(BM_PointerMessageToXEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Files ----------------------------------------------------------------------------------------

constexpr std::size_t FILE_SIZE = 100 * 1000 * 1000;

// Creates the directory and source file on the first call and returns the same path afterwards.
// Callers fetch it before their loops, so writing the source isn't timed.
fs::path bench_dir() {
  static fs::path dir = [] {
    // mkdtemp overwrites the trailing X's in place, so it needs a mutable string.
    std::string t = (fs::temp_directory_path() / "qx-bench-XXXXXX").string();
    fs::path d(::mkdtemp(t.data()));
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
    int fd = ::open((d / "quelle.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    // 100,000,000 bytes take 95 full blocks of 1 MiB and a last one of 385,280 bytes, which the
    // min() cuts to size.
    for (std::size_t done = 0; done < FILE_SIZE; done += block.size())
      [[maybe_unused]] auto n = ::write(fd, block.data(), std::min(block.size(), FILE_SIZE - done));
    ::close(fd);
    return d;
  }();
  return dir;
}

void BM_FileCopyBaseline(benchmark::State& state) {
  fs::path dir = bench_dir();
  std::vector<char> buf(qx::TRANSFER_CHUNK);
  for (auto _ : state) {
    int in = ::open((dir / "quelle.bin").c_str(), O_RDONLY);
    // O_TRUNC makes each iteration write the whole copy anew.
    int out = ::open((dir / "kopie.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) [[maybe_unused]] auto w = ::write(out, buf.data(), n);
    ::close(in);
    ::close(out);
  }
  fs::remove(dir / "kopie.bin");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}
BENCHMARK(BM_FileCopyBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One side of the wiring: its shared state, and a pump that hands the other side's messages
// to its transfer state under the lock the callers hold.
struct Side {
  qx::SharedHandle shared = std::make_shared<qx::SharedState>();
  std::optional<qx::Sender<qx::SessionMsg>> inbox;
  // Last member, so it is destroyed first: the thread is joined while shared, which it reads
  // through this, still exists. For the same reason a Side must stay at its address.
  std::jthread pump;
  explicit Side(fs::path downloads) {
    shared->download_dir.set(std::move(downloads));
    auto [tx, rx] = qx::make_queue<qx::SessionMsg>();
    inbox = tx;
    pump = std::jthread([this, rx = std::move(rx)]() mutable {
      while (auto m = rx.recv()) {
        auto st = shared->transfer_state.lock();
        // The state is null before setup and after teardown; messages arriving then are dropped.
        if (*st) qx::handle_transfer_msg(**st, std::move(*m));
      }
    });
  }
  // The sink holds its own copy of the other side's sender, so that queue stays open as long as
  // the sink lives.
  qx::MessageSink sink_to(Side& other) {
    return std::make_shared<const std::function<void(qx::SessionMsg)>>(
        [q = *other.inbox](qx::SessionMsg m) { q.send(std::move(m)); });
  }
};

void BM_FileTransfer100MB(benchmark::State& state) {
  fs::path dir = bench_dir();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "empfang");
    Side viewer(dir / "empfang-v"), host(dir / "empfang");
    // Both states must be in place before send_file, or the pumps would drop the first messages.
    viewer.shared->transfer_state.set(qx::new_transfer_state(viewer.shared, viewer.sink_to(host), qx::TransferRole::Viewer, {}));
    host.shared->transfer_state.set(qx::new_transfer_state(host.shared, host.sink_to(viewer), qx::TransferRole::Host, {}));
    state.ResumeTiming();
    {
      // The block releases the lock before the wait below; the viewer's pump needs it to handle
      // acknowledgements.
      auto st = viewer.shared->transfer_state.lock();
      qx::send_file(**st, dir / "quelle.bin");
    }
    for (;;) {
      auto list = viewer.shared->transfer_list.get();
      if (!list.empty() && list[0].done) {
        // A finished transfer with a non-empty status is reported as failed, with that text.
        if (!list[0].status.empty()) state.SkipWithError(list[0].status.c_str());
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    state.PauseTiming();
    // Dropping the states comes first because their sinks hold senders to the opposite queue. With
    // the inboxes reset too, the pumps' recv() can end and the Side destructors can join.
    viewer.shared->transfer_state.set(nullptr);
    host.shared->transfer_state.set(nullptr);
    viewer.inbox.reset();
    host.inbox.reset();
    state.ResumeTiming();
  }
  fs::remove_all(dir / "empfang");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}
BENCHMARK(BM_FileTransfer100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  return 0;
}
