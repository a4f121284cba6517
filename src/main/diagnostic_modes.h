// The device, capture and network checks of the command line. Each reads its arguments
// after its switch, prints German lines on standard output and returns status 0.
//
//   --audiodev                        default microphone and speaker, wire format
//   --audioloop [SECONDS]             microphone -> encoder -> decoder (5 s)
//   --schirmshot [FILE [MONITOR [SECONDS [X Y W H]]]]   one picture to an image file
//   --camtest ...                     camera diagnostics (Windows only)
//   --kameraliste                     the cameras
// Report modes: the report is written to "<mode>.txt" in the configuration folder (a
// failed write is ignored), then printed with one line feed after it.
//   --captest                         capture speed
//   --gputest [FRAMES]                scaling (60)
//   --h264test [FRAMES]               H.264 round trip of synthetic pictures (60)
//   --videotest [COUNT]               H.264 against JPEG tiles on the live screen (120)
//   --p2ptest                         NAT report
//   --deltatest [COUNT]               JPEG tiles on the live screen (30)
#ifndef QX_MAIN_DIAGNOSTIC_MODES_H
#define QX_MAIN_DIAGNOSTIC_MODES_H

#include <string>
#include <string_view>

#include "main/cascade.h"
#include "main/startup.h"

namespace qx {

int run_audiodev(const StartupContext& ctx, const Args& args);
int run_audioloop(const StartupContext& ctx, const Args& args);
int run_schirmshot(const StartupContext& ctx, const Args& args);
int run_camtest(const StartupContext& ctx, const Args& args);
int run_kameraliste(const StartupContext& ctx, const Args& args);

int run_captest(const StartupContext& ctx, const Args& args);
int run_gputest(const StartupContext& ctx, const Args& args);
int run_h264test(const StartupContext& ctx, const Args& args);
int run_videotest(const StartupContext& ctx, const Args& args);
int run_p2ptest(const StartupContext& ctx, const Args& args);
int run_deltatest(const StartupContext& ctx, const Args& args);

// Writes the report whole to `file_name` in the configuration folder (failure ignored),
// then prints it followed by one line feed.
void write_and_print_report(std::string_view file_name, const std::string& report);

}  // namespace qx

#endif
