// Host input: session messages to input-layer events, and the input thread's clipboard,
// file and notice handling, with a recording layer and an in-memory clipboard.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "session/input.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// The table is indexed by the enumerator's own value, so its order has to match PointerKey, and a
// key added there needs a name here or the read runs past the end.
const char* key_name(PointerKey k) {
  const char* names[] = {"left", "right", "middle", "back", "forward"};
  return names[static_cast<int>(k)];
}

// Turns layer calls into lines of text that a test can compare as a list. The list and its mutex
// sit behind shared pointers because the layer itself is handed over to its user, while the test
// goes on reading the events through its own copies of the pointers.
struct Recorder : InputLayer {
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  // Locked because in the thread tests the input thread appends here while the test thread reads
  // through recorded().
  void add(std::string e) {
    std::lock_guard lock(*mutex);
    events->push_back(std::move(e));
  }
  void move_to(std::int64_t x, std::int64_t y) override { add(fmt::format("move {} {}", x, y)); }
  void move_by(std::int32_t dx, std::int32_t dy) override { add(fmt::format("by {} {}", dx, dy)); }
  void button(PointerKey k, bool p, std::uint64_t clicks) override {
    add(fmt::format("{} {} {}", key_name(k), p ? "down" : "up", clicks));
  }
  void scroll(std::int64_t lines) override { add(fmt::format("scroll {}", lines)); }
  // Named keys and characters are logged as decimal numbers, so the character 0x10FFFF reads "char
  // 1114111 down".
  void key(NamedKey k, bool p) override { add(fmt::format("key {} {}", static_cast<int>(k), p ? "down" : "up")); }
  void character(char32_t c, bool p) override { add(fmt::format("char {} {}", static_cast<std::uint32_t>(c), p ? "down" : "up")); }
  void release_all() override { add("release all"); }
};

struct Step {
  SessionMsg message;
  int at_ms;  // since the thread started
};

