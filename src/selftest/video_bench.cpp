/*
 * Pushes pictures through the coders one stage at a time, sums the microseconds of each stage and
 * turns the totals into German text reports. The synthetic test draws its own pictures, so a
 * decoded one can be held against its kept original. The live tests share a loop over the presets
 * that opens a new back-end and tile coder for each and lets a body append its section to one
 * report. Failures become report lines instead of error values, and the variants taking an opener
 * hold the real work.
 */
#include "selftest/video_bench.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "media/encoder.h"
#include "media/h264_coder.h"
#include "media/pixel_convert.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Wait handed to the back-end per capture: one picture interval at 60 per second.
constexpr std::uint32_t CAPTURE_WAIT_MS = 16;

// The steady clock never runs backwards, so the difference is not negative and the unsigned cast
// keeps its value. Fractions of a microsecond are cut off.
std::uint64_t micros_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

// A per-frame time in milliseconds: total / max(divisor, 1) / 1000, in single precision.
float per_frame_ms(std::uint64_t total_us, std::uint64_t divisor) {
  // The divisor of at least 1 keeps a run without pictures from dividing by zero. 33000 us over 10
  // frames gives 3.3 ms.
  return static_cast<float>(total_us) / static_cast<float>(std::max<std::uint64_t>(divisor, 1)) / 1000.0f;
}

// KB means 1024 bytes here: 51200 bytes in 10 units are 5.0. No units and no bytes give 0.0.
double kb_per_unit(std::uint64_t bytes, std::uint64_t units) {
  return static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(units, 1)) / 1024.0;
}

// Bit rate in Mbit/s when `units` pictures are shown at `fps`.
double mbit_per_s(std::uint64_t bytes, std::uint64_t units, std::uint32_t fps) {
  // Play time comes from the picture count, not from how long the test ran: 60 units at 30 fps
  // last 2 s, so 1,000,000 bytes make 4 Mbit/s. `fps` must not be 0.
  const double seconds = static_cast<double>(std::max<std::uint64_t>(units, 1)) / static_cast<double>(fps);
  return static_cast<double>(bytes) * 8.0 / 1'000'000.0 / seconds;
}

// NV12 keeps one colour sample for each 2x2 block, so both sides must be even. 853 becomes 852; 3
// and 0 both become 2.
std::uint32_t even_side(std::uint32_t v) {
  v &= ~1u;
  return v < 4 ? 2 : v;
}

std::unique_ptr<CaptureBackend> open_default(unsigned n) {
  return open_capture_backend(n);
}

// ---- the H.264 round trip ----

constexpr std::size_t H264_RGB_BYTES = std::size_t{H264_TEST_WIDTH} * H264_TEST_HEIGHT * 3;
constexpr std::size_t H264_RGBA_BYTES = std::size_t{H264_TEST_WIDTH} * H264_TEST_HEIGHT * 4;
// Only the first four originals are kept, at 6,220,800 bytes each, so memory does not grow with
// the number of frames.
constexpr std::size_t H264_KEPT_REFERENCES = 4;

// Starts at the worst possible values, so a comparison that could not be made reads as a total
// mismatch and not as a perfect one.
struct PictureError {
  double mean = 255.0;
  unsigned max = 255;
};

// Mean and largest difference of R, G and B between a reference and a decoded RGBA picture.
PictureError compare_with_reference(const std::vector<std::uint8_t>& reference,
                                    const std::vector<std::uint8_t>& rgba) {
  PictureError e;
  if (reference.size() < H264_RGB_BYTES || rgba.size() < H264_RGBA_BYTES) return e;
  std::uint64_t sum = 0;
  unsigned largest = 0;
  const std::size_t pixels = std::size_t{H264_TEST_WIDTH} * H264_TEST_HEIGHT;
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      // The reference advances 3 bytes per pixel and the decoded picture 4, which skips alpha. The
      // int casts let the difference go below zero before abs.
      const unsigned d = static_cast<unsigned>(std::abs(int(reference[p * 3 + c]) - int(rgba[p * 4 + c])));
      sum += d;
      largest = std::max(largest, d);
    }
  }
  // Divides by samples, not pixels: if only red is off by 3 everywhere, the mean is 1.0 and the
  // maximum 3.
  e.mean = static_cast<double>(sum) / static_cast<double>(H264_RGB_BYTES);
  e.max = largest;
  return e;
}

