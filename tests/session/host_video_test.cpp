/*
 * Checks the host's video side in two ways: the calculations for target sizes and changed areas
 * run against tables, and the encode thread runs for real against a fake display. Session starts
 * that thread and holds what it shares with the test: the flags, the brightness the display
 * paints, and the count of grabs. A test changes a flag or the brightness, then decodes the
 * messages arriving in the queue and judges the thread by them. Optional display behaviour must be
 * set before start(), because the backend takes its pointers when it is opened.
 */
#include "session/host_video.h"

#include <gtest/gtest.h>

#include <thread>

#include "media/capture.h"
#include "support/env_guard.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Sizes are only ever reduced, and both sides end up even. 1366x768 at a limit of 1280 gives a
// height of 719.6, which becomes 720; 1281x3 gives 2.998, which becomes 2; 1919x1079 needs no
// scaling but still loses one pixel each way.
TEST(HostVideo, TargetSizes) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t mode;
    std::uint32_t tw, th;
  } cases[] = {
      {2560, 1440, 0, 1920, 1080}, {2560, 1440, 1, 1280, 720}, {1366, 768, 0, 1366, 768},
      {1366, 768, 1, 1280, 720},   {1281, 3, 1, 1280, 2},      {1919, 1079, 0, 1918, 1078},
      {3, 3, 0, 2, 2},             {1920, 1080, 7, 1920, 1080},
  };
  for (const auto& c : cases) {
    // Mode 7 in the last row is there for session_mode: it must yield the same 1920 limit as mode
    // 0.
    EXPECT_EQ(target_size(c.w, c.h, video_profile(session_mode(c.mode)).width_limit), std::make_pair(c.tw, c.th))
        << c.w << "x" << c.h << " mode " << int(c.mode);
  }
  EXPECT_EQ(video_profile(SessionMode::Game).bit_rate, 15000000u);
  EXPECT_EQ(video_profile(SessionMode::Maintenance).full_quality, 68);
}

// A missing list means the change may be anywhere, an empty list means nothing changed; the two
// must not be mixed up. Once either side is missing the result stays missing, whatever areas the
// other one names.
TEST(HostVideo, ChangeAreasGatherUntilTooManyBecomeOneAroundThem) {
  using Areas = std::vector<PixelRect>;
  // In the last row three areas exceed the limit of two. They span x from 0 to 50 and y from 2 to
  // 31, so the one rectangle left is {0, 2, 50, 29}.
  struct Case {
    const char* name;
    ChangedAreas into, more;
    std::size_t limit;
    ChangedAreas want;
  } cases[] = {
      {"added", Areas{{0, 0, 4, 4}}, Areas{{10, 10, 2, 2}}, 64, Areas{{0, 0, 4, 4}, {10, 10, 2, 2}}},
      {"anywhere stays anywhere", std::nullopt, Areas{{1, 1, 1, 1}}, 64, std::nullopt},
      {"anywhere added makes anywhere", Areas{{1, 1, 1, 1}}, std::nullopt, 64, std::nullopt},
      {"nothing added", Areas{}, Areas{}, 64, Areas{}},
      {"past the limit: the rectangle around all", Areas{{10, 20, 5, 5}, {40, 2, 10, 3}}, Areas{{0, 30, 1, 1}}, 2,
       Areas{{0, 2, 50, 29}}},
  };
  // Taken by non-const reference because add_changes writes its result into c.into.
  for (auto& c : cases) {
    add_changes(c.into, c.more, c.limit);
    EXPECT_EQ(c.into, c.want) << c.name;
  }
}