// Time is passed in with every step instead of being read from a clock, so the click-count cases
// are exact and the test never sleeps.
TEST(InputMapping, MessagesBecomeLayerEvents) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> events;
  };
  // The captured area starts at x 1440 and is 1920 by 1080. Absolute positions count in
  // ten-thousandths of it: 5000 gives 1440 + 960 = 2400 and 540. Values past 10000 are not
  // clamped, so 20000 gives 1440 + 3840 = 5280, and a y of 1 is a tenth of a pixel and rounds down
  // to 0.
  const CaptureGeometry g{1440, 0, 1920, 1080};
  // Counts up from F1, which holds only while the function keys are consecutive in NamedKey.
  auto F = [](int n) { return static_cast<int>(NamedKey::F1) + n - 1; };
  // With the 500 ms interval used below, left presses at 1000, 1200 and 1400 count 1, 2, 3, and
  // the one at 2000 comes 600 ms later and starts again at 1. A release repeats the count of its
  // press. INT32_MIN has no positive counterpart in 32 bits, so its wheel case passes only if the
  // sign is turned in 64.
  const Case cases[] = {
      {"pointer edges and centre",
       {{msg::PointerAbs{0, 0}, 0}, {msg::PointerAbs{10000, 10000}, 0}, {msg::PointerAbs{5000, 5000}, 0},
        {msg::PointerAbs{20000, 1}, 0}},
       {"move 1440 0", "move 3360 1080", "move 2400 540", "move 5280 0"}},
      {"relative move", {{msg::PointerRel{-5, 7}, 0}}, {"by -5 7"}},
      {"click counts within the double-click interval",
       {{msg::PointerButton{0, true}, 1000}, {msg::PointerButton{0, false}, 1050}, {msg::PointerButton{0, true}, 1200},
        {msg::PointerButton{0, false}, 1250}, {msg::PointerButton{0, true}, 1400}, {msg::PointerButton{0, true}, 2000},
        {msg::PointerButton{0, false}, 2010}},
       {"left down 1", "left up 1", "left down 2", "left up 2", "left down 3", "left down 1", "left up 1"}},
      {"buttons keep their own counts; unknown codes are the left button",
       {{msg::PointerButton{1, true}, 1000}, {msg::PointerButton{2, true}, 1100}, {msg::PointerButton{3, true}, 1100},
        {msg::PointerButton{4, true}, 1100}, {msg::PointerButton{7, true}, 1100}, {msg::PointerButton{1, true}, 1300}},
       {"right down 1", "middle down 1", "back down 1", "forward down 1", "left down 1", "right down 2"}},
      {"a press right after the start counts on from zero", {{msg::PointerButton{0, true}, 100}}, {"left down 1"}},
      {"wheel up is the layer's negative",
       {{msg::WheelScroll{3}, 0}, {msg::WheelScroll{-3}, 0}, {msg::WheelScroll{INT32_MIN}, 0}},
       {"scroll -3", "scroll 3", "scroll 2147483648"}},
      {"special keys",
       {{msg::KeyEvent{14, true, true}, 0}, {msg::KeyEvent{14, true, false}, 0}, {msg::KeyEvent{1, true, true}, 0},
        {msg::KeyEvent{15, true, true}, 0}, {msg::KeyEvent{20, true, true}, 0}, {msg::KeyEvent{23, true, true}, 0},
        {msg::KeyEvent{30, true, true}, 0}, {msg::KeyEvent{41, true, true}, 0}},
       {fmt::format("key {} down", static_cast<int>(NamedKey::Insert)),
        fmt::format("key {} up", static_cast<int>(NamedKey::Insert)),
        fmt::format("key {} down", static_cast<int>(NamedKey::Backspace)),
        fmt::format("key {} down", static_cast<int>(NamedKey::Space)),
        fmt::format("key {} down", static_cast<int>(NamedKey::Shift)),
        fmt::format("key {} down", static_cast<int>(NamedKey::Super)), fmt::format("key {} down", F(1)),
        fmt::format("key {} down", F(12))}},
      {"special codes without a key",
       {{msg::KeyEvent{0, true, true}, 0}, {msg::KeyEvent{17, true, true}, 0}, {msg::KeyEvent{25, true, true}, 0},
        {msg::KeyEvent{42, true, true}, 0}},
       {}},
      {"characters",
       {{msg::KeyEvent{233, false, true}, 0}, {msg::KeyEvent{233, false, false}, 0}, {msg::KeyEvent{0x10FFFF, false, true}, 0},
        {msg::KeyEvent{0, false, true}, 0}, {msg::KeyEvent{0xD800, false, true}, 0}, {msg::KeyEvent{0xDFFF, false, true}, 0},
        {msg::KeyEvent{0x110000, false, true}, 0}},
       {"char 233 down", "char 233 up", "char 1114111 down"}},
      {"other kinds are not input", {{msg::VirtualKeyEvent{144, true, false}, 0}, {msg::SetMode{1}, 0}}, {}},
  };
  // A new Recorder and Injection for each case, so that click counts and held keys do not leak
  // from one case into the next.
  for (const auto& c : cases) {
    auto rec = std::make_unique<Recorder>();
    // Taken before the move below, after which rec is null.
    auto events = rec->events;
    Time start{};
    Injection inj(std::move(rec), 500ms, start);
    for (const auto& s : c.steps) inject_input(inj, s.message, g, start + std::chrono::milliseconds(s.at_ms));
    EXPECT_EQ(*events, c.events) << c.what;
  }
}

// The releases go out whether or not the modifiers were down, and the order of the codes, 20 to
// 23, is part of what is compared.
TEST(InputMapping, ViewerReleasesEveryModifierWhenItsSessionEnds) {
  std::vector<SessionMsg> expected = {msg::KeyEvent{20, true, false}, msg::KeyEvent{21, true, false},
                                      msg::KeyEvent{22, true, false}, msg::KeyEvent{23, true, false}};
  EXPECT_EQ(viewer_key_releases(), expected);
}