// What decoding the units gave, kept while encoding goes on so that no unit has to be
// held until the end; the report lines are written afterwards in their fixed order.
struct DecodeRecord {
  // Also the index of the next decoded picture, which selects its reference.
  std::uint64_t pictures = 0;
  std::uint64_t micros = 0;
  std::optional<std::string> geometry;  // the line for the first picture
  std::optional<PictureError> error;    // the one comparison with a kept reference
  std::optional<std::string> failure;   // the decoder's error; decoding stopped there
};

// Feeds one unit to the decoder and notes the outcome in `rec`. Units must arrive in encoding
// order, because later pictures build on earlier ones.
void decode_unit(VtDecoder& dec, const H264Unit& unit,
                 const std::vector<std::vector<std::uint8_t>>& references, std::vector<std::uint8_t>& rgba,
                 DecodeRecord& rec) {
  // The first error is final: later units are skipped, while the caller keeps encoding so that its
  // encoder figures stay complete.
  if (rec.failure) return;
  const auto t0 = Clock::now();
  auto out = vt_decode(dec, unit.data.data(), unit.data.size(), rgba);
  rec.micros += micros_since(t0);
  if (!out) {
    rec.failure = out.error();
    return;
  }
  // A decoder may accept a unit without handing out a picture yet. That is no error, and its time
  // is already counted.
  if (!*out) return;
  const PictureSize size = **out;
  if (!rec.geometry)
    rec.geometry = fmt::format("Decoder-Geometrie: sichtbar {}x{}, intern {}x{} (Zeilenabstand {})\n",
                               size.width, size.height, dec.width, dec.height, dec.width);
  // Picture p is paired with the p-th original, which holds as long as pictures come out in the
  // order they went in. One of another size is counted but leaves the comparison open for a later
  // picture that still has a reference.
  const std::uint64_t p = rec.pictures++;
  if (!rec.error && p < references.size() && size.width == H264_TEST_WIDTH && size.height == H264_TEST_HEIGHT)
    rec.error = compare_with_reference(references[p], rgba);
}

}  // namespace

// The aspect ratio is kept up to rounding: 3000x2000 with limit 1280 gives a height of 853.33,
// rounded to 853 and then made even, so 1280x852.
std::pair<std::uint32_t, std::uint32_t> bench_target_size(std::uint32_t w, std::uint32_t h,
                                                          std::uint32_t limit) {
  std::uint32_t tw = 0, th = 0;
  if (w > limit) {
    tw = limit;
    // Computed in double because limit * h could overflow 32 bits.
    const double scaled = std::round(double(limit) * double(h) / double(w));
    th = static_cast<std::uint32_t>(std::clamp(scaled, 0.0, 4294967295.0));
  } else {
    // A screen within the limit is never enlarged. Width 0 is raised to 1 and ends up as 2.
    tw = std::max<std::uint32_t>(w, 1);
    th = h;
  }
  return {even_side(tw), even_side(th)};
}

