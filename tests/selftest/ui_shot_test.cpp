// The screenshot mode without a window: option values, the JPEG it writes, and how the frame
// step ends the process with and without a picture.
#include "selftest/ui_shot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/env_guard.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Names are matched exactly and in lower case: "Meet" and the empty text fall back to Start, and
// "ABOUT" falls back to General. Two texts, "settings" and "settings2", lead to the same page.
TEST(ShotOptionsValues, ViewTabAndMeetingDemo) {
  const std::pair<const char*, Page> views[] = {{"meet", Page::Meet},         {"devices", Page::Devices},
                                                {"settings", Page::Settings}, {"settings2", Page::Settings},
                                                {"start", Page::Start},       {"Meet", Page::Start},
                                                {"", Page::Start}};
  for (const auto& [name, page] : views) EXPECT_EQ(shot_page(name), page) << name;
  const std::pair<const char*, SettingsTab> tabs[] = {
      {"access", SettingsTab::Access}, {"account", SettingsTab::Account}, {"deploy", SettingsTab::Deploy},
      {"audio", SettingsTab::Sound},   {"look", SettingsTab::Look},       {"feedback", SettingsTab::Feedback},
      {"about", SettingsTab::About},   {"general", SettingsTab::General}, {"ABOUT", SettingsTab::General}};
  for (const auto& [name, tab] : tabs) EXPECT_EQ(shot_tab(name), tab) << name;
  // The whole text has to be a decimal number that fits 32 bits. 4294967295 is the largest one
  // accepted; one more gives 0, and so does "7a", which is not cut down to 7. A result of 0
  // therefore does not tell a real "0" from bad input.
  const std::pair<const char*, std::uint32_t> demos[] = {{"0", 0},  {"11", 11}, {"13", 13}, {"x", 0},
                                                         {"", 0},   {"-1", 0},  {"4294967295", 4294967295u},
                                                         {"4294967296", 0}, {"7a", 0}};
  for (const auto& [text, n] : demos) EXPECT_EQ(shot_meet_demo(text), n) << text;
}

WindowPicture two_colour_picture(int w, int h) {
  WindowPicture p;
  p.width = w;
  p.height = h;
  // The cast comes before the products, so the byte count is worked out in size_t and not in int.
  p.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are stored without padding: in a picture 64 wide, pixel (56, 24) starts at byte (24 *
      // 64 + 56) * 4 = 6368.
      std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool left = x < w / 2;
      px[0] = left ? 200 : 20;
      px[1] = left ? 40 : 120;
      px[2] = left ? 30 : 230;
      px[3] = 0;  // the frame buffer's alpha says nothing about the picture
    }
  return p;
}

// The defaults stand for failure: subsampling stays -1 when no header could be read, and rgb is
// empty unless the pixels were decoded in full.
struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<std::uint8_t> rgb;
};

// The header has to be read first, because its width and height decide how large the pixel buffer
// must be. The handle is destroyed on the failure path as well.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int colourspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling, &colourspace) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    // The 0 after the width is the row pitch and means rows packed at width * 3 bytes, which is
    // what the index in the colour check relies on.
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) d.rgb.clear();
  }
  tjDestroy(tj);
  return d;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ShotJpeg, KeepsSizeAndColoursWithoutChromaSubsamplingAndIgnoresAlpha) {
  // All alpha bytes of this picture are 0, so an encoder that blended or premultiplied with alpha
  // would turn it black and miss both colours below.
  auto jpeg = encode_shot_jpeg(two_colour_picture(64, 48));
  ASSERT_TRUE(jpeg) << jpeg.error();
  const Decoded d = decode(*jpeg);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  // 4:4:4 stores colour for every pixel; a subsampled format would average it over neighbours and
  // smear sharp coloured edges.
  EXPECT_EQ(d.subsampling, TJSAMP_444);
  // Has to be an ASSERT, since the lambda below indexes into rgb and a failed decode leaves it
  // empty.
  ASSERT_EQ(d.rgb.size(), 64u * 48 * 3);
  // JPEG is lossy, so each channel may be off by up to 4 levels.
  auto near = [&](int x, int y, int r, int g, int b) {
    const std::uint8_t* px = &d.rgb[(static_cast<std::size_t>(y) * 64 + x) * 3];
    return std::abs(px[0] - r) <= 4 && std::abs(px[1] - g) <= 4 && std::abs(px[2] - b) <= 4;
  };
  // Both samples lie 24 columns from the colour change at column 32, so ringing at that edge
  // cannot reach them.
  EXPECT_TRUE(near(8, 24, 200, 40, 30));
  EXPECT_TRUE(near(56, 24, 20, 120, 230));
}