// The input thread ------------------------------------------------------------------------------

struct MemoryClipboard : ClipboardService {
  // Guards the text and the write count, since the thread under test and the test itself both use
  // the clipboard.
  std::mutex mutex;
  std::optional<std::string> text;
  // Raised by write_text() alone, so a test can tell a write made by the input thread from its own
  // copy().
  int writes = 0;
  Result<std::optional<std::string>> read_text(std::size_t) override {
    std::lock_guard lock(mutex);
    return text;
  }
  Status write_text(std::string t) override {
    std::lock_guard lock(mutex);
    text = std::move(t);
    ++writes;
    return {};
  }
  // Plays another program that copies something: the text changes, the write count does not.
  void copy(std::string t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// The condition is called again and again, so one that drains a queue must keep what it took. The
// last call after the loop catches a condition that came true during the final sleep.
template <class F>
bool eventually(F cond) {
  const auto guard = std::chrono::steady_clock::now() + 60s;  // ends a hang, never a slow run
  while (std::chrono::steady_clock::now() < guard) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Runs the real host_input_thread between two queues: send() feeds it, sent() reads what it
// answers. The watcher's callbacks hold this object's address, so it must stay where it is until
// the thread has been joined, which the destructor sees to.
struct InputThread {
  SharedHandle shared = std::make_shared<SharedState>();
  SharedGeometry geometry = new_capture_geometry();
  std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The watcher's whole idea of time. It stands still until a test sets it, so clipboard polls
  // that depend on elapsed time fall due when the test says so.
  std::atomic<std::int64_t> clock_ms{0};
  std::atomic<std::int64_t> clock_calls{0};  // the watcher asks once per poll, once per round
  Recorder* recorder = nullptr;
  std::shared_ptr<std::vector<std::string>> events;
  std::shared_ptr<std::mutex> events_mutex;
  // Optional so that finish() can destroy the sender. The constructor's own copy is gone when it
  // returns, which leaves this as the last one, and resetting it closes the queue.
  std::optional<Sender<SessionMsg>> input;
  Receiver<Bytes> session;
  std::jthread thread;

  // With injection false the layer fails to open, as on a display that cannot take injected input.
  explicit InputThread(bool injection = true) {
    auto [in_tx, in_rx] = make_queue<SessionMsg>();
    auto [out_tx, out_rx] = make_queue<Bytes>();
    input = in_tx;
    session = std::move(out_rx);
    auto rec = std::make_unique<Recorder>();
    events = rec->events;
    events_mutex = rec->mutex;
    HostInputOptions options;
    // The options are copied into the thread, so this lambda must be copyable. A unique_ptr
    // capture would prevent that, hence the change to a shared_ptr.
    options.open_layer = [injection, rec = std::shared_ptr<Recorder>(rec.release())]() mutable
        -> Result<std::unique_ptr<InputLayer>> {
      if (!injection) return fail("XTEST fehlt auf dieser X-Anzeige");
      // The caller gets a layer it owns alone, but one that writes to the same list under the same
      // mutex the test reads with.
      auto copy = std::make_unique<Recorder>();
      copy->events = rec->events;
      copy->mutex = rec->mutex;
      return std::unique_ptr<InputLayer>(std::move(copy));
    };
    options.make_watcher = [this] {
      return clipboard_watcher_new(clipboard, [this] {
        // Counted before the time is read: a poll that round_done() sees as new therefore also
        // sees a clock_ms that was set before round_done() was called.
        ++clock_calls;
        return Time{} + std::chrono::milliseconds(clock_ms.load());
      });
    };
    thread = std::jthread(host_input_thread, std::move(in_rx), geometry, out_tx, stop, shared, options);
  }
  ~InputThread() { finish(); }
  // Closing the queue has to come first, or join() would wait for a thread that still waits for
  // messages. The joinable() check lets a test call this, or join by itself, before the destructor
  // does.
  void finish() {
    input.reset();
    if (thread.joinable()) thread.join();
  }
  void send(SessionMsg m) { input->send(std::move(m)); }
  std::vector<std::string> recorded() {
    std::lock_guard lock(*events_mutex);
    return *events;
  }
  // Waits until the thread has begun two more polls: a round that began before this call has
  // ended, with whatever it wrote or sent.
  bool round_done() {
    const auto seen = clock_calls.load();
    // If 7 calls were seen, it waits for 9. Call 8 may still belong to the round that was already
    // running, but call 9 can only come from the round after it.
    return eventually([&] { return clock_calls.load() >= seen + 2; });
  }
  // Session messages the thread sent so far.
  std::vector<SessionMsg> sent() {
    std::vector<SessionMsg> out;
    // Empties the queue, so a message is returned by one call only. Bytes that do not decode are
    // left out.
    while (auto b = session.try_recv())
      if (auto m = decode_session_msg(*b)) out.push_back(*m);
    return out;
  }
};

TEST(InputThread, AppliesInputWithTheCurrentGeometry) {
  InputThread t;
  t.geometry->set({100, 50, 1000, 500});
  t.send(msg::PointerAbs{5000, 10000});
  // Messages are handled in order, so once this action's notice shows, the pointer move before it
  // has been applied: 100 + 500 = 600 and 50 + 500 = 550.
  t.send(msg::SpecialAction{3});
  ASSERT_TRUE(eventually([&] { return t.shared->host_status.get().starts_with("Sondertaste"); }));
  EXPECT_EQ(t.recorded(), std::vector<std::string>{"move 600 550"});
  EXPECT_EQ(t.shared->host_status.get(), "Sondertaste: auf diesem System nicht unterstuetzt");
}

TEST(InputThread, TheWindowLettingGoReleasesEveryHeldKeyWithoutANotice) {
  InputThread t;
  t.send(msg::KeyEvent{20, true, true});
  t.send(msg::SpecialAction{6});
  t.send(msg::PointerAbs{0, 0});  // a marker that the message before it was handled
  ASSERT_TRUE(eventually([&] { return t.recorded().size() == 3; }));
  // 15 is the number of NamedKey::Shift, to which code 20 maps. Unlike the mapping test, this line
  // has to be changed by hand if the enumerators move.
  EXPECT_EQ(t.recorded(), (std::vector<std::string>{"key 15 down", "release all", "move 0 0"}));
  EXPECT_FALSE(t.shared->host_status.get().starts_with("Sondertaste"));
}

TEST(InputThread, ClipboardTravelsBothWaysWithoutEchoes) {
  InputThread t;
  t.send(msg::ClipboardText{"vom Betrachter"});
  ASSERT_TRUE(eventually([&] { return t.clipboard->get() == "vom Betrachter"; }));
  t.clock_ms = 700;  // the next poll reads the clipboard: our own text is not sent back
  ASSERT_TRUE(t.round_done());
  EXPECT_TRUE(t.sent().empty());
  // A text the thread has not written itself, so it has to be sent at the next poll.
  t.clipboard->copy("lokal");
  t.clock_ms = 1400;
  std::vector<SessionMsg> sent;
  ASSERT_TRUE(eventually([&] {
    auto more = t.sent();
    // sent() empties the queue on each try, so the results are gathered outside the condition.
    sent.insert(sent.end(), more.begin(), more.end());
    return !sent.empty();
  }));
  EXPECT_EQ(sent, std::vector<SessionMsg>{msg::ClipboardText{"lokal"}});
}

TEST(InputThread, SharingOffDropsBothDirections) {
  InputThread t;
  t.shared->clipboard_sharing = false;
  t.clipboard->copy("lokal");
  t.send(msg::ClipboardText{"vom Betrachter"});
  t.send(msg::SpecialAction{1});  // a marker that the message before it was handled
  ASSERT_TRUE(eventually([&] { return t.shared->host_status.get().starts_with("Sondertaste"); }));
  // Makes a poll due while "lokal" lies in the clipboard, so the empty result below means the text
  // was held back and not merely that nobody looked.
  t.clock_ms = 700;
  ASSERT_TRUE(t.round_done());
  EXPECT_EQ(t.clipboard->get(), "lokal");
  EXPECT_EQ(t.clipboard->writes, 0);
  EXPECT_TRUE(t.sent().empty());
}

TEST(InputThread, WithoutInjectionClipboardAndFilesStillWork) {
  InputThread t(false);
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qx-input-{}", ::getpid());
  t.shared->download_dir.set(dir);
  t.send(msg::PointerAbs{1, 1});
  t.send(msg::KeyEvent{65, false, true});
  t.send(msg::FileOffer{1, 2, "a.txt"});
  t.send(msg::FileChunk{1, 0, Bytes{'h', 'i'}});
  t.send(msg::FileEnd{1, true, ""});
  // Sent last, so its arrival in the clipboard also shows that the pointer, key and file messages
  // before it were taken.
  t.send(msg::ClipboardText{"x"});
  ASSERT_TRUE(eventually([&] { return t.clipboard->get() == "x"; }));
  EXPECT_TRUE(t.recorded().empty());
  // The acknowledgement comes from the transfer's writer thread once the file is written.
  std::vector<SessionMsg> sent;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : t.sent()) sent.push_back(m);
    return !sent.empty();
  }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], SessionMsg(msg::FileAck{1, 2}));
  // The host's file went to the host's own state, never to the viewer's.
  EXPECT_EQ(t.shared->transfer_state.get(), nullptr);
  EXPECT_NE(t.shared->host_transfer_state.get(), nullptr);
  // The transfer state is there while the thread runs and must be gone once it has ended.
  t.finish();
  EXPECT_EQ(t.shared->host_transfer_state.get(), nullptr);
  std::error_code ec;
  // On an error this overload returns the largest value instead of throwing, so a missing file
  // fails the comparison.
  EXPECT_EQ(std::filesystem::file_size(dir / "a.txt", ec), 2u);
  std::filesystem::remove_all(dir);
}

