// A capture back-end in memory for the diagnostics tests: a picture whose left half is one
// colour and right half another, with a small square that moves one step per capture, and a
// script of statuses answered before NewFrame for ever.
#ifndef QX_TESTS_SELFTEST_PICTURE_BACKEND_H
#define QX_TESTS_SELFTEST_PICTURE_BACKEND_H

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "media/capture.h"
#include "media/pixel_convert.h"

namespace qx::testing {

struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb LEFT{200, 40, 40};
inline constexpr Rgb RIGHT{40, 60, 200};

class PictureBackend final : public CaptureBackend {
 public:
  PictureBackend(std::uint32_t w, std::uint32_t h, std::deque<CaptureStatus> script = {},
                 bool offers_gpu = false)
      : w_(w), h_(h), script_(std::move(script)), offers_gpu_(offers_gpu) {
    draw();
  }
  CaptureStatus capture(std::uint32_t) override {
    ++captures;
    CaptureStatus s = CaptureStatus::NewFrame;
    if (!script_.empty()) {
      s = script_.front();
      script_.pop_front();
    }
    if (s == CaptureStatus::NewFrame) {
      ++step_;
      draw();
    }
    return s;
  }
  FrameView frame() const override { return {px_, w_, h_, false}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {w_, h_}; }
  std::pair<std::int32_t, std::int32_t> origin() const override { return {0, 0}; }
  std::string_view name() const override { return "bild"; }
  // Offered when asked for: the same picture the CPU path makes.
  std::optional<std::span<const std::uint8_t>> gpu_scaled(std::uint32_t tw, std::uint32_t th,
                                                          bool nv12) override {
    if (!offers_gpu_) return std::nullopt;
    Rgb24Frame rgb = rgba_to_rgb_scaled(px_.data(), px_.size(), w_, h_, tw, th, false);
    if (!nv12) {
      scaled_ = rgb.data;
    } else {
      rgb_to_nv12(rgb.data.data(), rgb.data.size(), tw, th, scaled_);
    }
    return std::span<const std::uint8_t>(scaled_);
  }

  int captures = 0;

 private:
  void draw() {
    px_.assign(std::size_t{w_} * h_ * 4, 255);
    for (std::uint32_t y = 0; y < h_; ++y)
      for (std::uint32_t x = 0; x < w_; ++x) {
        const Rgb c = x < w_ / 2 ? LEFT : RIGHT;
        std::uint8_t* p = px_.data() + (std::size_t{y} * w_ + x) * 4;
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      }
    // A 16x16 white square stepping 16 pixels to the right per picture, in the top rows.
    const std::uint32_t sx = (step_ * 16) % (w_ > 16 ? w_ - 16 : 1);
    for (std::uint32_t y = 0; y < std::min<std::uint32_t>(16, h_); ++y)
      for (std::uint32_t x = sx; x < std::min(sx + 16, w_); ++x) {
        std::uint8_t* p = px_.data() + (std::size_t{y} * w_ + x) * 4;
        p[0] = p[1] = p[2] = 255;
      }
  }

  std::uint32_t w_, h_;
  std::deque<CaptureStatus> script_;
  bool offers_gpu_;
  std::uint32_t step_ = 0;
  std::vector<std::uint8_t> px_;
  std::vector<std::uint8_t> scaled_;
};

// An opener that hands out one back-end per call from the factory, or none.
inline BackendOpener opener_of(std::function<std::unique_ptr<CaptureBackend>()> make) {
  return [make = std::move(make)](unsigned) { return make(); };
}

}  // namespace qx::testing

#endif
