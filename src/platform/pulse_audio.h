// The audio device layer over the sound server's asynchronous client API (threaded main
// loop; PipeWire's Pulse server works the same way).
//
// Devices are the server's sinks (output) and sources (input), named by their description;
// monitors of sinks are left out of the input list. The default devices are the server's
// default sink and source; their streams follow the server's default. Streams on a device
// taken from a list are bound to it and report AUDIO_STREAM_DEVICE_LOST when it vanishes.
// Capture delivers about every 10 ms and playback asks for 10 ms at a time (about 30 ms held
// in all); a stream configuration's period changes both, and playback then holds about two
// periods more than the device's part.
// With no server reachable the host lists no devices and has no defaults.
#ifndef QX_PLATFORM_PULSE_AUDIO_H
#define QX_PLATFORM_PULSE_AUDIO_H

#include <memory>

#include "platform/audio_device.h"

namespace qx {

// A host over the server named by PULSE_SERVER (else the user's default server). Each
// listing and each stream opens its own connection; nothing is kept between calls.
std::shared_ptr<AudioHost> pulse_audio_host();

// The process-wide host used by the session sound and the diagnostics.
std::shared_ptr<AudioHost> default_audio_host();

}  // namespace qx

#endif
