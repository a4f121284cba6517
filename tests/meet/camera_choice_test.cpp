// Which camera and which of its modes the meeting opens: the mode rule over format
// lists recorded from typical cameras, and the camera rule for a wanted name.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "meet/camera.h"
#include "platform/camera.h"

namespace qx {
namespace {

using platform::CameraChoice;
using platform::CameraDevice;
using platform::CameraMode;
using platform::FrameInterval;
using F = platform::CameraPixelFormat;

const std::vector<FrameInterval> UVC_RATES = {{1, 30}, {1, 24}, {1, 20}, {1, 15}, {1, 10}, {2, 15}, {1, 5}};

// A USB webcam: YUYV at many sizes (slow at the large ones), MJPEG at the large ones.
const std::vector<CameraMode> USB_WEBCAM = {
    {F::Yuyv, 640, 480, UVC_RATES},  {F::Yuyv, 160, 120, UVC_RATES},   {F::Yuyv, 320, 180, UVC_RATES},
    {F::Yuyv, 320, 240, UVC_RATES},  {F::Yuyv, 424, 240, UVC_RATES},   {F::Yuyv, 640, 360, UVC_RATES},
    {F::Yuyv, 800, 448, UVC_RATES},  {F::Yuyv, 960, 720, {{1, 15}}},   {F::Yuyv, 1280, 720, {{1, 10}, {1, 5}}},
    {F::Mjpeg, 640, 480, UVC_RATES}, {F::Mjpeg, 1280, 720, UVC_RATES}, {F::Mjpeg, 1920, 1080, UVC_RATES},
};
// A laptop's built-in camera: MJPEG listed first, YUYV only at 4:3 sizes.
const std::vector<CameraMode> LAPTOP = {
    {F::Mjpeg, 1280, 720, {{1, 30}}}, {F::Mjpeg, 640, 360, {{1, 30}}}, {F::Yuyv, 640, 480, {{1, 30}}},
    {F::Yuyv, 1280, 720, {{1, 10}}},
};
// A cheap camera with MJPEG only.
const std::vector<CameraMode> MJPEG_ONLY = {
    {F::Mjpeg, 1920, 1080, {{1, 30}}}, {F::Mjpeg, 1280, 720, {{1, 30}}}, {F::Mjpeg, 640, 480, {{1, 30}, {1, 25}}}};
// A board camera with NV12 at two sizes besides YUYV at the wanted one.
const std::vector<CameraMode> BOARD = {
    {F::Yuyv, 640, 360, {{1, 30}}}, {F::Nv12, 1920, 1080, {{1, 30}}}, {F::Nv12, 1280, 720, {{1, 60}, {1, 30}}}};

TEST(CameraMode, ChoiceOverRecordedFormatLists) {
  struct Case {
    const char* what;
    std::vector<CameraMode> modes;
    std::optional<CameraChoice> want;
  };
  const Case cases[] = {
      {"USB webcam: YUYV at the wanted size", USB_WEBCAM, CameraChoice{F::Yuyv, 640, 360, FrameInterval{1, 30}}},
      {"laptop: YUYV before MJPEG, nearest size", LAPTOP, CameraChoice{F::Yuyv, 640, 480, FrameInterval{1, 30}}},
      {"MJPEG only", MJPEG_ONLY, CameraChoice{F::Mjpeg, 640, 480, FrameInterval{1, 30}}},
      {"NV12 wins over a better YUYV size", BOARD, CameraChoice{F::Nv12, 1280, 720, FrameInterval{1, 30}}},
      {"equal distance: the first listed size",
       {{F::Yuyv, 600, 360, {{1, 30}}}, {F::Yuyv, 680, 360, {{1, 15}}}},
       CameraChoice{F::Yuyv, 600, 360, FrameInterval{1, 30}}},
      {"equal rate distance: the first listed rate",
       {{F::Yuyv, 640, 360, {{1, 25}, {1, 35}}}},
       CameraChoice{F::Yuyv, 640, 360, FrameInterval{1, 25}}},
      {"rate from every entry of the size",
       {{F::Yuyv, 640, 360, {{1, 5}}}, {F::Yuyv, 640, 360, {{1, 30}}}},
       CameraChoice{F::Yuyv, 640, 360, FrameInterval{1, 30}}},
      {"no rates listed", {{F::Nv12, 320, 240, {}}}, CameraChoice{F::Nv12, 320, 240, std::nullopt}},
      {"nothing readable", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::choose_camera_mode(c.modes, {}), c.want) << c.what;
}

TEST(CameraIndex, WantedNameToIndex) {
  const std::vector<CameraDevice> two = {{"Front Camera", 0}, {"USB Video", 1}};
  const std::vector<CameraDevice> umlaut = {{"Integrierte Kamera", 0}, {"ÄUSSERE KAMERA", 1}};
  struct Case {
    std::optional<std::string> name;
    std::optional<std::vector<CameraDevice>> devices;
    std::uint32_t want;
  };
  const Case cases[] = {
      {std::nullopt, two, 0},
      {"", two, 0},
      {"   ", two, 0},
      {"1", two, 1},
      {"+1", two, 1},
      {" 7 ", two, 7},  // a number is an index even beyond the list (opening then fails)
      {"4294967295", two, 4294967295u},
      {"4294967296", two, 0},  // overflow: a name, matching nothing
      {"-1", two, 0},
      {"+", two, 0},
      {"1a", two, 0},
      {"usb", two, 1},
      {"USB VIDEO", two, 1},
      {"front camera (left)", two, 0},  // the wanted name contains the device's
      {"video", two, 1},
      {"webcam", two, 0},
      {"äussere", umlaut, 1},  // full Unicode lower-casing
      {"usb", std::nullopt, 0},  // no list
  };
  for (const Case& c : cases) EXPECT_EQ(choose_camera_index(c.name, c.devices), c.want) << (c.name ? *c.name : "<none>");
}

}  // namespace
}  // namespace qx
