// The camera thread and the V4L2 layer under it. V4L2 runs on a device replayed from
// recorded format lists and frames (no camera exists here); the thread also runs on
// the synthetic camera, the one users get without hardware.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "media/encoder.h"
#include "meet/camera.h"
#include "meet/camera_convert.h"
#include "platform/synthetic_camera.h"
#include "platform/v4l2_camera.h"
#include "v4l2_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using platform::CameraMode;
using platform::FrameInterval;
using qx::testing::FakeFormat;
using qx::testing::FakeNode;
using qx::testing::FakeV4l2;
using F = platform::CameraPixelFormat;

// The condition is tested before the clock, so a condition that already holds returns without
// sleeping, and one that comes true during the last 5 ms sleep still counts. The steady clock
// keeps a change of the system time from stretching or cutting the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A laptop with a built-in camera, its metadata node, and a USB camera.
std::shared_ptr<FakeV4l2> laptop() {
  auto io = std::make_shared<FakeV4l2>();
  // Camera numbers count capture nodes, not device files: the metadata node is skipped, so
  // /dev/video2 is camera 1 and /dev/video3 is camera 2. Tests below rely on this order and on the
  // modes, so a new node belongs at the end.
  io->nodes = {
      {"/dev/video0", "Integrated Camera: Integrated C", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
       {{V4L2_PIX_FMT_MJPEG, {{1280, 720, {{1, 30}}}, {640, 360, {{1, 30}}}}},
        {V4L2_PIX_FMT_YUYV, {{640, 480, {{1, 30}}}, {640, 360, {{1, 30}, {1, 15}}}, {1280, 720, {{1, 10}}}}}}},
      {"/dev/video1", "Integrated Camera: Integrated C", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}},
      {"/dev/video2", "USB Video", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
       {{V4L2_PIX_FMT_MJPEG, {{1920, 1080, {{1, 30}}}, {1280, 960, {{1, 30}}}}}}},
      {"/dev/video3", "H.264 only", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING,
       {{V4L2_PIX_FMT_H264, {{640, 360, {{1, 30}}}}}}},
  };
  return io;
}

// YUYV takes two bytes per pixel, so 640x360 gives 460800 bytes. Values run from 16 to 235, and
// seeds 1, 2 and 3 differ at every position (byte 0 is 17, 18 or 19), so one compared frame tells
// which recording it came from.
std::vector<std::uint8_t> yuyv_pattern(std::uint32_t w, std::uint32_t h, int seed) {
  std::vector<std::uint8_t> f(std::size_t{w} * h * 2);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::uint8_t(16 + (i * 7 + seed) % 220);
  return f;
}

TEST(V4l2Camera, ListsCaptureNodesOnlyWithTheirModes) {
  auto io = laptop();
  auto system = platform::v4l2_camera_system(io);
  auto devices = system->list_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(*devices, (std::vector<platform::CameraDevice>{
                          {"Integrated Camera: Integrated C", 0}, {"USB Video", 1}, {"H.264 only", 2}}));
  // Listing opens nodes to query them and has to close each one again, including the metadata node
  // it leaves out.
  EXPECT_EQ(io->open_fds.load(), 0);

  const int fd = io->open("/dev/video0");
  auto modes = platform::v4l2_list_modes(*io, fd, {});
  io->close(fd);
  ASSERT_TRUE(modes) << modes.error();
  // Two MJPEG sizes plus three YUYV sizes. The two rates of YUYV 640x360 stay together in one
  // mode's interval list; one mode per rate would give six.
  ASSERT_EQ(modes->size(), 5u);
  EXPECT_EQ((*modes)[0].format, F::Mjpeg);
  EXPECT_EQ((*modes)[3].format, F::Yuyv);
  EXPECT_EQ((*modes)[3].width, 640u);
  EXPECT_EQ((*modes)[3].height, 360u);
  EXPECT_EQ((*modes)[3].intervals, (std::vector<FrameInterval>{{1, 30}, {1, 15}}));

  EXPECT_EQ(list_cameras_of(*system),
            (std::vector<CameraEntry>{{"Integrated Camera: Integrated C", "0"}, {"USB Video", "1"}, {"H.264 only", "2"}}));
  EXPECT_TRUE(list_cameras_of(*platform::v4l2_camera_system(std::make_shared<FakeV4l2>())).empty());
}

