// The own camera in a meeting: one thread ("kamera") opens a camera of the camera
// layer, turns every frame into a 640x360 NV12 picture and leaves the newest in a slot.
//
//   start_camera    blocking start (at most 15 s), for test modes and tests
//   begin_camera    the same without blocking: poll() until the answer is there;
//                   give_up hands a start no longer wanted to a reaper
//   MeetCamera      the handle; releasing it stops and joins the thread
//   list_cameras    the cameras for the pickers
#ifndef QX_MEET_CAMERA_H
#define QX_MEET_CAMERA_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "meet/capture_slots.h"
#include "platform/camera.h"

namespace qx {

inline constexpr std::uint32_t CAMERA_WIDTH = 640;
inline constexpr std::uint32_t CAMERA_HEIGHT = 360;
inline constexpr std::uint32_t CAMERA_FPS = 30;
inline constexpr std::chrono::seconds CAMERA_START_TIMEOUT{15};
inline constexpr std::chrono::milliseconds CAMERA_READ_PAUSE{200};

struct MeetCamera {
  std::string description;  // "{name} ({w}x{h} -> 640x360)"
  std::shared_ptr<FrameSlot> frame;
  std::shared_ptr<std::atomic<std::uint64_t>> frames_delivered;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<TextSlot> error;  // the latest frame error; empty until one occurs
  std::uint32_t width = CAMERA_WIDTH;
  std::uint32_t height = CAMERA_HEIGHT;
  CaptureThread thread;  // declared last: released (stopped and joined) first
};

struct CameraEntry {
  std::string name;
  std::string id;  // index in the layer's list, decimal
  bool operator==(const CameraEntry&) const = default;
};

// The camera index for a wanted name: none or blank -> 0; a decimal number (one
// optional "+", fits 32 bits) -> that index; else the first device whose lower-cased
// name equals, contains or is contained in the lower-cased wanted name; else 0.
std::uint32_t choose_camera_index(const std::optional<std::string>& name,
                                  const std::optional<std::vector<platform::CameraDevice>>& devices);

class CameraStart {
 public:
  CameraStart() = default;
  CameraStart(CameraStart&&) noexcept = default;
  CameraStart& operator=(CameraStart&&) noexcept = default;
  ~CameraStart();

  // Nothing while the camera is being opened and the deadline has not passed; then
  // the camera or its error, once.
  std::optional<Result<MeetCamera>> poll();
  Result<MeetCamera> wait();
  // Stops listening and leaves the thread, which may still be opening the camera, to
  // `reaper`. Without this the start's end waits for the thread.
  void give_up(ThreadReaper& reaper);

 private:
  friend CameraStart begin_camera(std::optional<std::string>, std::shared_ptr<platform::CameraSystem>,
                                  std::chrono::milliseconds);
  using Channel = StartChannel<Result<std::string>>;
  Result<MeetCamera> finish(Channel::State state, std::optional<Result<std::string>>& message);

  std::optional<Result<MeetCamera>> early_;
  std::shared_ptr<Channel> channel_;
  MeetCamera pending_;
  std::chrono::steady_clock::time_point deadline_;
  bool answered_ = false;
};

CameraStart begin_camera(std::optional<std::string> name,
                         std::shared_ptr<platform::CameraSystem> system = platform::default_camera_system(),
                         std::chrono::milliseconds timeout = CAMERA_START_TIMEOUT);
Result<MeetCamera> start_camera(std::optional<std::string> name);

std::vector<CameraEntry> list_cameras();
std::vector<CameraEntry> list_cameras_of(platform::CameraSystem& system);

// "--camtest": only the Windows build has the camera diagnostics.
std::string camera_diagnostics(const std::optional<std::string>& folder);

}  // namespace qx

#endif
