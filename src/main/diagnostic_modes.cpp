/*
 * Connects the diagnostic switches to the test functions that do the work. Each mode turns the
 * words after its switch into parameters, falling back to a default where a word is missing or not
 * a number, and prints the text it gets back. Report modes go through write_and_print_report,
 * which also keeps the text in a file. Apart from the output stream and that file, the modes share
 * no state here.
 */
#include "main/diagnostic_modes.h"

#include <cstdio>

#include "core/config.h"
#include "core/p2p.h"
#include "media/audio.h"
#include "media/capture.h"
#include "meet/camera.h"
#include "platform/pulse_audio.h"
#include "selftest/device_report.h"
#include "selftest/screenshot.h"
#include "selftest/video_bench.h"

namespace qx {

namespace {

// Writes by length because a string_view need not end in a zero byte, and flushes so that text
// shows while a test is still running.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The count after the switch as an unsigned 32-bit number, or the mode's default.
std::uint32_t count_arg(const Args& args, std::string_view literal, std::uint32_t fallback) {
  // The 32-bit bound makes the cast lossless: 4294967295 is passed on, 4294967296 gives the
  // fallback. An explicit 0 is passed on as 0.
  return static_cast<std::uint32_t>(parse_number_arg(args.switch_value(literal), fallback, 32));
}

}  // namespace

// The file is written first, so a broken output pipe cannot cost the report.
void write_and_print_report(std::string_view file_name, const std::string& report) {
  (void)write_file_atomic(config_dir() / std::string(file_name), report, 0644);
  print(report);
  print("\n");
}

int run_audiodev(const StartupContext&, const Args&) {
  auto host = default_audio_host();
  print(audio_device_report(*host));
  return 0;
}

int run_audioloop(const StartupContext&, const Args& args) {
  const std::uint64_t seconds = parse_number_arg(args.switch_value("--audioloop"), 5, 64);
  print(audio_loop_test(seconds) + "\n");
  return 0;
}

int run_schirmshot(const StartupContext&, const Args& args) {
  constexpr std::string_view S = "--schirmshot";
  ScreenshotRequest request;
  // Arguments count by position, so a region needs all the words before it. "--schirmshot a.png 1
  // 3 0.5 0 0.5 1" means monitor 1, 3 seconds and x 0.5, y 0, w 0.5, h 1. Without a file word the
  // request keeps its own default name.
  request.file = args.switch_value(S, 1).value_or(request.file);
  request.monitor = parse_number_arg(args.switch_value(S, 2), 0, 64);
  request.seconds = parse_number_arg(args.switch_value(S, 3), 3, 64);
  request.region.x = parse_decimal_arg(args.switch_value(S, 4), 0.0f);
  request.region.y = parse_decimal_arg(args.switch_value(S, 5), 0.0f);
  request.region.w = parse_decimal_arg(args.switch_value(S, 6), 1.0f);
  request.region.h = parse_decimal_arg(args.switch_value(S, 7), 1.0f);
  // print is handed over as the output function, so the screenshot code decides when lines appear.
  run_screenshot(request, print);
  return 0;
}

int run_camtest(const StartupContext&, const Args& args) {
  // Takes the fourth word after the switch, or an empty optional if fewer follow.
  print(camera_diagnostics(args.switch_value("--camtest", 4)) + "\n");
  return 0;
}

int run_kameraliste(const StartupContext&, const Args&) {
  print(camera_list_text(list_cameras()));
  return 0;
}

int run_captest(const StartupContext&, const Args&) {
  // The report is complete before the call begins, so nothing is written or printed until the
  // measurement ends.
  write_and_print_report("captest.txt", capture_report());
  return 0;
}

int run_gputest(const StartupContext&, const Args& args) {
  write_and_print_report("gputest.txt", gpu_scaler_test(count_arg(args, "--gputest", 60)));
  return 0;
}

int run_h264test(const StartupContext&, const Args& args) {
  write_and_print_report("h264test.txt", h264_self_test(count_arg(args, "--h264test", 60)));
  return 0;
}

int run_videotest(const StartupContext&, const Args& args) {
  write_and_print_report("videotest.txt", video_pipeline_test(count_arg(args, "--videotest", 120)));
  return 0;
}

int run_p2ptest(const StartupContext&, const Args&) {
  write_and_print_report("p2ptest.txt", nat_report());
  return 0;
}

int run_deltatest(const StartupContext&, const Args& args) {
  write_and_print_report("deltatest.txt", delta_capture_test(count_arg(args, "--deltatest", 30)));
  return 0;
}

}  // namespace qx