// The result depends on `index` alone, so runs are repeatable. Every byte is rewritten, so a
// reused buffer keeps nothing of the previous picture.
void h264_test_picture(std::uint32_t index, std::vector<std::uint8_t>& rgb) {
  constexpr std::uint32_t W = H264_TEST_WIDTH, H = H264_TEST_HEIGHT, BOX_W = 160, BOX_H = 90;
  rgb.resize(H264_RGB_BYTES);
  for (std::uint32_t i = 0; i < H; ++i) {
    std::uint8_t* row = rgb.data() + std::size_t{i} * W * 3;
    const auto g = static_cast<std::uint8_t>(i * 255 / H);
    for (std::uint32_t j = 0; j < W; ++j) {
      row[j * 3] = static_cast<std::uint8_t>(j * 255 / W);
      row[j * 3 + 1] = g;
      row[j * 3 + 2] = ((j / 8 + i / 8) % 2 == 0) ? 200 : 40;
    }
  }
  // Widened to 64 bits so a large index does not wrap before the modulo. Index 110 puts the box at
  // x = 1870, y = 130.
  const auto bx = static_cast<std::uint32_t>(std::uint64_t{index} * 17 % W);
  const auto by = static_cast<std::uint32_t>(std::uint64_t{index} * 11 % H);
  // The box is clipped at the right and bottom edges, not wrapped round: at x = 1870 only 50 of
  // its 160 columns are drawn.
  for (std::uint32_t i = by; i < std::min(by + BOX_H, H); ++i) {
    std::uint8_t* row = rgb.data() + std::size_t{i} * W * 3;
    for (std::uint32_t j = bx; j < std::min(bx + BOX_W, W); ++j) {
      row[j * 3] = 250;
      row[j * 3 + 1] = 250;
      row[j * 3 + 2] = 40;
    }
  }
}

// Encodes each picture and decodes its units at once. An encoder error ends the test with the
// report so far; a decoder error is only noted and reported after the encoder figures.
std::string h264_self_test(std::uint32_t frames) {
  constexpr std::uint32_t FPS = 30, BIT_RATE = 10'000'000;
  auto encoder = vt_encoder_new(H264_TEST_WIDTH, H264_TEST_HEIGHT, FPS, BIT_RATE);
  if (!encoder) return fmt::format("kein H.264 Encoder: {}\n", encoder.error());
  std::string report =
      fmt::format("encoder: {} ({}) {}x{} @{} fps, Ziel {} kbit/s\n", H264_ENCODER_NAME, H264_ENCODER_KIND,
                  H264_TEST_WIDTH, H264_TEST_HEIGHT, FPS, BIT_RATE / 1000);
  report += fmt::format("decoder: {}\n", H264_DECODER_NAME);
  // One decoder serves the whole run, since it needs the earlier pictures to decode those that
  // follow.
  VtDecoder decoder;

  std::vector<std::uint8_t> rgb, nv12, rgba;
  std::vector<std::vector<std::uint8_t>> references;
  std::uint64_t convert_us = 0, encode_us = 0, units = 0, keys = 0, bytes = 0;
  DecodeRecord decoded;
  for (std::uint32_t e = 0; e < frames; ++e) {
    h264_test_picture(e, rgb);
    auto t0 = Clock::now();
    rgb_to_nv12(rgb.data(), rgb.size(), H264_TEST_WIDTH, H264_TEST_HEIGHT, nv12);
    convert_us += micros_since(t0);
    // Stored before encoding, so the original is already there if this picture is decoded in the
    // same pass.
    if (references.size() < H264_KEPT_REFERENCES) references.push_back(rgb);
    t0 = Clock::now();
    auto out = vt_encode_frame(*encoder, nv12.data(), nv12.size());
    encode_us += micros_since(t0);
    if (!out) return report + fmt::format("encode fehlgeschlagen: {}\n", out.error());
    // One input picture may yield no unit or several, so units are counted apart from frames, and
    // the size per frame in the report is really per unit.
    for (const H264Unit& unit : *out) {
      ++units;
      keys += unit.keyframe ? 1 : 0;
      bytes += unit.data.size();
      decode_unit(decoder, unit, references, rgba, decoded);
    }
  }

  report +=
      fmt::format("{} Frames -> {} Einheiten ({} Keyframes), {:.1f} KB/Frame, {:.2f} Mbit/s bei {} fps\n",
                  frames, units, keys, kb_per_unit(bytes, units), mbit_per_s(bytes, units, FPS), FPS);
  report += fmt::format("RGB->NV12 {:.2f} ms/Frame (CPU) | encode {:.2f} ms/Frame\n",
                        per_frame_ms(convert_us, frames), per_frame_ms(encode_us, frames));
  // Also the outcome for `frames` 0. The decoder lines would have nothing to show.
  if (units == 0) return report + "FAIL: der Encoder hat nichts geliefert\n";
  if (decoded.geometry) report += *decoded.geometry;
  if (decoded.failure) return report + fmt::format("decode fehlgeschlagen: {}\n", *decoded.failure);
  report += fmt::format("decode {} Bilder, {:.2f} ms/Bild\n", decoded.pictures,
                        per_frame_ms(decoded.micros, decoded.pictures));
  if (decoded.error)
    report += fmt::format("Bildfehler nach Encode+Decode: Mittel {:.2f}, Max {} (von 255)\n",
                          decoded.error->mean, decoded.error->max);
  else
    report += "WARN: kein Bild konnte mit dem Original verglichen werden\n";
  // The verdict asks only for at least one decoded picture. The picture error and the warning
  // above do not change it.
  report += decoded.pictures > 0 ? "OK\n" : "FAIL: der Decoder hat kein Bild geliefert\n";
  return report;
}

