// "--shot": the real main window with chosen page, tab and example data, photographed after a
// few frames and written as a JPEG file; then the process ends.
//
//   ShotOptions        what the command line chose
//   shot_page, shot_tab, shot_meet_demo   the values of "--view", "--tab", "--meetdemo"
//   create_demo_app    the application object of this mode (the toolkit's creator)
//   shot_step          the end of every frame: counts, asks for the picture, writes it
//   encode_shot_jpeg, write_shot_jpeg      the picture as a baseline JPEG without subsampling
#ifndef QX_SELFTEST_UI_SHOT_H
#define QX_SELFTEST_UI_SHOT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/shared.h"
#include "ui/app.h"
#include "ui/window/toolkit.h"

namespace qx {

inline constexpr const char* DEFAULT_SHOT_FILE = "quorvantel-shot.jpg";
inline constexpr int SHOT_WIDTH = 1180, SHOT_HEIGHT = 800;

struct ShotOptions {
  std::string path = DEFAULT_SHOT_FILE;
  std::string view;
  std::string tab;
  bool demo = false;
  bool knock = false;
  std::optional<std::string> meet_demo;                          // the value after "--meetdemo"
  std::optional<std::pair<std::string, std::string>> meet_shot;  // room and password
};

Page shot_page(const std::string& view);
SettingsTab shot_tab(const std::string& tab);
// Unparsable gives 0.
std::uint32_t shot_meet_demo(const std::string& value);

std::unique_ptr<AppObject> create_demo_app(const ShotOptions& options, SharedHandle shared);
void shot_step(App& app, FrameContext& frame);

// RGB, quality 92, 4:4:4 samples.
Result<std::vector<std::uint8_t>> encode_shot_jpeg(const WindowPicture& picture);
// Written beside the target and renamed over it: a symbolic link of that name is replaced,
// never followed.
Status write_shot_jpeg(const WindowPicture& picture, const std::string& path);

}  // namespace qx

#endif
