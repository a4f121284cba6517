// Fixed meetings to draw every screen without a meeting server: the screen tests and the
// screenshot mode use them.
//
//   MeetScene, meet_mock_state, meet_test_scene   made-up meetings of 1 to 6 people
//   test_pattern, load_test_textures              a checkerboard as camera and screen picture
#ifndef QX_MEETUI_TEST_SCENES_H
#define QX_MEETUI_TEST_SCENES_H

#include <cstdint>
#include <string>
#include <vector>

#include "meetui/meet_view.h"

namespace qx::meetui {

struct MeetScene {
  MeetView view;
  std::string name;
  MeetUiState ui;
};

MeetView meet_mock_state(unsigned count, bool sharing, bool waiting);
MeetScene meet_test_scene(unsigned index);

// RGBA, a 32-pixel checkerboard of the seed and its complement.
std::vector<std::uint8_t> test_pattern(std::uint32_t width, std::uint32_t height, std::uint8_t seed);
// Registers the two pictures as textures: every participant 1..6 gets the camera picture,
// participant 1 the screen.
MeetTextures load_test_textures();

}  // namespace qx::meetui

#endif