// A display that shows a picture which changes only when the test says so.
class FakeBackend : public CaptureBackend {
 public:
  // `drawn`: changes the display reports (nullptr: it cannot tell); `grabs` counts captures.
  // `report`: the display is drawn on all the time, there only (nullptr: it reports no areas).
  FakeBackend(std::uint32_t w, std::uint32_t h, std::shared_ptr<std::atomic<int>> shade,
              std::shared_ptr<std::atomic<int>> drawn = nullptr, std::shared_ptr<std::atomic<int>> grabs = nullptr,
              std::shared_ptr<const std::vector<PixelRect>> report = nullptr)
      : w_(w), h_(h), shade_(shade), drawn_(drawn), grabs_(grabs), report_(report) {}
  // Fills every byte with the current shade and reports a new frame even if nothing changed, so
  // the thread itself has to notice that a picture is the same as before.
  CaptureStatus capture(std::uint32_t) override {
    if (grabs_) grabs_->fetch_add(1);
    px_.assign(static_cast<size_t>(w_) * h_ * 4, static_cast<std::uint8_t>(shade_->load()));
    return CaptureStatus::NewFrame;
  }
  // Without drawn, or with a report, the display claims a change every time. Otherwise exchange
  // takes all pending changes at once, so several become one; the sleep is cut to 10 ms so that
  // the caller gets control back soon, and the second look catches a change made meanwhile.
  bool wait_for_change(std::uint32_t wait_ms) override {
    if (!drawn_ || report_) return true;
    if (drawn_->exchange(0) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(wait_ms, 10)));
    return drawn_->exchange(0) > 0;
  }
  DisplayChanges last_changes() const override {
    if (!report_) return {};
    return DisplayChanges{*report_, std::nullopt};
  }
  FrameView frame() const override { return {px_, w_, h_, false}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {w_, h_}; }
  std::pair<std::int32_t, std::int32_t> origin() const override { return {0, 0}; }
  std::string_view name() const override { return "fake"; }
  // No scaled picture is offered from the GPU, which leaves the pixels from frame() as the only
  // source.
  std::optional<std::span<const std::uint8_t>> gpu_scaled(std::uint32_t, std::uint32_t, bool) override {
    return std::nullopt;
  }

 private:
  std::uint32_t w_, h_;
  std::shared_ptr<std::atomic<int>> shade_;
  std::shared_ptr<std::atomic<int>> drawn_, grabs_;
  std::shared_ptr<const std::vector<PixelRect>> report_;
  Bytes px_;
};

// The shared pointers are held by both sides, so the test can change values while the thread runs.
// Fields marked as set before start are plain pointers read on the encoder thread and must not be
// replaced later.
struct Session {
  std::shared_ptr<SessionFlags> flags = std::make_shared<SessionFlags>();
  SharedHandle shared = std::make_shared<SharedState>();
  SharedGeometry geometry = new_capture_geometry();
  std::shared_ptr<std::atomic<int>> shade = std::make_shared<std::atomic<int>>(40);
  std::shared_ptr<std::atomic<int>> drawn;  // set before start: the display reports its changes
  std::shared_ptr<std::atomic<int>> grabs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<const std::vector<PixelRect>> report;  // set before start: see FakeBackend
  std::vector<unsigned> opened;
  std::mutex opened_mutex;
  Receiver<Bytes> out;
  std::thread encoder;

  // Displays with an index below openable can be opened, the others return null. Each attempt is
  // recorded before that decision, so failed ones appear in opened too; the lock is needed because
  // the opener runs on the encoder thread.
  void start(BacklogFn backlog = {}, unsigned openable = 1) {
    auto [tx, rx] = make_queue<Bytes>();
    out = std::move(rx);
    OpenBackendFn open = [this, openable](unsigned n) -> std::unique_ptr<CaptureBackend> {
      std::lock_guard lock(opened_mutex);
      opened.push_back(n);
      if (n >= openable) return nullptr;
      return std::make_unique<FakeBackend>(256, 128, shade, drawn, grabs, report);
    };
    encoder = std::thread(host_encode_thread, flags, std::move(tx), geometry, shared, std::move(backlog), open);
  }
  // The join must come before the members go, as the opener uses this object. A thread never
  // started or already joined by the test is not joinable and is skipped.
  ~Session() {
    flags->stop = true;
    if (encoder.joinable()) encoder.join();
  }
  // Messages decoded during `d`: for what must not come (a still screen sends nothing).
  std::vector<SessionMsg> collect(std::chrono::milliseconds d) {
    // The condition never holds, so this listens for the whole time given.
    return collect_until([](const std::vector<SessionMsg>&) { return false; }, d);
  }
  // Messages decoded until `done` holds for them; the guard only ends a hang.
  template <class Done>
  std::vector<SessionMsg> collect_until(Done done, std::chrono::milliseconds guard = 60s) {
    std::vector<SessionMsg> got;
    auto until = std::chrono::steady_clock::now() + guard;
    // The condition is tested before each receive, so messages beyond it stay queued for the next
    // call. It is tested again at least about every 10 ms even without messages, which lets it
    // watch flags as well. When the guard runs out the result may fall short, so callers check it
    // again.
    while (!done(got) && std::chrono::steady_clock::now() < until) {
      if (auto b = out.recv_for(10ms)) {
        auto m = decode_session_msg(*b);
        // A message that cannot be decoded is left out silently and would show only as a missing
        // one.
        if (m) got.push_back(std::move(*m));
      }
    }
    return got;
  }
};

template <class T>
int count(const std::vector<SessionMsg>& v) {
  int n = 0;
  for (auto& m : v) n += std::holds_alternative<T>(m);
  return n;
}