TEST(V4l2Camera, OpensTheChosenModeAndReadsPaddedRowsTight) {
  auto io = laptop();
  io->padding = 64;
  io->frames = {yuyv_pattern(640, 360, 1), yuyv_pattern(640, 360, 2)};
  auto system = platform::v4l2_camera_system(io);
  {
    // The stream lives only inside this block, so the checks after the closing brace see what its
    // destructor did.
    auto cam = system->open(0, {});
    ASSERT_TRUE(cam) << cam.error();
    // MJPEG is listed first and also offers 640x360 at 30 frames per second, so this pins the
    // preference for the uncompressed format at equal size and rate.
    EXPECT_EQ(io->set_format.pixelformat, std::uint32_t(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(io->set_format.width, 640u);
    EXPECT_EQ(io->set_format.height, 360u);
    // The mode offers 1/30 and 1/15 second; the shorter interval has to win.
    EXPECT_EQ(io->set_rate.denominator, 30u);
    EXPECT_EQ((*cam)->name(), "Integrated Camera: Integrated C");
    ASSERT_TRUE((*cam)->start());
    EXPECT_TRUE(io->streaming.load());
    std::atomic<bool> cancel{false};
    // Three reads on two recordings: the replay starts over, so the expected seeds are 1, 2, 1.
    // The third read also shows that buffers go back to the driver and get filled again.
    for (int i = 1; i <= 3; ++i) {
      auto f = (*cam)->read_frame(cancel);
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(f->format, F::Yuyv);
      const auto want = yuyv_pattern(640, 360, i % 2 ? 1 : 2);
      // Equal size means the row padding is gone. It must be asserted before the comparison,
      // because std::equal with three iterators does not check the length of the second range.
      ASSERT_EQ(f->data.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), f->data.begin())) << "frame " << i;
    }
    cancel = true;
    auto cut = (*cam)->read_frame(cancel);
    ASSERT_FALSE(cut);
  }
  EXPECT_FALSE(io->streaming.load());  // stopped and closed with the stream
  EXPECT_EQ(io->open_fds.load(), 0);
}

TEST(V4l2Camera, TornFramesAreSkippedAndOnlyTornFramesEndTheReadInTime) {
  auto io = laptop();
  io->frames = {yuyv_pattern(640, 360, 1), yuyv_pattern(640, 360, 2), yuyv_pattern(640, 360, 3)};
  // Flags pair with frames by position, so only the second recording is torn. The reads below
  // therefore get 1, 3 and, after the replay wraps, 1 again.
  io->frame_flags = {0, V4L2_BUF_FLAG_ERROR, 0};
  auto cam = platform::v4l2_camera_system(io)->open(0, {});
  ASSERT_TRUE(cam) << cam.error();
  ASSERT_TRUE((*cam)->start());
  std::atomic<bool> cancel{false};
  for (int want : {1, 3, 1}) {
    auto f = (*cam)->read_frame(cancel);
    ASSERT_TRUE(f) << f.error();
    const auto pattern = yuyv_pattern(640, 360, want);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), f->data.begin())) << "want frame " << want;
  }
  // Buffers keep arriving, but none is usable. A read that merely skipped torn frames would loop
  // forever here, so the time limit has to run from the last good picture, not the last buffer.
  io->frame_flags = {V4L2_BUF_FLAG_ERROR, V4L2_BUF_FLAG_ERROR, V4L2_BUF_FLAG_ERROR};
  auto stalled = (*cam)->read_frame(cancel);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "keine Bilddaten seit 2 s");
}

TEST(V4l2Camera, ThreadDeliversTheConvertedFrames) {
  auto io = laptop();
  io->frames = {yuyv_pattern(640, 360, 5)};
  auto c = begin_camera(std::nullopt, platform::v4l2_camera_system(io)).wait();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->description, "Integrated Camera: Integrated C (640x360 -> 640x360)");
  // Only one frame is recorded, so whichever delivery the slot holds when it is taken has the same
  // content.
  ASSERT_TRUE(wait_until([&] { return c->frames_delivered->load() >= 2; }));
  auto f = take_slot(*c->frame);
  ASSERT_TRUE(f);
  std::vector<std::uint8_t> want;
  // The expected picture comes from the same converter the program uses, at a size that needs no
  // crop or scaling. This checks the way through the thread, not the colour arithmetic.
  yuyv_to_nv12(yuyv_pattern(640, 360, 5).data(), 640, 360, want);
  EXPECT_EQ(f->width, 640u);
  EXPECT_EQ(f->height, 360u);
  EXPECT_EQ(f->nv12, want);
  EXPECT_EQ(peek_slot(*c->error), "");
}

