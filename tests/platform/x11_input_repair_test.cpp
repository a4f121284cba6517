// What the XTest layer leaves behind when it cannot clean up, and its repair: the record of
// spare keys in the configuration folder, and the repair against the test environment's
// X server (DISPLAY, scripts/testenv).
#include <gtest/gtest.h>

#include "platform/x11_input.h"
#include "platform/x11_input_repair.h"
#include "support/env_guard.h"

#include <X11/Xlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace qx {
namespace {

// A fresh configuration folder for the record.
struct FreshConfig {
  testing::EnvGuard env;
  testing::TempDir dir;
  FreshConfig() { env.set("QX_CONFIG", dir.path().string()); }
  std::filesystem::path record() const { return dir / "spare_keys.txt"; }
  std::string content() const {
    std::ifstream in(record());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(SpareKeyRecord, ReadsItsLinesAndSkipsAnyOther) {
  const std::string text =
      ":0 255 233\n"
      ":0 254 16785580\n"
      "host:1.0 8 65\n"
      ":0 7 65\n"           // no X keycode below 8
      ":0 256 65\n"         // nor above 255
      ":0 200 0\n"          // no keysym
      ":0 200 x\n"
      ":0 200 65 extra\n"
      " 200 65\n"
      "\n"
      ":0 201 65";  // the last line needs no line end
  const std::vector<SpareKey> expected = {
      {":0", 255, 233}, {":0", 254, 16785580}, {"host:1.0", 8, 65}, {":0", 201, 65}};
  EXPECT_EQ(parse_spare_keys(text), expected);
  EXPECT_EQ(parse_spare_keys(format_spare_keys(expected)), expected);
}

TEST(SpareKeyRecord, KeepsOneEntryPerKeyPrivatelyAndGoesWithItsLastEntry) {
  FreshConfig config;
  ASSERT_TRUE(note_spare_key(":3", 255, 233));
  struct stat st {};
  ASSERT_EQ(::stat(config.record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(note_spare_key(":3", 254, 8364));
  ASSERT_TRUE(note_spare_key(":3", 255, 246));  // the key gets another character
  ASSERT_TRUE(note_spare_key(":4", 255, 233));  // the same keycode of another display
  EXPECT_EQ(parse_spare_keys(config.content()),
            (std::vector<SpareKey>{{":3", 255, 246}, {":3", 254, 8364}, {":4", 255, 233}}));
  forget_spare_key(":3", 255);
  forget_spare_key(":3", 253);  // never recorded
  EXPECT_EQ(parse_spare_keys(config.content()), (std::vector<SpareKey>{{":3", 254, 8364}, {":4", 255, 233}}));
  forget_spare_key(":3", 254);
  forget_spare_key(":4", 255);
  EXPECT_FALSE(std::filesystem::exists(config.record()));
}

TEST(SpareKeyRecord, ARecordThatCannotBeReadIsNeverReplaced) {
  FreshConfig config;
  const std::string garbled = ":3 255 233\n\xff\xfe\n";
  std::ofstream(config.record()) << garbled;
  EXPECT_FALSE(note_spare_key(":3", 254, 8364));
  forget_spare_key(":3", 255);
  EXPECT_EQ(config.content(), garbled);
}

// The server's view: keycodes held, pointer buttons held, and the whole keyboard map.
struct ServerView {
  std::vector<int> keys;
  unsigned buttons = 0;
  std::vector<KeySym> keymap;
};

ServerView look(Display* dpy) {
  ServerView v;
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  for (int kc = 8; kc < 256; ++kc)
    if (static_cast<unsigned char>(keys[kc / 8]) & (1u << (kc % 8))) v.keys.push_back(kc);
  Window root, child;
  int rx, ry, wx, wy;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &v.buttons);
  v.buttons &= Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  std::unique_ptr<KeySym, int (*)(void*)> syms(XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per),
                                               XFree);
  if (syms) v.keymap.assign(syms.get(), syms.get() + static_cast<std::ptrdiff_t>(max - min + 1) * per);
  return v;
}

// A display with nothing held (the test skips without one), a fresh configuration folder,
// and the server's view before the test.
class HeldInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "kein DISPLAY (scripts/testenv)";
    ASSERT_TRUE(dpy_);
    before_ = look(dpy());
    ASSERT_TRUE(before_.keys.empty() && before_.buttons == 0) << "something is held before the test";
  }
  Display* dpy() const { return dpy_.get(); }
  // Nothing held and the keyboard map as before the test.
  void expect_as_before(const char* when) {
    const ServerView now = look(dpy());
    EXPECT_TRUE(now.keys.empty()) << when;
    EXPECT_EQ(now.buttons, 0u) << when;
    EXPECT_EQ(now.keymap, before_.keymap) << when;
  }