// A condition for collect_until: at least `n` messages of kind T.
template <class T>
auto at_least(int n) {
  return [n](const std::vector<SessionMsg>& v) { return count<T>(v) >= n; };
}

TEST(HostVideo, StartsWithSizeMonitorsAndOneWholePictureThenSendsNothingForAStillScreen) {
  testing::EnvGuard env;
  // Any of these in the developer's environment could change which pictures go out; QX_NOSKIP, for
  // one, would keep sending a still screen.
  for (auto* v : {"QX_NOSKIP", "QX_NODELTA", "QX_NOH264"}) env.unset(v);
  Session s;
  s.start();
  // Both kinds are awaited, since each is counted below and must have come exactly once.
  auto got = s.collect_until([](const std::vector<SessionMsg>& v) {
    return count<msg::JpegFrame>(v) >= 1 && count<msg::CursorPos>(v) >= 1;
  });
  // A still screen: nothing more in a while.
  for (auto& m : s.collect(300ms)) got.push_back(std::move(m));
  // Stops here if messages are missing, because the next lines index into the list.
  ASSERT_GE(got.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<msg::ScreenSize>(got[0]));
  EXPECT_TRUE(std::holds_alternative<msg::MonitorList>(got[1]));
  EXPECT_TRUE(std::holds_alternative<msg::ResolutionList>(got[2]));
  EXPECT_EQ(count<msg::JpegFrame>(got), 1);
  EXPECT_EQ(count<msg::DeltaTiles>(got), 0);
  EXPECT_EQ(count<msg::CursorPos>(got), 1);
  EXPECT_EQ(s.geometry->get().width, 256u);
  s.shade->store(200);
  // Either form is accepted: how a change is packed is not the point here.
  auto later = s.collect_until([](const std::vector<SessionMsg>& v) {
    return count<msg::JpegFrame>(v) + count<msg::DeltaTiles>(v) >= 1;
  });
  EXPECT_GE(count<msg::JpegFrame>(later) + count<msg::DeltaTiles>(later), 1) << "a change goes out";
}

TEST(HostVideo, GrabsOnlyAfterAReportedChangeOrWhenAWholePictureIsAsked) {
  testing::EnvGuard env;
  for (auto* v : {"QX_NOSKIP", "QX_NODELTA", "QX_NOH264"}) env.unset(v);
  Session s;
  s.drawn = std::make_shared<std::atomic<int>>(1);  // the first look reports the whole display
  s.start();
  auto got = s.collect(300ms);
  EXPECT_EQ(count<msg::JpegFrame>(got), 1);
  EXPECT_EQ(s.grabs->load(), 1);
  // Discards the messages; only the time without a reported change matters.
  s.collect(300ms);
  EXPECT_EQ(s.grabs->load(), 1) << "a display without changes is not grabbed";

  // The shade must be stored before the change is reported. The other way round, the thread could
  // use up the report, grab the old picture and never be told of the new one.
  s.shade->store(200);
  s.drawn->store(1);
  got = s.collect(300ms);
  EXPECT_EQ(s.grabs->load(), 2) << "one change, one grab";
  EXPECT_EQ(count<msg::JpegFrame>(got) + count<msg::DeltaTiles>(got), 1);

  // drawn is 0 here, so wait_for_change keeps saying no and only the flag can cause this picture.
  s.flags->refresh = true;
  got = s.collect(300ms);
  EXPECT_EQ(count<msg::JpegFrame>(got), 1) << "a whole picture asked for goes out from an unchanged display";
}

// The display reports drawing in its top-left corner only, but the whole picture changes:
// the reported block goes out at once, the rest with a later full compare.
TEST(HostVideo, ReportedAreasGoOutFirstAndAnUnreportedChangeStillReachesTheViewer) {
  testing::EnvGuard env;
  for (auto* v : {"QX_NOSKIP", "QX_NODELTA", "QX_NOH264"}) env.unset(v);
  Session s;
  // The 8x8 area lies within the first 64x64 block; the 256x128 picture has 4 x 2 = 8 such blocks.
  s.report = std::make_shared<const std::vector<PixelRect>>(std::vector<PixelRect>{{0, 0, 8, 8}});
  s.start();
  s.collect_until(at_least<msg::JpegFrame>(1));
  s.shade->store(200);
  // The pointers refer into the vector passed in, so that vector has to stay alive and unchanged
  // while they are used.
  auto pictures = [](const std::vector<SessionMsg>& v) {
    std::vector<const SessionMsg*> out;
    for (auto& m : v)
      if (std::holds_alternative<msg::JpegFrame>(m) || std::holds_alternative<msg::DeltaTiles>(m)) out.push_back(&m);
    return out;
  };
  auto got = s.collect_until([&](const std::vector<SessionMsg>& v) { return pictures(v).size() >= 2; });
  const auto sent = pictures(got);
  ASSERT_EQ(sent.size(), 2u) << "the rest of the change never went out";
  const auto* first = std::get_if<msg::DeltaTiles>(sent[0]);
  ASSERT_TRUE(first) << "the reported corner goes out as a tile";
  ASSERT_EQ(first->tiles.size(), 1u);
  EXPECT_EQ(std::make_pair(first->tiles[0].x, first->tiles[0].y), std::make_pair(0u, 0u));
  EXPECT_EQ(first->tiles[0].width, 64u);
  // The other seven blocks: one whole picture (more than 60 % of the area).
  EXPECT_TRUE(std::holds_alternative<msg::JpegFrame>(*sent[1]));
  EXPECT_TRUE(s.collect(200ms).empty()) << "nothing is left to send";
}