TEST(V4l2Camera, MjpegCameraByName) {
  auto io = laptop();
  std::vector<std::uint8_t> rgb(1280 * 960 * 3, 200);
  auto jpeg = jpeg_encode(rgb, 1280, 960, 90);
  ASSERT_TRUE(jpeg);
  io->frames = {*jpeg};
  // The lower-case part of a name is enough to find "USB Video".
  auto c = begin_camera(std::string("usb"), platform::v4l2_camera_system(io)).wait();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->description, "USB Video (1280x960 -> 640x360)");  // nearest to 640x360
  ASSERT_TRUE(wait_until([&] { return c->frames_delivered->load() >= 2; }));
  auto f = take_slot(*c->frame);
  ASSERT_TRUE(f);
  // NV12 has a full brightness plane and a half-size colour plane: 640 * 360 * 3 / 2 = 345600
  // bytes.
  EXPECT_EQ(f->nv12.size(), 345600u);
}

TEST(V4l2Camera, FailingReadsReportAndPause) {
  auto io = laptop();
  io->dqbuf_error = EIO;
  auto c = begin_camera(std::string("0"), platform::v4l2_camera_system(io)).wait();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(wait_until([&] { return !peek_slot(*c->error).empty(); }));
  EXPECT_EQ(peek_slot(*c->error), "Kamera liefert nichts: VIDIOC_DQBUF: Input/output error");
  // 200 ms between attempts: at most a handful in 700 ms.
  const int before = io->dqbuf_calls.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(700ms);
  const int calls = io->dqbuf_calls.load() - before;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The bound uses the measured time because the sleep may overrun. For 700 ms it is 700 / 200 + 2
  // = 5 calls; the 2 leaves room for attempts at both edges of the window.
  EXPECT_LE(calls, ms / 200 + 2);
  EXPECT_EQ(c->frames_delivered->load(), 0u);
}

TEST(V4l2Camera, UnreadableFramesAreReportedWithoutPause) {
  auto io = laptop();
  // These bytes are no JPEG picture. The read itself succeeds and only the decoding fails, which
  // is a different path from the failing reads above.
  io->frames = {std::vector<std::uint8_t>(300, 0x11)};
  auto c = begin_camera(std::string("USB"), platform::v4l2_camera_system(io)).wait();
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(wait_until([&] { return !peek_slot(*c->error).empty(); }));
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(peek_slot(*c->error).rfind("Bild nicht lesbar: MJPEG: ", 0), 0u) << peek_slot(*c->error);
  EXPECT_EQ(c->frames_delivered->load(), 0u);
}

TEST(V4l2Camera, StartFailures) {
  struct Case {
    std::string name;
    int streamon_error;
    std::string want;
  };
  // The three cases stop at different steps: no camera has the number, the camera found has no
  // usable format, and the opened device refuses to stream.
  const Case cases[] = {
      {"7", 0, "Kamera nicht zu oeffnen: keine Kamera mit der Nummer 7"},
      {"H.264", 0, "Kamera nicht zu oeffnen: kein NV12-, YUYV- oder MJPEG-Format"},
      {"", EBUSY, "Kamera startet nicht: VIDIOC_STREAMON: Device or resource busy"},
  };
  for (const Case& c : cases) {
    auto io = laptop();
    io->streamon_error = c.streamon_error;
    auto r = begin_camera(c.name, platform::v4l2_camera_system(io)).wait();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want);
    // The result is still in scope here, so the descriptor must have been closed on the failure
    // path itself, not by a later destructor.
    EXPECT_EQ(io->open_fds.load(), 0) << c.name;
  }
  auto empty = begin_camera(std::nullopt, platform::v4l2_camera_system(std::make_shared<FakeV4l2>())).wait();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Kamera nicht zu oeffnen: keine Kamera gefunden");
}

// ---- the thread on the synthetic camera ----

std::shared_ptr<platform::CameraSystem> two_synthetic() {
  platform::SyntheticCameraSpec front{"Front Camera", {{F::Nv12, 1280, 720, {{1, 30}}}}};
  platform::SyntheticCameraSpec usb{"USB Video", {{F::Yuyv, 640, 480, {{1, 30}}}}};
  return platform::synthetic_camera_system({front, usb});
}

TEST(CameraThread, NamesChooseTheCamera) {
  struct Case {
    std::optional<std::string> name;
    const char* want;
  };
  // Blank names count as no name, "+1" is read as number 1, and upper and lower case do not
  // matter. A name that fits no camera falls back to the first one, whereas an absent number such
  // as "7" above is an error.
  const Case cases[] = {
      {std::nullopt, "Front Camera (1280x720 -> 640x360)"},
      {"  ", "Front Camera (1280x720 -> 640x360)"},
      {"+1", "USB Video (640x480 -> 640x360)"},
      {"usb", "USB Video (640x480 -> 640x360)"},
      {"front camera (left)", "Front Camera (1280x720 -> 640x360)"},
      {"-1", "Front Camera (1280x720 -> 640x360)"},
      {"Dokumentenkamera", "Front Camera (1280x720 -> 640x360)"},
  };
  for (const Case& c : cases) {
    auto cam = begin_camera(c.name, two_synthetic()).wait();
    ASSERT_TRUE(cam) << cam.error();
    EXPECT_EQ(cam->description, c.want);
  }
}