// ---- live pictures: H.264 against the JPEG tile coder ----

namespace {

// What one preset's run works with: back-end 0, its size as opened and the target size.
struct PresetRun {
  std::unique_ptr<CaptureBackend> backend;
  std::uint32_t sw = 0, sh = 0, tw = 0, th = 0;
  DeltaEncoder delta;  // fresh, with the preset's qualities
};

// Gives nullopt if back-end 0 cannot be opened. The screen size is read once here, so the target
// size stays fixed for the whole run.
std::optional<PresetRun> open_preset(const BackendOpener& open, const BenchPreset& preset) {
  PresetRun run;
  run.backend = open(0);
  if (!run.backend) return std::nullopt;
  std::tie(run.sw, run.sh) = run.backend->size();
  std::tie(run.tw, run.th) = bench_target_size(run.sw, run.sh, preset.width_limit);
  run.delta.full_quality = preset.full_quality;
  run.delta.tile_quality = preset.tile_quality;
  return run;
}

// Runs `body(preset, run, report)` for each preset in order; without a back-end the whole
// report is the one line that says so.
template <class Body>
std::string for_each_preset(const BackendOpener& open, Body body) {
  std::string report;
  for (const BenchPreset& preset : BENCH_PRESETS) {
    // Lives for one pass only, so this preset's back-end is closed before the next one is opened.
    auto run = open_preset(open, preset);
    // If opening fails at the second preset, the finished section of the first is dropped too.
    if (!run) return "kein Capture-Backend\n";
    body(preset, *run, report);
  }
  return report;
}

}  // namespace

