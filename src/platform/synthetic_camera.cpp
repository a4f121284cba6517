/*
 * Draws test pictures in memory and hands them out through the camera interface. The system keeps
 * the list of specs; opening one filters its modes, lets choose_camera_mode pick and builds a
 * stream around that choice. A stream must be started before frames are read. Each read waits
 * until the next frame is due, draws it into one reused buffer and advances the frame counter,
 * which drives all the motion.
 */
#include "platform/synthetic_camera.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qx::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Bar colours in BT.601 video range (Y, U, V).
constexpr std::uint8_t BARS[6][3] = {{82, 90, 240},  {162, 44, 142}, {145, 54, 34},
                                      {41, 240, 110}, {107, 202, 222}, {210, 16, 146}};

class SyntheticStream final : public CameraStream {
 public:
  SyntheticStream(std::string name, CameraChoice choice) : name_(std::move(name)), choice_(choice) {
    const double fps = choice.interval ? choice.interval->fps() : 30.0;
    // The floor of 1 fps keeps the division away from zero and the period at one second or less;
    // 30 fps gives about 33.3 ms.
    period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(fps, 1.0)));
  }
  Status start() override {
    running_ = true;
    next_ = Clock::now();
    return {};
  }
  void stop() override { running_ = false; }
  std::string name() const override { return name_; }
  std::uint32_t width() const override { return choice_.width; }
  std::uint32_t height() const override { return choice_.height; }
  CameraPixelFormat format() const override { return choice_.format; }

  Result<CameraFrameView> read_frame(const std::atomic<bool>& cancel) override {
    if (!running_) return fail("Kamera ist nicht gestartet");
    // Paced to the rate, in short steps so that a cancel ends the wait.
    while (Clock::now() < next_) {
      if (cancel.load(std::memory_order_acquire)) return fail("abgebrochen");
      std::this_thread::sleep_for(std::min<Clock::duration>(next_ - Clock::now(), std::chrono::milliseconds(10)));
    }
    // Counting from the due time rather than from now keeps sleep overshoot from adding up. After
    // a long pause the due time is pulled up to one period ago, so the missed frames do not come
    // out in a burst.
    next_ = std::max(next_ + period_, Clock::now() - period_);
    draw();
    ++frame_;
    return CameraFrameView{buffer_, choice_.width, choice_.height, choice_.format};
  }

 private:
  void colour_at(std::uint32_t x, std::uint32_t y, std::uint8_t out[3]) const {
    const std::uint32_t w = choice_.width, h = choice_.height;
    // At 640x360 the square is 60 pixels wide and covers rows 150 to 209; its left edge moves 7
    // pixels a frame through 0 to 579.
    const std::uint32_t s = std::max<std::uint32_t>(std::min(w, h) / 6, 4);
    // The s < w test also keeps the modulo from dividing by zero when the square is as wide as the
    // picture.
    const std::uint32_t left = s < w ? static_cast<std::uint32_t>((7 * frame_) % (w - s)) : 0;
    const std::uint32_t top = s <= h ? (h - s) / 2 : 0;
    if (x >= left && x < left + s && y >= top && y < top + s) {
      out[0] = 235, out[1] = 128, out[2] = 128;
      return;
    }
    // Bars are 80 pixels wide and move left by 4 pixels a frame: at frame 20, x = 0 gives 80 / 80
    // = 1, the second bar.
    const std::uint8_t* c = BARS[((4 * frame_ + x) / 80) % 6];
    out[0] = c[0], out[1] = c[1], out[2] = c[2];
  }

  void draw() {
    const std::uint32_t w = choice_.width & ~1u, h = choice_.height & ~1u;
    std::uint8_t c[3];
    if (choice_.format == CameraPixelFormat::Yuyv) {
      buffer_.resize(std::size_t{w} * h * 2);
      for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = buffer_.data() + std::size_t{y} * w * 2;
        for (std::uint32_t x = 0; x < w; x += 2) {
          colour_at(x, y, c);
          // Byte order Y0 U Y1 V: two pixels share one chroma pair, taken here from the left one.
          row[2 * x] = c[0], row[2 * x + 1] = c[1], row[2 * x + 3] = c[2];
          colour_at(x + 1, y, c);
          row[2 * x + 2] = c[0];
        }
      }
      return;
    }
    // NV12: a full plane of Y, then half as many bytes of interleaved U and V. 640x360 takes
    // 230400 + 115200 = 345600 bytes; each 2x2 block gets the chroma of its top left pixel.
    buffer_.resize(std::size_t{w} * h * 3 / 2);
    std::uint8_t* uv = buffer_.data() + std::size_t{w} * h;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        colour_at(x, y, c);
        buffer_[std::size_t{y} * w + x] = c[0];
        if (y % 2 == 0 && x % 2 == 0) {
          uv[std::size_t{y / 2} * w + x] = c[1];
          uv[std::size_t{y / 2} * w + x + 1] = c[2];
        }
      }
    }
  }

  std::string name_;
  CameraChoice choice_;
  Clock::duration period_{};
  Clock::time_point next_{};
  bool running_ = false;
  // Counts delivered frames, not time, so a slow reader sees slower motion instead of jumps.
  std::uint64_t frame_ = 0;
  std::vector<std::uint8_t> buffer_;
};

class SyntheticSystem final : public CameraSystem {
 public:
  explicit SyntheticSystem(std::vector<SyntheticCameraSpec> cameras) : cameras_(std::move(cameras)) {}

  Result<std::vector<CameraDevice>> list_devices() override {
    std::vector<CameraDevice> out;
    for (std::size_t i = 0; i < cameras_.size(); ++i) out.push_back({cameras_[i].name, static_cast<std::uint32_t>(i)});
    return out;
  }

  Result<std::unique_ptr<CameraStream>> open(std::uint32_t index, const CameraRequest& request) override {
    if (index >= cameras_.size()) return fail(fmt::format("keine Kamera mit der Nummer {}", index));
    std::vector<CameraMode> usable;
    for (const CameraMode& m : cameras_[index].modes) {
      // draw() has no JPEG encoder, and a side below 2 would round down to an empty picture.
      if (m.format != CameraPixelFormat::Mjpeg && m.width >= 2 && m.height >= 2) usable.push_back(m);
    }
    const auto choice = choose_camera_mode(usable, request);
    if (!choice) return fail("kein NV12-, YUYV- oder MJPEG-Format");
    return std::unique_ptr<CameraStream>(std::make_unique<SyntheticStream>(cameras_[index].name, *choice));
  }

 private:
  std::vector<SyntheticCameraSpec> cameras_;
};

}  // namespace

std::shared_ptr<CameraSystem> synthetic_camera_system(std::vector<SyntheticCameraSpec> cameras) {
  return std::make_shared<SyntheticSystem>(std::move(cameras));
}

}  // namespace qx::platform