TEST(CameraThread, SlotHoldsOneFrameAndReleaseEndsTheThread) {
  auto cam = begin_camera(std::nullopt, two_synthetic()).wait();
  ASSERT_TRUE(cam) << cam.error();
  EXPECT_EQ(cam->width, 640u);
  EXPECT_EQ(cam->height, 360u);
  ASSERT_TRUE(wait_until([&] { return cam->frames_delivered->load() >= 3; }));
  auto f = take_slot(*cam->frame);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->nv12.size(), 345600u);
  EXPECT_EQ(f->width, 640u);
  bool checked = false;
  // The thread keeps delivering, so a new frame may land between the two takes. An attempt counts
  // only if the delivery counter did not move; otherwise it is repeated, up to 50 times.
  for (int attempt = 0; attempt < 50 && !checked; ++attempt) {
    const std::uint64_t before = cam->frames_delivered->load();
    take_slot(*cam->frame);
    auto second = take_slot(*cam->frame);
    if (cam->frames_delivered->load() != before) continue;
    EXPECT_FALSE(second.has_value());
    checked = true;
  }
  EXPECT_TRUE(checked);
  cam->thread.release();
  // The counter is read after the release, so the thread must have finished by the time release
  // returns. The 100 ms cover about three frame intervals at 30 per second.
  const std::uint64_t after = cam->frames_delivered->load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cam->frames_delivered->load(), after);
}

// A camera whose open never returns in time.
class HangingSystem final : public platform::CameraSystem {
 public:
  // Shared, so the test can hold the flag apart from the system and end the loop in open later.
  std::shared_ptr<std::atomic<bool>> go = std::make_shared<std::atomic<bool>>(false);
  Result<std::vector<platform::CameraDevice>> list_devices() override { return fail("Geraeteliste nicht lesbar"); }
  Result<std::unique_ptr<platform::CameraStream>> open(std::uint32_t, const platform::CameraRequest&) override {
    while (!go->load()) std::this_thread::sleep_for(5ms);
    return fail("zu spaet");
  }
};

TEST(CameraThread, StartWaitsOnPollAndTimesOut) {
  auto system = std::make_shared<HangingSystem>();
  auto go = system->go;
  // The device list fails as well, yet the expected answer is the timeout: an unreadable list must
  // not end the start before open is tried.
  auto start = begin_camera(std::string("irgendwas"), system, 500ms);
  EXPECT_FALSE(start.poll().has_value());  // the open hangs; poll does not wait for it
  std::optional<Result<MeetCamera>> answer;
  // The answer is kept in the same step that tests it, so poll need not be called again once it
  // has answered.
  ASSERT_TRUE(wait_until([&] { return (answer = start.poll()).has_value(); }));
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Kamera antwortet nicht");
  // Lets the hanging open return; until then its thread keeps sleeping in the loop.
  go->store(true);
  EXPECT_TRUE(list_cameras_of(*system).empty());  // an unreadable list is an empty one
}

TEST(CameraThread, SyntheticCameraChosenByTheVariable) {
  setenv("QX_SYNTHETIC_CAMERA", "1", 1);
  EXPECT_EQ(list_cameras(), (std::vector<CameraEntry>{{"Testbild-Kamera", "0"}}));
  auto cam = start_camera(std::nullopt);
  // Cleared before the first assertion on the camera, since a failing ASSERT leaves the test at
  // once and the variable would stay set for later tests in this process.
  unsetenv("QX_SYNTHETIC_CAMERA");
  ASSERT_TRUE(cam) << cam.error();
  EXPECT_EQ(cam->description, "Testbild-Kamera (640x360 -> 640x360)");
  ASSERT_TRUE(wait_until([&] { return cam->frames_delivered->load() >= 2; }));
  auto f = take_slot(*cam->frame);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->nv12.size(), 345600u);
}

TEST(CameraThread, DiagnosticsOnlyOnWindows) {
  EXPECT_EQ(camera_diagnostics(std::nullopt), "Kamera-Diagnose gibt es nur unter Windows");
  EXPECT_EQ(camera_diagnostics(std::string("/tmp")), "Kamera-Diagnose gibt es nur unter Windows");
}

}  // namespace
}  // namespace qx
