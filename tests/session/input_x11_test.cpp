// The host input thread on a real X display: pointer positions as another program sees
// them, and typed characters arriving in a small recording client. Needs DISPLAY
// (scripts/testenv).
#include <gtest/gtest.h>

#include "session/input.h"
#include "support/x_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qx {
namespace {

using namespace std::chrono_literals;

std::string run(const char* command) {
  std::string out;
  if (FILE* p = ::popen(command, "r")) {  // a fixed command line of the test itself
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

struct HostInput {
  SharedHandle shared = std::make_shared<SharedState>();
  SharedGeometry geometry = new_capture_geometry();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<Sender<SessionMsg>> input;
  Receiver<Bytes> session;
  std::jthread thread;
  HostInput() {
    auto [in_tx, in_rx] = make_queue<SessionMsg>();
    auto [out_tx, out_rx] = make_queue<Bytes>();
    input = in_tx;
    session = std::move(out_rx);
    HostInputOptions options;
    options.make_watcher = [] { return clipboard_watcher_new(nullptr, {}); };  // the clipboard is not under test
    thread = std::jthread(host_input_thread, std::move(in_rx), geometry, out_tx, stop, shared, options);
  }
  ~HostInput() {
    input.reset();
  }
  void send(SessionMsg m) { input->send(std::move(m)); }
};

TEST(InputX11, PointerAbsMovesTheRealPointer) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "kein DISPLAY (scripts/testenv)";
  HostInput host;
  struct Case {
    std::uint32_t px, py;
    const char* where;
  };
  for (Case c : {Case{5000, 5000, "x:960 y:540"}, Case{0, 0, "x:0 y:0"}, Case{10000, 10000, "x:1919 y:1079"}}) {
    host.send(msg::PointerAbs{c.px, c.py});
    std::string seen;
    for (int i = 0; i < 200; ++i) {
      seen = run("xdotool getmouselocation");
      if (seen.starts_with(c.where)) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(seen.starts_with(c.where)) << seen;  // 10000 is one past the edge; the server keeps it on screen
  }
}

TEST(InputX11, TypedCharactersArriveInAnotherProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "kein DISPLAY (scripts/testenv)";
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 300, 300, 0, 0, 0);
  XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask);
  XMapRaised(dpy, win);
  XEvent ev;
  do XNextEvent(dpy, &ev);
  while (ev.type != MapNotify);
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  testing::take_keymap(dpy);  // before the host remaps a spare key

  HostInput host;
  for (std::uint32_t code : {U'a', U'\u00e9'}) {
    host.send(msg::KeyEvent{code, false, true});
    host.send(msg::KeyEvent{code, false, false});
  }
  std::vector<std::string> typed;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (typed.size() < 2 && testing::next_event(dpy, ev, deadline)) {
    // A character the layout lacks comes on a remapped key: like any X client, take the new
    // mapping before looking the key up.
    if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    if (ev.type != KeyPress) continue;
    char buf[8] = {};
    KeySym ks;
    int n = XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);  // Latin-1 text
    typed.emplace_back(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"a", "\xE9"}));
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace qx