TEST(InputThread, SessionEndKeepsPartialFilesAndDropsLaterFileMessages) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qx-input-end-{}", ::getpid());
  InputThread t;
  t.shared->download_dir.set(dir);
  t.send(msg::FileOffer{5, 100, "halb.txt"});
  // One byte of the 100 offered, so the transfer is still open when the session ends.
  t.send(msg::FileChunk{5, 0, Bytes{'1'}});
  // Its notice shows that the offer and the chunk were handled before the stop flag is set.
  // Otherwise the thread could end with no file begun.
  t.send(msg::SpecialAction{1});
  ASSERT_TRUE(eventually([&] { return t.shared->host_status.get().starts_with("Sondertaste"); }));
  *t.stop = true;
  // Joined without closing the queue, so it is the stop flag that ends the thread here.
  t.thread.join();
  EXPECT_TRUE(std::filesystem::exists(dir / "halb.txt.unvollstaendig"));
  EXPECT_FALSE(std::filesystem::exists(dir / "halb.txt"));
  auto sent = t.sent();
  // Has to end the test on failure, because back() on an empty vector is undefined.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), SessionMsg(msg::FileEnd{5, false, "Sitzung beendet"}));
  EXPECT_EQ(t.shared->transfer_list.get().at(0).status, "Sitzung beendet");
  std::filesystem::remove_all(dir);
}

TEST(InputThread, EndsWhenItsQueueCloses) {
  InputThread t;
  t.finish();  // joins: the closed queue ended the thread
  EXPECT_FALSE(t.thread.joinable());
}

}  // namespace
}  // namespace qx