// The shade never changes in this test, so five pictures can only come from sending unchanged
// ones.
TEST(HostVideo, NoSkipSendsEveryPictureWhole) {
  testing::EnvGuard env;
  env.set("QX_NOSKIP", "1");
  Session s;
  s.flags->allow_h264 = true;  // ignored with QX_NOSKIP
  s.start();
  auto got = s.collect_until(at_least<msg::JpegFrame>(5));
  EXPECT_GE(count<msg::JpegFrame>(got), 5);
  EXPECT_EQ(count<msg::H264Frame>(got), 0);
}

TEST(HostVideo, FailedMonitorSwitchStaysOnTheOldDisplay) {
  Session s;
  s.start({}, /*openable=*/1);
  s.collect_until(at_least<msg::JpegFrame>(1));
  s.flags->monitor = 1;
  auto tried_one = [&] {
    std::lock_guard lock(s.opened_mutex);
    return std::find(s.opened.begin(), s.opened.end(), 1u) != s.opened.end();
  };
  // Waits on the flag and the list of attempts instead of messages. The index goes back to 0 only
  // after the attempt, so both are required before the wait ends.
  s.collect_until([&](const std::vector<SessionMsg>&) { return tried_one() && s.flags->monitor.load() == 0; });
  EXPECT_EQ(s.flags->monitor.load(), 0) << "the index is written back";
  EXPECT_TRUE(tried_one());
}

TEST(HostVideo, SlowRelaySkipsPicturesInsteadOfQueueingThem) {
  testing::EnvGuard env;
  // Makes the thread send unchanged pictures as well, so that none arriving below is due to the
  // backlog and not to the still screen.
  env.set("QX_NOSKIP", "1");
  Session s;
  std::atomic<std::uint64_t> waiting{VIDEO_BACKLOG_LIMIT + 1};
  s.start([&] { return waiting.load(); });
  auto got = s.collect(300ms);
  EXPECT_EQ(count<msg::JpegFrame>(got), 0);
  // With the backlog gone pictures must flow again, which shows that they were skipped and the
  // thread had not ended.
  waiting = 0;
  got = s.collect_until(at_least<msg::JpegFrame>(2));
  EXPECT_GE(count<msg::JpegFrame>(got), 2);
}

TEST(HostVideo, H264WhenTheViewerAllowsIt) {
  testing::EnvGuard env;
  for (auto* v : {"QX_NOSKIP", "QX_NODELTA", "QX_NOH264"}) env.unset(v);
  Session s;
  s.flags->allow_h264 = true;
  s.start();
  auto got = s.collect_until(at_least<msg::H264Frame>(2));
  ASSERT_GE(count<msg::H264Frame>(got), 2);
  // Looks at the first H.264 message only, passing over sizes and cursor positions before it; a
  // decoder cannot begin without a key frame.
  for (auto& m : got) {
    if (auto* f = std::get_if<msg::H264Frame>(&m)) {
      EXPECT_TRUE(f->key) << "the first unit is a key frame";
      break;
    }
  }
  EXPECT_EQ(count<msg::JpegFrame>(got), 0);
  EXPECT_EQ(s.shared->host_status.get(), "Video: H.264 libx264 (CPU) 256x128");
}

TEST(HostVideo, StopEndsBothThreads) {
  Session s;
  s.start();
  s.collect_until(at_least<msg::JpegFrame>(1));
  s.flags->stop = true;
  // Joined here by hand, so the destructor finds nothing left to join.
  s.encoder.join();  // a thread that missed the flag hangs here until the test's timeout
}

}  // namespace
}  // namespace qx
