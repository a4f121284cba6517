// The three meeting screens apart from the meeting view.
//
//   PrejoinView, PrejoinChoice, prejoin_screen   camera preview, name, devices, join or back
//   prejoin_box_height, prejoin_box_fit, prejoin_picture_fit   the preview box's geometry
//   waiting_screen                               until the host lets the user in
//   pip_view, pip_tile_height                    the small picture-in-picture window
#ifndef QX_MEETUI_PREJOIN_SCREENS_H
#define QX_MEETUI_PREJOIN_SCREENS_H

#include <cstdint>
#include <string>
#include <vector>

#include "meetui/meet_view.h"
#include "ui/window/toolkit.h"

namespace qx::meetui {

struct PrejoinView {
  std::string room;
  std::string title;
  std::string name;  // edited in place
  std::vector<std::string> microphone_names;
  std::vector<std::string> camera_names;
  std::string status;
  std::string notice;  // why the last meeting ended or was refused
  std::uint64_t microphone_index = 0;  // edited in place
  std::uint64_t camera_index = 0;      // edited in place
  float level = 0;
  bool microphone_on = true;
  bool camera_on = true;
  bool camera_waits = false;  // on, but held off until the user joins
  bool devices_ready = false;
  bool joining = false;
  bool operator==(const PrejoinView&) const = default;
};

enum class PrejoinChoice : std::uint8_t { Join = 0, Back = 1, ToggleMic = 2, ToggleCamera = 3, Nothing = 255 };

// Height of the preview box for a width: width * 9 / 16 within 120..320.
float prejoin_box_height(float width);
// The box's height when only `room` points are left for it: prejoin_box_height at most,
// kPrejoinBoxLeast at least.
inline constexpr float kPrejoinBoxLeast = 96.0f;
float prejoin_box_fit(float width, float room);
// The picture is shown whole (true) when its aspect differs from the box's by more than 20 %.
bool prejoin_picture_fit(float tex_w, float tex_h, float box_w, float box_h);
// "{title} · Meeting {room}", or "Meeting {room}" for a blank title.
std::string prejoin_meeting_line(const std::string& title, const std::string& room);

PrejoinChoice prejoin_screen(FrameContext& ctx, PrejoinView& view, const MeetTextureRef& own_camera);

// True when the user cancels.
bool waiting_screen(FrameContext& ctx, const std::string& title, const std::string& text);

// Tile height for n items above a strip `area_height` high: at least 40.
float pip_tile_height(float area_height, std::size_t n);
std::vector<MeetAction> pip_view(FrameContext& ctx, const MeetView& view, const MeetTextures& textures, bool& show_self);

}  // namespace qx::meetui

#endif
