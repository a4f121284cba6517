// The XTest input layer against a real X server: a small recording client sees what the
// layer injects. Needs DISPLAY (scripts/testenv).
#include <gtest/gtest.h>

#include "platform/x11_input.h"
#include "support/x_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

// A mapped window at the top-left corner with the keyboard focus, recording key and button
// events as "press a", "release eacute", "button 3".
class RecordingClient {
 public:
  RecordingClient() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 400, 400, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    testing::take_keymap(dpy_);  // before the layer remaps a spare key
  }
  ~RecordingClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  explicit operator bool() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }

  // Events until `count` have come or 2 s have passed.
  std::vector<std::string> take(std::size_t count) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    XEvent ev;
    while (out.size() < count && testing::next_event(dpy_, ev, deadline)) {
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        char buf[8];
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);  // with the mapping of that moment
        const char* name = XKeysymToString(ks);
        out.push_back(std::string(ev.type == KeyPress ? "press " : "release ") + (name ? name : "?"));
      } else if (ev.type == ButtonPress) {
        out.push_back("button " + std::to_string(ev.xbutton.button));
      } else if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      }
    }
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

#define REQUIRE_DISPLAY()                                                     \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "kein DISPLAY (scripts/testenv)"

TEST(X11Input, TypesCharactersOfTheLayoutAndOthersThroughASpareKey) {
  REQUIRE_DISPLAY();
  RecordingClient client;
  ASSERT_TRUE(client);
  auto layer = open_x11_input();
  ASSERT_TRUE(layer) << layer.error();
  for (char32_t c : {U'a', U'A', U'\u00e9', U'\u20ac'}) {
    (*layer)->character(c, true);
    (*layer)->character(c, false);
  }
  auto events = client.take(10);  // 'A' comes with a Shift press and release around it
  std::vector<std::string> presses;
  for (auto& e : events)
    if (e.starts_with("press ") && e != "press Shift_L") presses.push_back(e);
  EXPECT_EQ(presses, (std::vector<std::string>{"press a", "press A", "press eacute", "press EuroSign"}));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("release "); }), 5);
}

TEST(X11Input, ButtonsAndWheelUseTheirXButtons) {
  REQUIRE_DISPLAY();
  RecordingClient client;
  ASSERT_TRUE(client);
  auto layer = open_x11_input();
  ASSERT_TRUE(layer) << layer.error();
  (*layer)->move_to(100, 100);
  for (PointerKey k : {PointerKey::Left, PointerKey::Right, PointerKey::Middle, PointerKey::Back, PointerKey::Forward}) {
    (*layer)->button(k, true, 1);
    (*layer)->button(k, false, 1);
  }
  (*layer)->scroll(-2);
  (*layer)->scroll(1);
  EXPECT_EQ(client.take(8), (std::vector<std::string>{"button 1", "button 3", "button 2", "button 8", "button 9",
                                                      "button 4", "button 4", "button 5"}));
}

TEST(X11Input, MovesThePointerAbsoluteAndRelative) {
  REQUIRE_DISPLAY();
  RecordingClient client;
  ASSERT_TRUE(client);
  auto layer = open_x11_input();
  ASSERT_TRUE(layer) << layer.error();
  auto where = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(client.display(), DefaultRootWindow(client.display()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::pair(rx, ry);
  };
  // The layer's connection and ours are served in any order: wait for the server to get there.
  auto settles_at = [&](std::pair<int, int> want) {
    for (int i = 0; i < 400 && where() != want; ++i) std::this_thread::sleep_for(5ms);
    return where();
  };
  (*layer)->move_to(300, 200);
  EXPECT_EQ(settles_at({300, 200}), std::pair(300, 200));
  (*layer)->move_by(-20, 15);
  EXPECT_EQ(settles_at({280, 215}), std::pair(280, 215));
  (*layer)->move_to(-50, 5'000'000'000LL);  // the server keeps the pointer on the screen
  EXPECT_EQ(settles_at({0, 1079}), std::pair(0, 1079));
}

TEST(X11Input, ReleasesHeldKeysWhenItGoes) {
  REQUIRE_DISPLAY();
  RecordingClient client;
  ASSERT_TRUE(client);
  auto layer = open_x11_input();
  ASSERT_TRUE(layer) << layer.error();
  (*layer)->key(NamedKey::Control, true);
  (*layer)->character(U'\u00fc', true);  // on a spare key
  EXPECT_EQ(client.take(2), (std::vector<std::string>{"press Control_L", "press udiaeresis"}));
  layer->reset();
  auto releases = client.take(2);
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0], "release Control_L");
  EXPECT_TRUE(releases[1].starts_with("release "));
}

TEST(X11Input, SpecialKeysAreTheirKeysyms) {
  REQUIRE_DISPLAY();
  RecordingClient client;
  ASSERT_TRUE(client);
  auto layer = open_x11_input();
  ASSERT_TRUE(layer) << layer.error();
  for (NamedKey k : {NamedKey::Insert, NamedKey::Super, NamedKey::F12, NamedKey::Return}) {
    (*layer)->key(k, true);
    (*layer)->key(k, false);
  }
  (*layer)->key(NamedKey::Tab, false);  // never pressed here: nothing happens
  auto events = client.take(8);
  EXPECT_EQ(events, (std::vector<std::string>{"press Insert", "release Insert", "press Super_L", "release Super_L",
                                              "press F12", "release F12", "press Return", "release Return"}));
}

}  // namespace
}  // namespace qx