// Sends each captured picture through both coders, so their sizes and times refer to the same
// screen content.
std::string video_pipeline_test_with(const BackendOpener& open, std::uint32_t count) {
  return for_each_preset(open, [count](const BenchPreset& preset, PresetRun& run, std::string& report) {
    CaptureBackend* backend = run.backend.get();
    const std::uint32_t tw = run.tw, th = run.th;
    report += fmt::format("== {} == {} {}x{} -> {}x{} @{} fps\n", preset.name, backend->name(), run.sw,
                          run.sh, tw, th, preset.fps);
    // Without an encoder only this preset's section ends early; the next preset still runs.
    auto encoder = vt_encoder_new(tw, th, preset.fps, preset.bit_rate);
    if (!encoder) {
      report += fmt::format("kein H.264 Encoder: {}\n", encoder.error());
      return;
    }
    report += fmt::format("encoder {} ({})\n", H264_ENCODER_NAME, "CPU");

    std::uint64_t frames = 0, unchanged = 0, capture_us = 0, scale_us = 0, nv12_us = 0, encode_us = 0,
                  jpeg_us = 0;
    std::uint64_t units = 0, keys = 0, h264_bytes = 0, sent = 0, jpeg_bytes = 0;
    std::vector<std::uint8_t> nv12, cpu_nv12;
    // `count` limits capture attempts, not pictures: 300 attempts with 250 unchanged leave 50
    // frames.
    for (std::uint32_t i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      const CaptureStatus status = backend->capture(CAPTURE_WAIT_MS);
      // Added before the status is checked, so waits that bring no new picture count too, and the
      // capture time per frame rises on a still screen.
      capture_us += micros_since(t0);
      if (status == CaptureStatus::Unchanged) {
        ++unchanged;
        continue;
      }
      // Ends the measuring but not the section: the figures gathered so far are still reported.
      if (status == CaptureStatus::Lost) break;

      t0 = Clock::now();
      // Feeds the JPEG coder and the check below. Its time is shown separately and enters neither
      // side of the final comparison.
      const Rgb24Frame rgb = scaled_rgb_frame(*backend, tw, th);
      scale_us += micros_since(t0);
      ++frames;
      t0 = Clock::now();
      const bool from_gpu = scaled_nv12_frame(*backend, tw, th, nv12);
      nv12_us += micros_since(t0);

      // Checked for the first picture only, and outside the timed spans, so the extra conversion
      // does not distort the averages.
      if (frames == 1) {
        if (!from_gpu) {
          report += "NV12 wird auf der CPU erzeugt (kein GPU-Scaler)\n";
        } else {
          rgb_to_nv12(rgb.data.data(), rgb.data.size(), tw, th, cpu_nv12);
          // Buffers of different length cannot be compared byte by byte; then the report has no
          // line about it.
          if (cpu_nv12.size() == nv12.size()) {
            std::uint64_t sum = 0;
            unsigned largest = 0;
            for (std::size_t k = 0; k < nv12.size(); ++k) {
              // Runs over the whole buffer, brightness and colour together, although the line
              // below names the size of the Y plane.
              const unsigned d = static_cast<unsigned>(std::abs(int(nv12[k]) - int(cpu_nv12[k])));
              sum += d;
              largest = std::max(largest, d);
            }
            const double mean =
                nv12.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(nv12.size());
            report += fmt::format(
                "NV12 kommt von der GPU | Abweichung zur CPU-Konvertierung: Mittel {:.2f}, Max {} (Y-Ebene "
                "{} Byte)\n",
                mean, largest, std::uint64_t{tw} * th);
          }
        }
      }

      t0 = Clock::now();
      auto out = vt_encode_frame(*encoder, nv12.data(), nv12.size());
      encode_us += micros_since(t0);
      // This picture is already in `frames`, though it adds no unit and no JPEG.
      if (!out) {
        report += fmt::format("encode: {}\n", out.error());
        break;
      }
      for (const H264Unit& unit : *out) {
        ++units;
        keys += unit.keyframe ? 1 : 0;
        h264_bytes += unit.data.size();
      }

      t0 = Clock::now();
      const EncodedFrame jpeg = encode_delta_frame(run.delta, rgb.data, tw, th);
      jpeg_us += micros_since(t0);
      // Without a message there is nothing to send. The time still counts, but size and bit rate
      // are averaged over sent pictures only.
      if (jpeg.message) {
        ++sent;
        jpeg_bytes += jpeg.bytes;
      }
    }

    report += fmt::format("{} Frames, {} unveraendert | capture {:.2f} ms | scale {:.2f} ms\n", frames,
                          unchanged, per_frame_ms(capture_us, frames), per_frame_ms(scale_us, frames));
    // The conversion is charged to H.264 because its encoder takes NV12, while the tile coder
    // works on RGB directly.
    report += fmt::format(
        "H.264 : RGB->NV12 {:.2f} ms + encode {:.2f} ms = {:.2f} ms/Frame | {} Einheiten ({} Key), {:.1f} "
        "KB/Frame, "
        "{:.2f} Mbit/s bei {} fps\n",
        per_frame_ms(nv12_us, frames), per_frame_ms(encode_us, frames),
        per_frame_ms(nv12_us + encode_us, frames), units, keys, kb_per_unit(h264_bytes, units),
        mbit_per_s(h264_bytes, units, preset.fps), preset.fps);
    report += fmt::format(
        "JPEG  : encode {:.2f} ms/Frame | {} gesendet, {:.1f} KB/Frame, {:.2f} Mbit/s bei {} fps\n",
        per_frame_ms(jpeg_us, frames), sent, kb_per_unit(jpeg_bytes, sent),
        mbit_per_s(jpeg_bytes, sent, preset.fps), preset.fps);
    // A ratio needs bytes on both sides: 2 MB against 8 MB reads 0.25x. The JPEG time is raised to
    // at least 1 us because it is a divisor.
    if (h264_bytes != 0 && jpeg_bytes != 0)
      report += fmt::format("=> H.264 braucht {:.2f}x der JPEG-Datenmenge und {:.2f}x der Encode-Zeit\n",
                            static_cast<double>(h264_bytes) / static_cast<double>(jpeg_bytes),
                            static_cast<double>(nv12_us + encode_us) /
                                static_cast<double>(std::max<std::uint64_t>(jpeg_us, 1)));
  });
}