TEST(ShotJpeg, BrokenPicturesAreRefusedWithAText) {
  WindowPicture empty;
  WindowPicture short_data = two_colour_picture(8, 8);
  // An 8x8 picture needs 8 * 8 * 4 = 256 bytes; with 10 left, an encoder trusting width and height
  // would read past the end.
  short_data.rgba.resize(10);
  WindowPicture huge;
  huge.width = 20000;
  huge.height = 2;
  for (const WindowPicture* p : {&empty, &short_data, &huge}) {
    auto r = encode_shot_jpeg(*p);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(ShotJpeg, ASymbolicLinkOfTheNameIsReplacedNeverFollowed) {
  testing::TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  const fs::path out = dir.path() / "shot.jpg";
  // The link exists before the write. A writer that simply opened the name would go through it and
  // overwrite the victim's text.
  fs::create_symlink(victim, out);
  ASSERT_TRUE(write_shot_jpeg(two_colour_picture(16, 16), out.string()));
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ(decode(read_bytes(out)).width, 16);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  // Only the two known names may remain, so a temporary file used on the way has to be gone by
  // now.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(e.path() == victim || e.path() == out) << "left behind: " << e.path();
}

TEST(ShotJpeg, AFolderThatIsNotThereGivesAnError) {
  testing::TempDir dir;
  // The folder "fehlt" is not created, so the write has to fail and must not make the folder
  // itself.
  auto r = write_shot_jpeg(two_colour_picture(4, 4), (dir.path() / "fehlt" / "x.jpg").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nicht geschrieben"), std::string::npos) << r.error();
}

// A frame of the main window as the step sees it: its events only.
class StepFrame final : public FrameContext {
 public:
  std::vector<InputEvent> list;
  void request_redraw_after(std::chrono::milliseconds) override {}
  bool close_requested() const override { return false; }
  const std::vector<InputEvent>& events() const override { return list; }
  std::vector<std::string> take_dropped_files() override { return {}; }
  bool focused() const override { return true; }
  bool headless() const override { return false; }
};

// Frames count from 1, so picture_at 0 never matches. A null picture means that no frame carries
// one.
void run_frames(App& app, std::uint32_t frames, std::uint32_t picture_at, const WindowPicture* picture) {
  StepFrame frame;
  for (std::uint32_t i = 1; i <= frames; ++i) {
    // Without the clearing, a picture would be seen again in each later frame.
    frame.list.clear();
    if (picture && i == picture_at) {
      InputEvent ev;
      ev.kind = InputEvent::Kind::Picture;
      ev.picture = std::make_shared<WindowPicture>(*picture);
      frame.list.push_back(ev);
      frame.list.push_back(InputEvent{});  // later events do not hide it
    }
    // This call may end the process, so the loop returns only while the step is still waiting.
    shot_step(app, frame);
  }
}

TEST(ShotStepDeathTest, NoPictureWithin150FramesAfterTheRequestEndsWithStatus2) {
  App app;
  app.shot = std::make_shared<ShotState>();
  app.shot->path = "unused.jpg";
  // Frame 6 asks, frames 7..156 wait; frame 157 gives up.
  EXPECT_EXIT(run_frames(app, 157, 0, nullptr), ::testing::ExitedWithCode(2), "SHOT: kein Bild bekommen");
  App patient;
  patient.shot = std::make_shared<ShotState>();
  // Runs in the test process itself, not in a death test child: giving up one frame early would
  // end the whole test run. The count is 6 frames up to the request plus 150 of waiting, 156.
  run_frames(patient, 156, 0, nullptr);  // still waiting: returns
  EXPECT_EQ(patient.shot->counter, 156u);
}

TEST(ShotStepDeathTest, APictureAfterTheRequestIsWrittenAndEndsWithStatus0) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "bild.jpg";
  const WindowPicture picture = two_colour_picture(40, 30);
  App app;
  app.shot = std::make_shared<ShotState>();
  app.shot->path = out.string();
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the protocol line on standard error, where the check reads
        run_frames(app, 20, 7, &picture);
      },
      ::testing::ExitedWithCode(0), "SHOT 40x30 -> .*bild\\.jpg");
  // The child process wrote the file before it ended; the parent shares only the disk with it and
  // reads the result from there.
  const Decoded d = decode(read_bytes(out));
  EXPECT_EQ(d.width, 40);
  EXPECT_EQ(d.height, 30);
  // A picture before the request frame is not the one asked for.
  App early;
  early.shot = std::make_shared<ShotState>();
  early.shot->path = (dir.path() / "frueh.jpg").string();
  // The picture comes in frame 3 and the run stops at frame 6, the request itself, so the step
  // returns and nothing may be written.
  run_frames(early, 6, 3, &picture);
  EXPECT_FALSE(fs::exists(dir.path() / "frueh.jpg"));
}

TEST(ShotStepDeathTest, AWriteFailureIsReportedAndStillEndsWithStatus0) {
  testing::TempDir dir;
  const WindowPicture picture = two_colour_picture(8, 8);
  App app;
  app.shot = std::make_shared<ShotState>();
  // The picture arrives properly in frame 8, after the request, but its folder is missing. Status
  // 2 is kept for a picture that never came, so only the printed line tells this failure from
  // success.
  app.shot->path = (dir.path() / "fehlt" / "x.jpg").string();
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        run_frames(app, 10, 8, &picture);
      },
      ::testing::ExitedWithCode(0), "SHOT FAIL: .*nicht geschrieben");
}

}  // namespace
}  // namespace qx
