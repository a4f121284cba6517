// The meeting self tests of the command line: each joins a room of the meeting server
// without a window, exercises one part of the meeting engine for some seconds and prints
// German protocol lines; all end with status 0.
//
//   --meetalles   the whole meeting client: camera, screen sharing, remote control
//   --meetsteuer  offers and withdraws remote control, lists who offers it
//   --meetempfang receives and decodes the others' pictures
//   --meetschirm  shares a monitor
//   --meetkamera  sends the camera
//   --meetbild    sends moving test pictures
//   --meetmik     sends the microphone, plays what arrives
//   --meetton     sends a 440 Hz tone, reports what arrives
//   --meettest    signalling only: greets, raises the hand, prints every event
#ifndef QX_MAIN_MEET_MODES_H
#define QX_MAIN_MEET_MODES_H

#include <cstdint>
#include <string>
#include <vector>

#include "main/cascade.h"
#include "main/startup.h"
#include "meet/stream_decoders.h"

namespace qx {

int run_meetalles(const StartupContext& ctx, const Args& args);
int run_meetsteuer(const StartupContext& ctx, const Args& args);
int run_meetempfang(const StartupContext& ctx, const Args& args);
int run_meetschirm(const StartupContext& ctx, const Args& args);
int run_meetkamera(const StartupContext& ctx, const Args& args);
int run_meetbild(const StartupContext& ctx, const Args& args);
int run_meetmik(const StartupContext& ctx, const Args& args);
int run_meetton(const StartupContext& ctx, const Args& args);
int run_meettest(const StartupContext& ctx, const Args& args);

// 20 ms of a 440 Hz sine at 48 kHz (amplitude 12000), continuing from `phase`.
std::vector<std::int16_t> test_tone(float& phase);

// "peer{}={}x{} hell={:.2}" per stream with a picture, joined by one blank.
std::string stream_stats_line(const DecoderMap& map);

// The default participant name of a mode's switch, and the device number offered for
// remote control when none is given.
std::string default_test_name(std::string_view mode_switch);
std::string default_control_id();

}  // namespace qx

#endif