std::string video_pipeline_test(std::uint32_t count) {
  return video_pipeline_test_with(open_default, count);
}

// ---- live pictures through the JPEG tile coder ----

std::string delta_capture_test_with(const BackendOpener& open, std::uint32_t count) {
  // Scales straight from the captured frame and leaves H.264 out, so the sum of the three stages
  // shows what the tile coder path alone can reach.
  return for_each_preset(open, [count](const BenchPreset& preset, PresetRun& run, std::string& report) {
    CaptureBackend* backend = run.backend.get();
    const std::uint32_t tw = run.tw, th = run.th;
    std::uint64_t frames = 0, unchanged = 0, sent = 0, keys = 0, bytes = 0;
    std::uint64_t capture_us = 0, scale_us = 0, encode_us = 0;
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      const CaptureStatus status = backend->capture(CAPTURE_WAIT_MS);
      if (status == CaptureStatus::Unchanged) {
        ++unchanged;
        continue;
      }
      if (status == CaptureStatus::Lost) break;
      // Only captures that brought a picture count here, so idle waits do not lower the possible
      // frame rate.
      capture_us += micros_since(t0);

      // Width and height come from the frame itself, so a screen that changes size during the run
      // is still scaled to the same target.
      const FrameView f = backend->frame();
      t0 = Clock::now();
      const Rgb24Frame rgb =
          rgba_to_rgb_scaled(f.pixels.data(), f.pixels.size(), f.width, f.height, tw, th, f.bgra);
      scale_us += micros_since(t0);
      t0 = Clock::now();
      const EncodedFrame jpeg = encode_delta_frame(run.delta, rgb.data, tw, th);
      encode_us += micros_since(t0);
      ++frames;
      if (jpeg.message) ++sent;
      if (jpeg.full) ++keys;
      bytes += jpeg.bytes;
    }
    // Wall time of the whole loop, idle waits included. It is only displayed; the possible rate
    // comes from the stage times.
    const float seconds = std::max(std::chrono::duration<float>(Clock::now() - start).count(), 0.001f);
    const float per_frame = per_frame_ms(capture_us + scale_us + encode_us, frames);
    // 2 ms capture, 3 ms scale and 5 ms encode make 10 ms, so 100 fps. The lower bound avoids
    // dividing by zero when no picture came.
    const double possible = 1000.0 / std::max(static_cast<double>(per_frame), 0.001);
    report += fmt::format("{:<12} {} ({}x{} -> {}x{}) | {} Frames, {} unveraendert in {:.2f}s\n", preset.name,
                          backend->name(), run.sw, run.sh, tw, th, frames, unchanged, seconds);
    report += fmt::format(
        "             capture {:.1f} ms | scale {:.1f} ms | encode {:.1f} ms => {:.1f} fps moeglich, {} "
        "gesendet ({} "
        "Keyframes), {:.1f} KB/Frame\n",
        per_frame_ms(capture_us, frames), per_frame_ms(scale_us, frames), per_frame_ms(encode_us, frames),
        possible, sent, keys, kb_per_unit(bytes, sent));
  });
}

std::string delta_capture_test(std::uint32_t count) {
  return delta_capture_test_with(open_default, count);
}

}  // namespace qx