  FreshConfig config_;
  std::unique_ptr<Display, int (*)(Display*)> dpy_{XOpenDisplay(nullptr), XCloseDisplay};
  ServerView before_;
};

// A viewer holds Shift, "é" (through a spare key) and the left button; what the server sees
// once it has taken all three (the layer only flushes its requests: waits at most 2 s).
ServerView hold_all(InputLayer& layer, Display* dpy) {
  layer.key(NamedKey::Shift, true);
  layer.character(U'\u00e9', true);
  layer.button(PointerKey::Left, true, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  ServerView v = look(dpy);
  while ((v.keys.size() < 2 || v.buttons == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    v = look(dpy);
  }
  return v;
}

TEST_F(HeldInput, TheLayersEndLetsGoOfKeysAndButtonsAndForgetsItsSpareKeys) {
  {
    auto layer = open_x11_input();
    ASSERT_TRUE(layer) << layer.error();
    const ServerView held = hold_all(**layer, dpy());
    EXPECT_EQ(held.keys.size(), 2u);
    EXPECT_EQ(held.buttons, unsigned{Button1Mask});
    EXPECT_NE(held.keymap, before_.keymap);
    // Recorded before the key was mapped: one entry, the spare key with é.
    const auto recorded = parse_spare_keys(config_.content());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].keysym, 0xe9u);
  }
  expect_as_before("after the layer's end");
  EXPECT_FALSE(std::filesystem::exists(config_.record()));
}

TEST_F(HeldInput, TheNextStartRepairsWhatAKilledLayerLeft) {
  // Nothing to repair: nothing changes.
  auto idle = repair_x11_input();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->keys_released + idle->buttons_released + idle->spares_restored, 0u);

  {
    auto layer = open_x11_input();
    ASSERT_TRUE(layer) << layer.error();
    ASSERT_EQ(hold_all(**layer, dpy()).keys.size(), 2u);
    // The process is killed here: the layer never gets to clean up (its connection stays
    // open as a killed process's would not, which the server's key state does not care about).
    (void)layer->release();
  }
  // A record of another display is not this display's to repair.
  ASSERT_TRUE(note_spare_key("elsewhere:9", 200, 233));

  auto repaired = repair_x11_input();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->keys_released, 2u);
  EXPECT_EQ(repaired->buttons_released, 1u);
  EXPECT_EQ(repaired->spares_restored, 1u);
  expect_as_before("after the repair");
  EXPECT_EQ(parse_spare_keys(config_.content()), (std::vector<SpareKey>{{"elsewhere:9", 200, 233}}));
}

TEST_F(HeldInput, TheRepairLeavesAKeyThatALayoutHasTakenSince) {
  // A record names an empty keycode, which a layout has since given a symbol of its own.
  int min = 0, max = 0;
  XDisplayKeycodes(dpy(), &min, &max);
  int per = 0;
  KeyCode spare = 0;
  for (int kc = max; kc >= min && !spare; --kc) {
    std::unique_ptr<KeySym, int (*)(void*)> syms(XGetKeyboardMapping(dpy(), static_cast<KeyCode>(kc), 1, &per), XFree);
    if (syms && std::all_of(syms.get(), syms.get() + per, [](KeySym s) { return s == NoSymbol; }))
      spare = static_cast<KeyCode>(kc);
  }
  ASSERT_NE(spare, 0);
  KeySym layout[2] = {0x1000e4, 0x1000c4};
  XChangeKeyboardMapping(dpy(), spare, 2, layout, 1);
  XSync(dpy(), False);
  ASSERT_TRUE(note_spare_key(DisplayString(dpy()), spare, 0x1000e4));

  auto repaired = repair_x11_input();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->spares_restored, 0u);
  std::unique_ptr<KeySym, int (*)(void*)> now(XGetKeyboardMapping(dpy(), spare, 1, &per), XFree);
  ASSERT_TRUE(now);
  EXPECT_EQ(now.get()[0], KeySym{0x1000e4});
  EXPECT_EQ(now.get()[1], KeySym{0x1000c4});
  EXPECT_FALSE(std::filesystem::exists(config_.record()));

  KeySym none[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(dpy(), spare, 2, none, 1);
  XSync(dpy(), False);
  expect_as_before("after the layout's key was emptied again");
}

}  // namespace
}  // namespace qx
