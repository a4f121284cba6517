// Texts of the device checks: the default microphone and speaker with their stream
// configuration and the wire format of the session sound ("--audiodev"), and the
// camera list ("--kameraliste").
#ifndef QX_SELFTEST_DEVICE_REPORT_H
#define QX_SELFTEST_DEVICE_REPORT_H

#include <string>
#include <vector>

#include "meet/camera.h"
#include "platform/audio_device.h"

namespace qx {

// Three lines: "Mikrofon:", "Lautsprecher:" and "Wire:", each label padded to 15 columns.
std::string audio_device_report(AudioHost& host);

// "KAMERAS {n}" and one "KAMERA {i} name={} id={}" line per camera.
std::string camera_list_text(const std::vector<CameraEntry>& cameras);

}  // namespace qx

#endif
